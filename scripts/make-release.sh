#!/bin/sh
# Packs the tool as one file per machine, with the zirven of this build:
#   make-release.sh OUT WORK PACKER TEMPLATES X86_64_TOOL [AARCH64_TOOL]
# OUT/zirven-x86_64 carries X86_64_TOOL (stripped), this machine's patchelf
# and glibc, and both template launchers and path redirection libraries
# from TEMPLATES byte for byte.
# OUT/zirven-aarch64 carries AARCH64_TOOL and Debian's arm64 patchelf, glibc
# and C++ runtime, fetched once by apt-get download into WORK/arm64-root
# (dpkg -x changes nothing on the machine). Both start in the cached mode.
# OUT holds the deliverables and nothing else; what making them needs lies
# in WORK.
set -eu
out=$1 work=$2 packer=$3 templates=$4 tool_x86_64=$5 tool_aarch64=${6:-}

# What an older layout left beside the deliverables.
rm -rf "$out/stage" "$out/arm64-root" "$out/arm64-root.making"
mkdir -p "$out" "$work"
stage="$work/stage"
rm -rf "$stage"
mkdir -p "$stage/templates" "$stage/x86_64/bin"
# The templates the tool packs with; nothing else of lib/zirven (such as a
# template linked against the build's C library for valgrind).
cp "$templates/zirven-launcher-template" "$stage/templates/"
if [ -f "$templates/zirven-launcher-template-aarch64" ]; then
    cp "$templates/zirven-launcher-template-aarch64" "$stage/templates/"
fi
# The path redirection library that bundles with compiled-in trees carry,
# one per machine.
for library in "$templates"/libzirven-redirect-*.so; do
    if [ -f "$library" ]; then
        cp "$library" "$stage/templates/"
    fi
done

# The tool never converts character sets: no gconv modules (--no-gconv).
# The tool reads nothing by a compiled-in path (--exclude /): the build tree
# that its build holds names stays out.
pack_options="--add-as-is $stage/templates:lib/zirven --no-gconv --exclude / --cache --quiet"

strip -o "$stage/x86_64/bin/zirven" "$tool_x86_64"
patchelf=$(command -v patchelf) || { echo "make-release: patchelf is not installed (Debian package patchelf)" >&2; exit 1; }
# shellcheck disable=SC2086
"$packer" pack --program "$stage/x86_64/bin/zirven" --add "$patchelf:bin/patchelf" $pack_options \
    -o "$out/zirven-x86_64"
echo "make-release: $out/zirven-x86_64"

if [ -z "$tool_aarch64" ]; then
    echo "make-release: no aarch64 tool in this build (its cross compiler or arm64 libraries are missing): zirven-aarch64 left out"
    rm -f "$out/zirven-aarch64"
    rm -rf "$stage"
    exit 0
fi
root="$work/arm64-root"
if [ ! -x "$root/usr/bin/patchelf" ]; then
    making="$work/arm64-root.making"
    rm -rf "$making"
    mkdir -p "$making/debs" "$making/root"
    # libc6 at the machine's own version, as the cross build's libraries are.
    libc_version=$(dpkg-query -W -f='${Version}' libc6:amd64)
    if ! (cd "$making/debs" && apt-get download -q "libc6:arm64=$libc_version" libstdc++6:arm64 libgcc-s1:arm64 \
            libzstd1:arm64 patchelf:arm64 >/dev/null); then
        rm -rf "$making"
        echo "make-release: apt-get download could not fetch Debian's arm64 runtime and patchelf" >&2
        if [ "${ZIRVEN_ALL_PARTS:-}" = 1 ]; then exit 1; fi
        echo "make-release: zirven-aarch64 left out"
        exit 0
    fi
    for deb in "$making"/debs/*.deb; do
        dpkg -x "$deb" "$making/root"
    done
    rm -rf "$root"
    mv "$making/root" "$root"
    rm -rf "$making"
fi
mkdir -p "$root/usr/bin"
aarch64-linux-gnu-strip -o "$root/usr/bin/zirven" "$tool_aarch64"
# shellcheck disable=SC2086
"$packer" pack --root "$root" --program /usr/bin/zirven --add "$root/usr/bin/patchelf:bin/patchelf" $pack_options \
    -o "$out/zirven-aarch64"
echo "make-release: $out/zirven-aarch64"
rm -rf "$stage"
