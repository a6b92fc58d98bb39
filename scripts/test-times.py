#!/usr/bin/env python3
"""Where a ctest run's time went: reads the JUnit file that the test presets
write (build/ctest-junit.xml, build-asan/ctest-junit.xml) and prints the
total, the time per test suite (the name up to its last '.', with a
parameterised case's '/<n>' dropped) and the slowest single tests.

  scripts/test-times.py [JUNIT_FILE] [--top N]
"""
import argparse
import collections
import re
import signal
import sys
import xml.etree.ElementTree as ElementTree


def suite_of(name):
    """zirven_tool.Layout.IncludesRunOneWay -> zirven_tool.Layout;
    Cases/PluginBundle.Runs/perl_Cached_Machine -> Cases/PluginBundle.Runs."""
    name = re.sub(r"/[^/.]*$", "", name)
    return name.rsplit(".", 1)[0] if "." in name else name


def main():
    # Piped into head: end quietly when the reader goes.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("junit", nargs="?", default="build/ctest-junit.xml")
    parser.add_argument("--top", type=int, default=15)
    arguments = parser.parse_args()
    try:
        cases = ElementTree.parse(arguments.junit).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError) as error:
        print("test-times: cannot read %s: %s" % (arguments.junit, error), file=sys.stderr)
        return 1
    times = [(case.get("name"), float(case.get("time") or 0), case.get("status", "")) for case in cases]
    total = sum(seconds for _, seconds, _ in times)
    suites = collections.defaultdict(lambda: [0.0, 0])
    for name, seconds, _ in times:
        suites[suite_of(name)][0] += seconds
        suites[suite_of(name)][1] += 1
    print("%d tests, %.0f s in all (the sum of the tests' own times)" % (len(times), total))
    print("\nby suite:")
    for suite, (seconds, count) in sorted(suites.items(), key=lambda item: -item[1][0])[:arguments.top]:
        print("  %7.1f s %5.1f %% %4d tests  %s" % (seconds, 100 * seconds / total if total else 0, count, suite))
    print("\nslowest tests:")
    for name, seconds, status in sorted(times, key=lambda item: -item[1])[:arguments.top]:
        print("  %7.1f s  %s%s" % (seconds, name, "" if status in ("run", "") else "  (" + status + ")"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
