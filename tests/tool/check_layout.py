#!/usr/bin/env python3
"""Reads the includes of the launcher and the tool and fails, naming the file
and the line, where a dependency runs the wrong way: the tool's parts in the
order below (each includes only its own and earlier parts), the launcher and
the tool never each other, the redirection library only the format headers,
the format headers nothing but format.h."""
import re
import sys
from pathlib import Path

# The tool's parts, lowest first: the README's Layout section says the same.
TOOL_PARTS = ["system", "archive", "elf", "bundle", "pack", "commands"]

root = Path(sys.argv[1])
# The headers of the formats, which the launcher may include besides its own.
FORMAT_HEADERS = ["zirven/" + path.name for path in (root / "format/zirven").glob("*.h")]
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
problems = []


def includes(path):
    text = path.read_text()
    for match in include.finditer(text):
        yield text.count("\n", 0, match.start()) + 1, match.group(1)


def where(path, line):
    return "%s:%d" % (path.relative_to(root), line)


for part in TOOL_PARTS:
    rank = TOOL_PARTS.index(part)
    files = list((root / "tool/src" / part).glob("*.cpp")) + list((root / "tool/include/zirven" / part).glob("*.hpp"))
    if not files:
        problems.append("tool part %s has no files" % part)
    for path in files:
        for line, name in includes(path):
            if name.startswith("zirven/") and name.count("/") == 2:
                other = name.split("/")[1]
                if other not in TOOL_PARTS:
                    problems.append("%s: %s is in no part of the tool" % (where(path, line), name))
                elif TOOL_PARTS.index(other) > rank:
                    problems.append("%s: part %s includes %s, a later part" % (where(path, line), part, name))
            elif name.startswith(("launcher/", "../")):
                problems.append("%s: the tool includes the launcher's %s" % (where(path, line), name))
for path in sorted((root / "tool/src").glob("*.cpp")) + sorted((root / "tool/include/zirven").glob("*.hpp")):
    problems.append("%s lies in no part of the tool" % path.relative_to(root))
for path in sorted((root / "launcher").glob("*.[ch]*")):
    for line, name in includes(path):
        if name.endswith(".hpp") or (name.startswith("zirven/") and name not in FORMAT_HEADERS):
            problems.append("%s: the launcher includes %s" % (where(path, line), name))
# The redirection library that bundles carry reads the formats and nothing
# else of the project.
for path in sorted((root / "redirect").glob("*.[ch]*")):
    for line, name in includes(path):
        if name.endswith(".hpp") or name.startswith(("launcher/", "../")) or (
                name.startswith("zirven/") and name not in FORMAT_HEADERS):
            problems.append("%s: the redirection library includes %s" % (where(path, line), name))
for path in sorted((root / "format").rglob("*.h")):
    for line, name in includes(path):
        if name in ("format.h",) and path.name != "format.h":
            continue
        problems.append("%s: the format header includes %s" % (where(path, line), name))
main_includes = [name for _, name in includes(root / "tool/main.cpp") if name.startswith("zirven/")]
if main_includes != ["zirven/commands/cli.hpp"]:
    problems.append("tool/main.cpp includes %s, not only zirven/commands/cli.hpp" % main_includes)

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
