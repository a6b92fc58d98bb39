"""Benchmark fixtures, made at bench time from this machine's own files.

Nothing here is committed: every fixture is rebuilt under build/bench/ from
programs that the project's build dependencies install (gcc, g++, binutils)
and from deterministic pseudo-random content.
"""
import os
import random
import shutil
import subprocess
from pathlib import Path


def _tool(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.strip()


def large_programs():
    """The large fixture: the GNU C/C++ compiler as an application
    directory, laid out the way an installed toolchain is, with the
    shared-library closure that ldd reports for its programs beside it in
    lib/. Paths come from the installed gcc, whatever its version."""
    major = _tool(["gcc", "-dumpversion"]).split(".")[0]
    libexec = "libexec/gcc/%s/" % major
    programs = {
        "bin/g++-" + major: os.path.realpath(shutil.which("g++")),
        "bin/as": os.path.realpath(shutil.which("as")),
        "bin/ld.bfd": os.path.realpath(shutil.which("ld.bfd")),
    }
    for prog in ("cc1", "cc1plus", "collect2", "lto-wrapper"):
        programs[libexec + prog] = os.path.realpath(_tool(["g++", "-print-prog-name=" + prog]))
    links = {"bin/g++": "g++-" + major, "bin/c++": "g++-" + major, "bin/ld": "ld.bfd"}
    return programs, links


EXIT_AT_ONCE_C = "int main(void) { return 0; }\n"
HELLO_C = '#include <stdio.h>\nint main(void) { puts("hello, world"); return 0; }\n'


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def compile_c(source_text, out, workdir):
    """A small dynamically linked C program, stripped."""
    workdir.mkdir(parents=True, exist_ok=True)
    src = workdir / (out.name + ".c")
    src.write_text(source_text)
    run(["cc", "-O2", "-s", "-o", str(out), str(src)])
    return out


# The floor of a cached start: a static program that does nothing but exec
# the program at CHILD with its own arguments, as the launcher does last.
EXEC_CHAIN_C = """#include <unistd.h>
int main(int argc, char **argv) { (void)argc; execv(CHILD, argv); return 127; }
"""


def compile_exec_chain(child, out, workdir):
    """The exec-chain floor for child: static (musl-gcc, as the launcher's
    template is built; cc -static where it is missing), stripped."""
    workdir.mkdir(parents=True, exist_ok=True)
    src = workdir / (out.name + ".c")
    src.write_text(EXEC_CHAIN_C)
    compiler = shutil.which("musl-gcc") or "cc"
    run([compiler, "-static", "-O2", "-s", '-DCHILD="%s"' % child, "-o", str(out), str(src)])
    return out


def tree_size(root):
    total = 0
    for dirpath, _, files in os.walk(root):
        for f in files:
            p = Path(dirpath) / f
            if not p.is_symlink():
                total += p.stat().st_size
    return total


def tree_counts(root):
    files = links = 0
    dirs = set()
    for dirpath, dirnames, names in os.walk(root):
        for name in names:
            p = Path(dirpath) / name
            if p.is_symlink():
                links += 1
            else:
                files += 1
            rel = p.parent.relative_to(root)
            if str(rel) != ".":
                dirs.add(rel)
    return files, links, len(dirs)


def ldd_closure(programs):
    """Real paths and sonames of the shared libraries ldd lists for programs."""
    libs = {}
    for prog in programs:
        out = run(["ldd", prog], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if "=>" in parts and len(parts) >= 3 and parts[2].startswith("/"):
                libs[parts[0]] = parts[2]
            elif parts and parts[0].startswith("/") and "ld-linux" in parts[0]:
                libs[os.path.basename(parts[0])] = parts[0]
    return libs


def fresh_app(root, program, name):
    """An empty application directory at root, holding program as name."""
    if root.exists():
        shutil.rmtree(root)
    root.mkdir(parents=True)
    shutil.copy2(program, root / name)


def make_large(root, start_program):
    """gcc's compiler programs and their library closure, about 85 MB."""
    fresh_app(root, start_program, "start")
    programs, links = large_programs()
    for rel, src in programs.items():
        dst = root / rel
        dst.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, dst)
    for rel, target in links.items():
        os.symlink(target, root / rel)
    lib = root / "lib"
    lib.mkdir()
    for soname, path in sorted(ldd_closure(programs.values()).items()):
        real = os.path.realpath(path)
        real_name = os.path.basename(real)
        if not (lib / real_name).exists():
            shutil.copy2(real, lib / real_name)
        if real_name != soname:
            os.symlink(real_name, lib / soname)  # the soname as a link, as installed
    return root


class TextSource:
    """Deterministic, moderately compressible bytes: lines of words from a
    pseudo-random vocabulary mixed with numbers (zstd -19 keeps about a
    third of them)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        letters = "abcdefghijklmnopqrstuvwxyz"
        self.words = ["".join(self.rng.choice(letters) for _ in range(self.rng.randint(2, 11)))
                      for _ in range(4096)]

    def take(self, size):
        rng = self.rng
        out = []
        n = 0
        while n < size:
            words = rng.choices(self.words, k=rng.randint(4, 14))
            line = " ".join(words) + " %08x %d\n" % (rng.getrandbits(32), rng.randint(0, 99999))
            out.append(line)
            n += len(line)
        return "".join(out).encode()[:size]


def make_many(root, start_program, files=5000, dirs=300, min_size=1024, max_size=16384, seed=5000):
    """files files of min_size..max_size bytes spread over dirs directories
    (two levels: groups of subdirectories)."""
    fresh_app(root, start_program, "start")
    rng = random.Random(seed)
    source = TextSource(seed)
    groups = max(1, dirs // 15)
    dir_names = []
    for i in range(dirs):
        d = root / ("g%02d" % (i % groups)) / ("d%03d" % i)
        d.mkdir(parents=True)
        dir_names.append(d)
    for i in range(files):
        size = rng.randint(min_size, max_size)
        (dir_names[i % dirs] / ("f%05d.txt" % i)).write_bytes(source.take(size))
    return root


def make_tiny(root, hello_program):
    fresh_app(root, hello_program, "hello")
    return root


def system_library_files():
    """Regular shared-library files of the system, in a fixed order."""
    found = []
    for dirpath, dirnames, files in os.walk("/usr/lib/x86_64-linux-gnu"):
        dirnames.sort()
        for name in sorted(files):
            p = Path(dirpath) / name
            if ".so" in name and not p.is_symlink() and p.is_file():
                found.append(p)
    return found


def make_sized(root, start_program, size, libraries):
    """Real shared libraries of the system copied into lib/ (40 per
    directory) until exactly size bytes of content; the last is cut."""
    fresh_app(root, start_program, "start")
    left = size - (root / "start").stat().st_size
    for i, lib in enumerate(libraries):
        if left <= 0:
            break
        d = root / "lib" / ("part%02d" % (i // 40))
        d.mkdir(parents=True, exist_ok=True)
        n = min(left, lib.stat().st_size)
        with open(lib, "rb") as src, open(d / lib.name, "wb") as dst:
            dst.write(src.read(n))
        left -= n
    if left > 0:
        raise SystemExit("not enough shared libraries on this system for a %d-byte fixture" % size)
    return root


def make_counted(root, start_program, files, size=4096, per_dir=100, seed=77):
    """files files of size bytes each, per_dir to a directory."""
    fresh_app(root, start_program, "start")
    source = TextSource(seed)
    for i in range(files):
        d = root / ("d%03d" % (i // per_dir))
        d.mkdir(exist_ok=True)
        (d / ("f%05d.txt" % i)).write_bytes(source.take(size))
    return root


NODE_APP_INDEX_JS = """\
"use strict";
// The bundled node application of the benchmark: node's own modules and a
// local one, one line out.
const crypto = require("node:crypto");
const os = require("node:os");
const path = require("node:path");
const { greeting } = require("./lib/greeting");

const digest = crypto.createHash("sha256").update(greeting).digest("hex").slice(0, 12);
console.log(`${greeting} from ${path.basename(__dirname)} on ${os.platform()}, sha256 ${digest}`);
"""
NODE_APP_GREETING_JS = 'exports.greeting = "hello, world";\n'


def make_node_app(root):
    """A small node application at root/app: app/index.js requires node's
    crypto, os and path modules and a local module, app/lib/greeting.js,
    and prints one line."""
    if root.exists():
        shutil.rmtree(root)
    (root / "app" / "lib").mkdir(parents=True)
    (root / "app" / "index.js").write_text(NODE_APP_INDEX_JS)
    (root / "app" / "lib" / "greeting.js").write_text(NODE_APP_GREETING_JS)
    return root / "app"
