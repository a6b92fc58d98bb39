#!/bin/sh
# Installs the Debian packages given as arguments that are not installed yet.
# A name without an architecture means the machine's own (or an
# architecture-independent one); name:arm64 means that architecture's, which
# is added to dpkg first when missing.
#
# Never removes a package: apt is asked first what it would do, and when that
# includes a removal (a conflict, such as gcc-multilib against the aarch64
# cross compiler) nothing is installed and one line names the packages.
# Then the script fails, or with --optional WHAT first, says that WHAT is
# left out and succeeds; ZIRVEN_ALL_PARTS=1 (CI) makes every set required.
set -eu
native=$(dpkg --print-architecture)
optional=""
if [ "${1:-}" = "--optional" ]; then
    optional=$2
    shift 2
    [ "${ZIRVEN_ALL_PARTS:-}" = 1 ] && optional=""
fi

# Asked by name alone, dpkg-query also answers with another architecture's
# copy: an installed libzstd-dev:arm64 would hide a missing libzstd-dev:amd64.
installed() {
    case "$1" in
    *:*) dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q "install ok installed" ;;
    *) dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null |
        grep -Eq "install ok installed ($native|all)$" ;;
    esac
}

missing=""
foreign=""
for package in "$@"; do
    if ! installed "$package"; then
        missing="$missing $package"
        case "$package" in
        *:*) case " $foreign " in *" ${package#*:} "*) ;; *) foreign="$foreign ${package#*:}" ;; esac ;;
        esac
    fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
for architecture in $foreign; do
    if ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
        $sudo dpkg --add-architecture "$architecture"
    fi
    # The C library of another architecture must be the very version of the
    # machine's own: apt would otherwise take a newer one and upgrade the
    # machine's C library along with it.
    if ! installed "libc6:$architecture"; then
        missing="$missing libc6:$architecture=$(dpkg-query -W -f='${Version}' "libc6:$native")"
    fi
done
$sudo apt-get update -qq
# shellcheck disable=SC2086
removed=$(apt-get install -s --no-install-recommends $missing 2>/dev/null | sed -n 's/^Remv \([^ ]*\).*/\1/p' | tr '\n' ' ')
if [ -n "$removed" ]; then
    if [ -n "$optional" ]; then
        echo "Leaving out $optional: installing$missing would remove ${removed% }"
        exit 0
    fi
    echo "Not installing$missing: apt would remove ${removed% }; remove or keep that by hand first" >&2
    exit 1
fi
echo "Installing Debian packages:$missing"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends --no-remove $missing
