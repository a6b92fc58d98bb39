#!/usr/bin/env python3
"""make bench: zirven launchers against makeself and the zstd decoding floor.

Builds the fixtures under build/bench/, packs each one every way compared,
times the launches side by side with hyperfine, measures peak memory with
/usr/bin/time -v, and writes docs/BENCHMARKS.md and docs/benchmarks.png.
Raw results go to build/bench/results/.

  BENCH_QUICK=1   few runs, no growth series: for trying the scripts out
  BENCH_FIXTURES=tiny,node   only these parts, of large, many, tiny, bundled
                  (python3.11, jq, and sqlite3, lua5.4 and gawk against the
                  machine's own), node (a bundled node application), tool
                  (the one-file tool), carried and growth; no report is written
  bench/run.py --report-only  rewrites the documents from the last results
"""
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into bench/
sys.path.insert(0, str(Path(__file__).resolve().parent))
import fixtures as fx  # noqa: E402
from common import (BENCH_DIR, CACHE, RELEASE_DIR, REPO, SHM, TEMPLATE_HOST, TEMPLATE_STATIC, TMP, ZIRVEN,  # noqa: E402
                    bench_env, check_tmp_empty, clear_dir, extract_frame, file_bytes, frame_window, hyperfine,
                    log, machine_info, makeself, pack, pack_defaults, pack_program, load_hyperfine, peak_rss_kib,
                    run, syncfs_seconds, syscalls_before_exec)
import report  # noqa: E402

QUICK = os.environ.get("BENCH_QUICK") == "1"
LEVEL_HIGH, WLOG_HIGH = 19, 27
RUNS = {"large": 10, "many": 10, "tiny": 50}  # per round
WARMUP = {"large": 2, "many": 2, "tiny": 10}
if QUICK:
    RUNS = {"large": 3, "many": 3, "tiny": 20}
    WARMUP = {"large": 1, "many": 1, "tiny": 3}
CACHED = ("large", "tiny")  # fixtures timed in cached mode as well
BUNDLED_RUNS, BUNDLED_WARMUP = (3, 1) if QUICK else (10, 2)
BUNDLED_PYTHON = Path("/usr/bin/python3.11")
BUNDLED_PYTHON_ADD = ["--add", "/usr/lib/python3.11:lib/python3.11", "--argv0", "entry"]
# The per-run form of a bundle spelled out: the default for bundles may change.
PER_RUN_EXTRACT_TO = "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}"
RELEASE_FILES = ("zirven-x86_64", "zirven-aarch64")
GROWTH_SIZES_MB = [10, 30, 100, 300]
GROWTH_FILES = [100, 1000, 10000]
MIB = 1024


def timed(commands, result_name, runs, warmup, **options):
    """hyperfine over commands, its raw results in build/bench/results/<result_name>.json;
    one round each in a quick run."""
    if QUICK:
        options.update(min_rounds=1, max_rounds=1)
    return hyperfine(commands, BENCH_DIR / "results" / ("%s.json" % result_name), runs, warmup, **options)


def shown(argv):
    """A command line as the report shows it, relative to the repository."""
    return " ".join(str(a) for a in argv).replace(str(REPO) + "/", "")


def pack_fixture(name, app_dir, main, out_dir, results):
    """Every packed form of one fixture; returns the commands to time."""
    level, wlog = pack_defaults()
    packed = {}
    log("%s: zirven pack, defaults (level %d, window log %d)" % (name, level, wlog))
    t = pack(app_dir, main, out_dir / "zirven-default")
    packed["zirven-default"] = (out_dir / "zirven-default", t)
    log("%s: zirven pack --launcher-template %s" % (name, TEMPLATE_HOST.name))
    t = pack(app_dir, main, out_dir / "zirven-host", extra=["--launcher-template", TEMPLATE_HOST])
    packed["zirven-host"] = (out_dir / "zirven-host", t)
    log("%s: zirven pack, level %d, window log %d" % (name, LEVEL_HIGH, WLOG_HIGH))
    t = pack(app_dir, main, out_dir / "zirven-high", level=LEVEL_HIGH, window_log=WLOG_HIGH)
    packed["zirven-high"] = (out_dir / "zirven-high", t)
    log("%s: makeself --zstd --complevel %d, with checksums" % (name, level))
    t = makeself(app_dir, out_dir / "makeself.run", level, checksums=True, startup="./" + main)
    packed["makeself"] = (out_dir / "makeself.run", t)
    log("%s: makeself --zstd --complevel %d --nomd5 --nocrc" % (name, level))
    t = makeself(app_dir, out_dir / "makeself-nock.run", level, checksums=False, startup="./" + main)
    packed["makeself-nock"] = (out_dir / "makeself-nock.run", t)
    extract_frame(out_dir / "zirven-default", out_dir / "default.zst")
    extract_frame(out_dir / "zirven-high", out_dir / "high.zst")

    results["packed"] = {k: {"path": str(p.relative_to(REPO)), "bytes": p.stat().st_size, "pack_seconds": t}
                         for k, (p, t) in packed.items()}
    results["frames"] = {
        "default": {"bytes": (out_dir / "default.zst").stat().st_size, "window": frame_window(out_dir / "default.zst")},
        "high": {"bytes": (out_dir / "high.zst").stat().st_size, "window": frame_window(out_dir / "high.zst")},
    }
    commands = [
        ("zirven-default", [out_dir / "zirven-default"]),
        ("zirven-host", [out_dir / "zirven-host"]),
        ("zirven-high", [out_dir / "zirven-high"]),
        ("makeself", [out_dir / "makeself.run", "--quiet"]),
        ("makeself-nock", [out_dir / "makeself-nock.run", "--quiet"]),
        ("zstd-d", ["zstd", "-d", "-c", "-q", out_dir / "default.zst"]),
        ("zstd-d-1thread", ["zstd", "-d", "-c", "-q", "--no-asyncio", out_dir / "default.zst"]),
        ("zstd-d-high", ["zstd", "-d", "-c", "-q", out_dir / "high.zst"]),
    ]
    if name in CACHED:
        commands += pack_cached(name, app_dir, main, out_dir, results)
    return commands


def cache_dir_of(launcher):
    """The directory a --cache launcher unpacks into: <output name>-<digest>
    under $XDG_CACHE_HOME/zirven, found after one run."""
    found = sorted((CACHE / "zirven").glob(Path(launcher).name + "-" + "[0-9a-f]" * 16))
    if len(found) != 1:
        raise SystemExit("%s: expected one cached copy, found %s" % (launcher, found))
    return found[0]


def pack_cached(name, app_dir, main, out_dir, results):
    """The cached forms of one fixture: a --cache launcher warmed once, and
    the bare start of its main program from that unpacked copy."""
    log("%s: zirven pack --cache (XDG_CACHE_HOME=%s)" % (name, CACHE.relative_to(REPO)))
    launcher = out_dir / (name + "-cache")  # the output name names the cached copy
    t = pack(app_dir, main, launcher, extra=["--cache"])
    run([launcher], env=bench_env(), stdout=subprocess.DEVNULL)  # warm: unpack once
    cached = cache_dir_of(launcher)
    results["packed"]["zirven-cached"] = {"path": str(launcher.relative_to(REPO)),
                                          "bytes": launcher.stat().st_size, "pack_seconds": t}
    results["cache_dir"] = str(cached.relative_to(REPO))
    # The floor of a cached start: a static program that only execs the same
    # program in the same copy.
    chain = fx.compile_exec_chain(cached / main, out_dir / "exec-chain", BENCH_DIR / "programs")
    commands = [("zirven-cached", [launcher]), ("exec-chain", [chain])]
    if name != "tiny":  # tiny's main program is the bare hello, timed already
        commands.append(("bare-main", [cached / main]))
    return commands


def first_run(name, app_dir, main):
    """The first run of a cached launcher (its cache removed before each
    run, untimed) side by side with the per-run launch, each with its
    directory on the disk of build/bench and on a tmpfs (/dev/shm), where
    syncfs has nothing to write back; and the syncfs calls alone, by strace."""
    out_dir = BENCH_DIR / "out" / name
    shm = SHM / name
    shm.mkdir(parents=True, exist_ok=True)
    log("%s: zirven pack for the first cached runs" % name)
    first = out_dir / (name + "-first")
    pack(app_dir, main, first, extra=["--cache"])
    pack(app_dir, main, out_dir / "zirven-first-shm", extra=["--extract-to", shm / "first"])
    pack(app_dir, main, out_dir / "zirven-shm", extra=["--extract-to", shm / "onefile_{PID}_{TIME_US}_{RANDOM}"])
    run([first], env=bench_env(), stdout=subprocess.DEVNULL)
    disk_copy = cache_dir_of(first)
    rm_disk = ["rm", "-rf", disk_copy]
    rm_shm = ["rm", "-rf", shm / "first"]
    # The floor of a first cached run: the same tree as a tar archive at the
    # same level, decoded and unpacked onto the same disk.
    level, _ = pack_defaults()
    archive = out_dir / "app.tar.zst"
    run(["sh", "-c", "tar -C '%s' -cf - . | zstd -q -%d -T0 -o '%s'" % (app_dir, level, archive)])
    untar = out_dir / "untar"
    untar_argv = ["sh", "-c", "'zstd -d -c -q %s | tar -x -C %s'" % (archive, untar)]
    commands = [
        ("zirven-default", [out_dir / "zirven-default"]),
        ("first-cached", [first], rm_disk),
        ("zirven-shm", [out_dir / "zirven-shm"]),
        ("first-cached-shm", [out_dir / "zirven-first-shm"], rm_shm),
        ("zstd-tar", untar_argv, ["sh", "-c", "'rm -rf %s && mkdir %s'" % (untar, untar)]),
    ]
    log("%s: timing the first cached runs" % name)
    times = timed(commands, name + "-first", RUNS[name], WARMUP[name])
    check_tmp_empty()
    log("%s: syncfs of the first cached runs (strace -T)" % name)
    syncfs = {"first-cached": syncfs_seconds(commands[1][1], rm_disk),
              "first-cached-shm": syncfs_seconds(commands[3][1], rm_shm)}
    peak = {"first-cached": peak_rss_kib(commands[1][1], prepare=rm_disk),
            "first-cached-shm": peak_rss_kib(commands[3][1], prepare=rm_shm),
            "zirven-shm": peak_rss_kib(commands[2][1])}
    run(rm_shm)
    shutil.rmtree(untar, ignore_errors=True)
    return {"times": times, "syncfs": syncfs, "peak_kib": peak,
            "commands": {c[0]: shown(c[1]) for c in commands}}


def measure_fixture(name, app_dir, main, extra_commands=()):
    out_dir = BENCH_DIR / "out" / name
    clear_dir(out_dir)
    results = {"app_bytes": fx.tree_size(app_dir)}
    files, links, dirs = fx.tree_counts(app_dir)
    results.update(files=files, links=links, dirs=dirs)
    commands = list(extra_commands) + pack_fixture(name, app_dir, main, out_dir, results)
    log("%s: timing %d commands" % (name, len(commands)))
    results["times"] = timed(commands, name, RUNS[name], WARMUP[name])
    check_tmp_empty()
    log("%s: peak memory" % name)
    results["peak_kib"] = {key: peak_rss_kib(argv) for key, argv in commands}
    results["commands"] = {key: shown(argv) for key, argv in commands}
    # What a start costs before the program's exec, call by call.
    results["syscalls"] = {key: syscalls_before_exec(argv) for key, argv in commands
                           if key in ("zirven-default", "zirven-cached", "exec-chain")}
    check_tmp_empty()
    if name in CACHED:
        results["first"] = first_run(name, app_dir, main)
    return results


def bundled():
    """Programs of this machine packed with their libraries and their loader:
    the start of bundled python3.11 -c pass, cached and per run, beside the
    machine's own; the size and packing time of each bundle, jq's too."""
    out_dir = BENCH_DIR / "out" / "bundled"
    clear_dir(out_dir)
    packed = {}
    per_run = ["--extract-to", PER_RUN_EXTRACT_TO]
    for key, program, extra in (("python", BUNDLED_PYTHON, BUNDLED_PYTHON_ADD + per_run),
                                ("python-cached", BUNDLED_PYTHON, BUNDLED_PYTHON_ADD + ["--cache"]),
                                ("jq", Path("/usr/bin/jq"), [])):
        log("bundled: zirven pack --program %s %s" % (program, " ".join(extra)))
        seconds = pack_program(program, out_dir / key, extra)
        packed[key] = {"path": str((out_dir / key).relative_to(REPO)), "bytes": (out_dir / key).stat().st_size,
                       "pack_seconds": seconds}
    run([out_dir / "python-cached", "-c", "pass"], env=bench_env())  # warm: unpack once
    commands = [("machine-python", [BUNDLED_PYTHON, "-c", "pass"]),
                ("bundled-cached", [out_dir / "python-cached", "-c", "pass"]),
                ("bundled-per-run", [out_dir / "python", "-c", "pass"])]
    log("bundled: timing python3.11 -c pass")
    times = timed(commands, "bundled", BUNDLED_RUNS, BUNDLED_WARMUP)
    check_tmp_empty()
    result = {"times": times, "packed": packed, "commands": {key: shown(argv) for key, argv in commands},
              "peak_kib": {key: peak_rss_kib(argv) for key, argv in commands}}
    result["small"] = small_bundles(out_dir)
    return result


# Small programs whose start is mostly the loader's work: each cached bundle
# against the machine's own program, and the lookups that fail on the way.
SMALL_PROGRAMS = (("sqlite3", Path("/usr/bin/sqlite3"), ["-version"]), ("lua5.4", Path("/usr/bin/lua5.4"), ["-v"]),
                  ("gawk", Path("/usr/bin/gawk"), ["BEGIN{}"]))


def failed_lookups(argv):
    """How many file lookups a command's processes make that find nothing
    (strace -f: every call on a path that fails with ENOENT)."""
    p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=%file", "-o", "/dev/stdout"] + [str(a) for a in argv],
                       env=bench_env(), capture_output=True, text=True)
    return sum(1 for line in p.stdout.splitlines() if "= -1 ENOENT" in line)


def small_bundles(out_dir):
    found = [(key, program, args) for key, program, args in SMALL_PROGRAMS if program.exists()]
    commands, packed, lookups = [], {}, {}
    for key, program, args in found:
        log("bundled: zirven pack --program %s --cache" % program)
        seconds = pack_program(program, out_dir / (key + "-cached"), ["--cache"])
        packed[key] = {"path": str((out_dir / (key + "-cached")).relative_to(REPO)),
                       "bytes": (out_dir / (key + "-cached")).stat().st_size, "pack_seconds": seconds}
        bundled_argv = [out_dir / (key + "-cached")] + args
        run(bundled_argv, env=bench_env(), stdout=subprocess.DEVNULL)  # warm: unpack once
        commands += [("machine-" + key, [program] + args), ("bundled-" + key, bundled_argv)]
        lookups[key] = {"machine": failed_lookups([program] + args), "bundled": failed_lookups(bundled_argv)}
    if not commands:
        return None
    log("bundled: timing %s" % ", ".join(key for key, _, _ in found))
    times = timed(commands, "bundled-small", RUNS["tiny"], WARMUP["tiny"])
    check_tmp_empty()
    return {"programs": [key for key, _, _ in found], "times": times, "packed": packed, "failed_lookups": lookups,
            "commands": {key: shown(argv) for key, argv in commands}}


def node_app():
    """A small node application bundled with the node on PATH: its start,
    cached (warmed once) and per run, beside the machine's node running the
    same app directory; the size and packing time of both bundles."""
    node = shutil.which("node")
    if node is None:  # make bench installs Debian's nodejs where no node is on PATH
        raise SystemExit("no node on PATH: install one (Debian package nodejs) or leave out the part node")
    out_dir = BENCH_DIR / "out" / "node"
    clear_dir(out_dir)
    app = fx.make_node_app(BENCH_DIR / "fixtures" / "node-app")
    packed = {}
    for key, extract in (("node-app", ["--cache"]), ("node-app-per-run", ["--extract-to", PER_RUN_EXTRACT_TO])):
        extra = ["--add", "%s:app" % app] + extract + ["--", "{BUNDLE}/app/index.js"]
        log("node: zirven pack --program %s %s" % (node, " ".join(extra)))
        seconds = pack_program(node, out_dir / key, extra)
        packed[key] = {"path": str((out_dir / key).relative_to(REPO)), "bytes": (out_dir / key).stat().st_size,
                       "pack_seconds": seconds}
    commands = [("machine-node", [node, app / "index.js"]),
                ("bundled-cached", [out_dir / "node-app"]),
                ("bundled-per-run", [out_dir / "node-app-per-run"])]
    # One run of each, which also warms the cached copy: the bundles must
    # print what the machine's node prints for the same app.
    printed = {key: run(argv, env=bench_env(), capture_output=True, text=True).stdout for key, argv in commands}
    if len(set(printed.values())) != 1 or not printed["machine-node"].strip():
        raise SystemExit("node: the bundles print otherwise than the machine's node: %s" % printed)
    check_tmp_empty()
    log("node: timing node app/index.js")
    times = timed(commands, "node", BUNDLED_RUNS, BUNDLED_WARMUP)
    check_tmp_empty()
    peak = {key: peak_rss_kib(argv) for key, argv in commands}
    check_tmp_empty()
    return {"node": node, "version": run([node, "--version"], capture_output=True, text=True).stdout.strip(),
            "node_bytes": Path(node).resolve().stat().st_size, "app_bytes": fx.tree_size(app),
            "printed": printed["machine-node"].strip(), "times": times, "packed": packed, "peak_kib": peak,
            "commands": {key: shown(argv) for key, argv in commands}}


# Programs that find plugins, helpers and data by paths compiled into them,
# which no recipe knows: each bundle carries those trees (docs/PLUGINS.md).
CARRIED_PROGRAMS = (("dot", "/usr/bin/dot"), ("lua5.4", "/usr/bin/lua5.4"), ("gawk", "/usr/bin/gawk"),
                    ("ruby", "/usr/bin/ruby"), ("tclsh", "/usr/bin/tclsh"), ("git", "/usr/bin/git"),
                    ("cpp", "/usr/bin/cpp"), ("sox", "/usr/bin/sox"), ("units", "/usr/bin/units"),
                    ("groff", "/usr/bin/groff"), ("bison", "/usr/bin/bison"), ("python3.11", "/usr/bin/python3.11"))


def carried():
    """The size and packing time of bundles that carry the trees their
    programs name (plugins, helpers, data), at the defaults, and how many
    paths each redirects. Programs missing here are left out."""
    out_dir = BENCH_DIR / "out" / "carried"
    clear_dir(out_dir)
    packed = {}
    for key, program in CARRIED_PROGRAMS:
        if not Path(program).exists():
            log("carried: %s is not installed, left out" % program)
            continue
        log("carried: zirven pack --program %s" % program)
        seconds = pack_program(Path(program), out_dir / key)
        listing = run([ZIRVEN, "list", out_dir / key], capture_output=True, text=True, env=bench_env()).stdout
        table = [line for line in listing.splitlines() if line.rstrip().endswith("lib/zirven-redirect.paths")]
        plan = run([ZIRVEN, "pack", "--program", program, "--dry-run"], capture_output=True, text=True,
                   env=bench_env()).stdout
        packed[key] = {"program": program, "bytes": (out_dir / key).stat().st_size, "pack_seconds": seconds,
                       "carried": sum(1 for line in plan.splitlines() if "compiled into" in line
                                      or "a program of the package" in line),
                       "redirects": bool(table)}
        (out_dir / key).unlink()
    return {"packed": packed}


def one_file_tool():
    """The tool as one file (make release): the start of its --version from
    its cached copy (warmed once) beside the built tool's, and the size of
    each machine's file."""
    one_file = RELEASE_DIR / RELEASE_FILES[0]
    files = {name: ({"path": str((RELEASE_DIR / name).relative_to(REPO)), "bytes": (RELEASE_DIR / name).stat().st_size}
                    if (RELEASE_DIR / name).exists() else None) for name in RELEASE_FILES}
    commands = [("installed-tool", [ZIRVEN, "--version"]),
                ("one-file-cached", [one_file, "--version"])]
    # One run of each, which also warms the cached copy: both name the same version.
    printed = {key: run(argv, env=bench_env(), capture_output=True, text=True).stdout.split("\n")[0]
               for key, argv in commands}
    if len(set(printed.values())) != 1 or not printed["installed-tool"].startswith("zirven "):
        raise SystemExit("tool: --version printed %s" % printed)
    cached = cache_dir_of(one_file)
    log("tool: timing zirven --version")
    times = timed(commands, "tool", RUNS["tiny"], WARMUP["tiny"])
    check_tmp_empty()
    return {"files": files, "version": printed["installed-tool"], "cache_dir": str(cached.relative_to(REPO)),
            "times": times, "peak_kib": {key: peak_rss_kib(argv) for key, argv in commands},
            "commands": {key: shown(argv) for key, argv in commands}}


def growth(programs):
    """Launch time of launchers at the defaults against decoded size and file count."""
    libs = fx.system_library_files()
    rows = {"size": [], "files": []}
    series = [("size", mb, "size-%dMB" % mb) for mb in GROWTH_SIZES_MB] + \
             [("files", n, "files-%d" % n) for n in GROWTH_FILES]
    commands = {"size": [], "files": []}
    for kind, value, key in series:
        app = BENCH_DIR / "fixtures" / "growth" / key
        if kind == "size":
            fx.make_sized(app, programs["exit0"], value * 1000 * 1000, libs)
        else:
            fx.make_counted(app, programs["exit0"], value)
        out = BENCH_DIR / "out" / "growth" / key
        log("growth: packing %s" % key)
        t = pack(app, "start", out)
        extract_frame(out, out.with_suffix(".zst"))
        files, _, dirs = fx.tree_counts(app)
        rows[kind].append({"key": key, "value": value, "app_bytes": fx.tree_size(app), "files": files,
                           "dirs": dirs, "bytes": out.stat().st_size, "pack_seconds": t})
        commands[kind] += [(key, [out]), (key + "-zstd-d", ["zstd", "-d", "-c", "-q", out.with_suffix(".zst")])]
    for kind in ("size", "files"):
        log("growth: timing the %s series" % kind)
        times = timed(commands[kind], "growth-" + kind, 5, 1, max_spread=0.08)
        for row in rows[kind]:
            row["time"] = times[row["key"]]
            row["floor"] = times[row["key"] + "-zstd-d"]
            row["peak_kib"] = peak_rss_kib([BENCH_DIR / "out" / "growth" / row["key"]], repeat=1)
        check_tmp_empty()
    return rows


def main():
    if sys.argv[1:] == ["--report-only"]:  # rewrite the documents from the last results
        results = json.loads((BENCH_DIR / "results" / "bench.json").read_text())
        for name, r in results["fixtures"].items():
            for part, result_name in ((r, name), (r.get("first"), name + "-first")):
                if part is not None:
                    for key, stats in load_hyperfine(BENCH_DIR / "results" / ("%s.json" % result_name)).items():
                        part["times"][key].update(stats)
        for part in ("bundled", "node", "tool"):
            if part in results:
                for key, stats in load_hyperfine(BENCH_DIR / "results" / ("%s.json" % part)).items():
                    results[part]["times"][key].update(stats)
        if results.get("bundled", {}).get("small"):
            for key, stats in load_hyperfine(BENCH_DIR / "results" / "bundled-small.json").items():
                results["bundled"]["small"]["times"][key].update(stats)
        report.write_benchmarks(results, REPO / "docs" / "BENCHMARKS.md", REPO / "docs" / "benchmarks.png")
        return
    started = time.monotonic()
    if not ZIRVEN.exists():
        raise SystemExit("%s is missing: run make build first" % ZIRVEN)
    # BENCH_FIXTURES=tiny,many limits a trial run; the report needs every part.
    parts = ("large", "many", "tiny", "bundled", "node", "tool", "carried", "growth")
    only = os.environ.get("BENCH_FIXTURES", ",".join(parts)).split(",")
    unknown = [p for p in only if p not in parts]
    if unknown:
        raise SystemExit("BENCH_FIXTURES: no part %s (parts: %s)" % (", ".join(unknown), ", ".join(parts)))
    if "tool" in only and not (RELEASE_DIR / RELEASE_FILES[0]).exists():
        raise SystemExit("%s is missing: run make release first" % (RELEASE_DIR / RELEASE_FILES[0]))
    for d in ("results", "out"):
        (BENCH_DIR / d).mkdir(parents=True, exist_ok=True)
    clear_dir(TMP)
    clear_dir(CACHE)
    if SHM.exists():
        shutil.rmtree(SHM)
    info = machine_info()
    info["load_before"] = info.pop("load")
    level, wlog = pack_defaults()
    log("machine: %s, %d cores, load %s" % (info["cpu"], info["cores"], " ".join(info["load_before"])))

    progs_dir = BENCH_DIR / "programs"
    programs = {
        "exit0": fx.compile_c(fx.EXIT_AT_ONCE_C, progs_dir / "exit0", progs_dir),
        "hello": fx.compile_c(fx.HELLO_C, progs_dir / "hello", progs_dir),
    }
    log("fixtures")
    large = fx.make_large(BENCH_DIR / "fixtures" / "large", programs["exit0"])
    many = fx.make_many(BENCH_DIR / "fixtures" / "many", programs["exit0"])
    large_bytes = fx.tree_size(large)
    if not 70e6 <= large_bytes <= 100e6:
        log("warning: the large fixture has %.1f MB, outside 70 to 100 MB" % (large_bytes / 1e6))
    tiny = fx.make_tiny(BENCH_DIR / "fixtures" / "tiny", programs["hello"])

    templates = {"static": file_bytes(TEMPLATE_STATIC), "host": file_bytes(TEMPLATE_HOST)}
    results = {"machine": info, "defaults": {"level": level, "window_log": wlog}, "templates": templates,
               "high": {"level": LEVEL_HIGH, "window_log": WLOG_HIGH}, "quick": QUICK, "fixtures": {}}
    if "large" in only:
        results["fixtures"]["large"] = measure_fixture("large", large, "start")
    if "many" in only:
        results["fixtures"]["many"] = measure_fixture("many", many, "start")
    if "tiny" in only:
        results["fixtures"]["tiny"] = measure_fixture("tiny", tiny, "hello",
                                                      extra_commands=[("bare", [programs["hello"]])])
    if "bundled" in only:
        results["bundled"] = bundled()
    if "node" in only:
        results["node"] = node_app()
    if "tool" in only:
        results["tool"] = one_file_tool()
    if "carried" in only:
        results["carried"] = carried()
    if not QUICK and "growth" in only:
        results["growth"] = growth(programs)
    if SHM.exists():
        shutil.rmtree(SHM)
    results["machine"]["load_after"] = Path("/proc/loadavg").read_text().split()[:3]
    results["seconds"] = time.monotonic() - started
    (BENCH_DIR / "results" / "bench.json").write_text(json.dumps(results, indent=1, default=str))
    if len(results["fixtures"]) < 3 or any(part not in results for part in ("bundled", "node", "tool")):
        log("results in build/bench/results/bench.json (no report: not every fixture was measured)")
        return
    report.write_benchmarks(results, REPO / "docs" / "BENCHMARKS.md", REPO / "docs" / "benchmarks.png")
    log("done in %.0f s: docs/BENCHMARKS.md, docs/benchmarks.png" % results["seconds"])


if __name__ == "__main__":
    main()
