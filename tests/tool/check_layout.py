#!/usr/bin/env python3
"""Reads the includes of the tool, the launcher, the redirection library and
the format headers, quoted ones and angle ones alike, and fails, naming the
file and the line, where a dependency runs the wrong way:
  - the tool's parts in the order below: each includes only its own and
    earlier parts, never the launcher; tool/main.cpp only commands/cli.hpp;
  - the launcher includes only its own headers and the format headers; of
    its own, a step's header (STEPS) only main.cpp and the step itself; its
    units (x.h with x.cpp) depend on each other without a circle;
  - the redirection library only the format headers;
  - the format headers nothing of the project but format.h.
Angle includes count where they name something of the project (zirven/...,
launcher/..., redirect/...); the others are the system's."""
import re
import sys
from pathlib import Path

# The tool's parts, lowest first: the README's Layout section says the same.
TOOL_PARTS = ["system", "archive", "elf", "bundle", "pack", "commands"]
# The launcher's steps, which main.cpp calls in turn; what they share never
# calls back into them.
LAUNCHER_STEPS = ["relro", "prepare", "cached_copy", "extract", "child"]

root = Path(sys.argv[1])
# The headers of the formats, which the launcher may include besides its own.
FORMAT_HEADERS = ["zirven/" + path.name for path in (root / "format/zirven").glob("*.h")]
include = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)
PROJECT_PREFIXES = ("zirven/", "launcher/", "redirect/", "tool/", "format/")
problems = []


def includes(path):
    """(line, name, quoted) of each include of path that names a file of the
    project: every quoted one, and angle ones under a project prefix."""
    text = path.read_text()
    for match in include.finditer(text):
        quoted = match.group(1) is not None
        name = match.group(1) if quoted else match.group(2)
        if quoted or name.startswith(PROJECT_PREFIXES):
            yield text.count("\n", 0, match.start()) + 1, name, quoted


def where(path, line):
    return "%s:%d" % (path.relative_to(root), line)


for part in TOOL_PARTS:
    rank = TOOL_PARTS.index(part)
    files = list((root / "tool/src" / part).glob("*.cpp")) + list((root / "tool/include/zirven" / part).glob("*.hpp"))
    if not files:
        problems.append("tool part %s has no files" % part)
    for path in files:
        for line, name, _ in includes(path):
            if name.startswith("zirven/") and name.count("/") == 2:
                other = name.split("/")[1]
                if other not in TOOL_PARTS:
                    problems.append("%s: %s is in no part of the tool" % (where(path, line), name))
                elif TOOL_PARTS.index(other) > rank:
                    problems.append("%s: part %s includes %s, a later part" % (where(path, line), part, name))
            elif name.startswith(("launcher/", "../", "redirect/", "tool/")):
                problems.append("%s: the tool includes %s, outside the tool" % (where(path, line), name))
for path in sorted((root / "tool/src").glob("*.cpp")) + sorted((root / "tool/include/zirven").glob("*.hpp")):
    problems.append("%s lies in no part of the tool" % path.relative_to(root))

launcher_own = {path.name for path in (root / "launcher").glob("*.h")}
for path in sorted((root / "launcher").glob("*.[ch]*")):
    for line, name, quoted in includes(path):
        if name in FORMAT_HEADERS:
            continue
        if not quoted or "/" in name or name not in launcher_own:
            problems.append("%s: the launcher includes %s" % (where(path, line), name))
            continue
        step = name[:-len(".h")]
        if step in LAUNCHER_STEPS and path.name not in ("main.cpp", step + ".cpp"):
            problems.append("%s: %s includes the step %s: only main.cpp calls the steps" % (
                where(path, line), path.name, name))
# A unit of the launcher is x.h with x.cpp; it depends on the units whose
# headers either of them includes. A circle among them means that no unit of
# it can be read, tested or changed alone.
launcher_uses = {}
for path in sorted((root / "launcher").glob("*.[ch]*")):
    unit = path.name.split(".")[0]
    for _, name, quoted in includes(path):
        if quoted and name in launcher_own and name[:-len(".h")] != unit:
            launcher_uses.setdefault(unit, set()).add(name[:-len(".h")])


def launcher_circle(start):
    """A path of units from start back to itself, or None."""
    stack = [(start, [start])]
    seen = set()
    while stack:
        unit, path = stack.pop()
        for used in sorted(launcher_uses.get(unit, ())):
            if used == start:
                return path + [start]
            if used not in seen:
                seen.add(used)
                stack.append((used, path + [used]))
    return None


circles = set()
for unit in sorted(launcher_uses):
    circle = launcher_circle(unit)
    if circle and frozenset(circle) not in circles:
        circles.add(frozenset(circle))
        problems.append("the launcher's units depend on each other in a circle: %s" % " -> ".join(circle))
for step in LAUNCHER_STEPS:
    if not (root / "launcher" / (step + ".h")).exists():
        problems.append("the launcher's step %s has no header launcher/%s.h" % (step, step))
# The redirection library that bundles carry reads the formats and nothing
# else of the project.
for path in sorted((root / "redirect").glob("*.[ch]*")):
    for line, name, quoted in includes(path):
        if name.endswith(".hpp") or name.startswith(("launcher/", "../", "tool/")) or (
                name.startswith("zirven/") and name not in FORMAT_HEADERS):
            problems.append("%s: the redirection library includes %s" % (where(path, line), name))
for path in sorted((root / "format").rglob("*.h")):
    for line, name, _ in includes(path):
        if name in ("format.h", "zirven/format.h") and path.name != "format.h":
            continue
        problems.append("%s: the format header includes %s" % (where(path, line), name))
main_includes = [name for _, name, _ in includes(root / "tool/main.cpp") if name.startswith("zirven/")]
if main_includes != ["zirven/commands/cli.hpp"]:
    problems.append("tool/main.cpp includes %s, not only zirven/commands/cli.hpp" % main_includes)

for problem in problems:
    print(problem)
sys.exit(1 if problems else 0)
