#!/bin/sh
# Starts the Python interpreter packed beside this script.
#
# The launcher runs this script from the extraction directory, and the kernel
# hands the script's own path to /bin/sh, so "$0" lies beside bin/python3.11.
# Started by that path, CPython finds lib/python3.11/os.py next to its bin/
# and takes sys.prefix, the standard library and lib-dynload from the
# extraction directory. Started directly by the launcher it would see the
# packed file's path as argv[0], find no library there and fall back to the
# machine's /usr.
#
# A PYTHONHOME from the caller's environment would win over that search; -s
# keeps the user's ~/.local site-packages out. PYTHONPATH and the other
# PYTHON* variables still apply; use -I instead of -s for a fixed application
# that wants none of them (it also keeps the script's directory off sys.path).
unset PYTHONHOME
exec "${0%/*}/bin/python3.11" -s "$@"
