"""Helpers shared by the benchmark drivers: packing, timing with hyperfine,
peak memory with /usr/bin/time -v, and a description of the machine."""
import json
import os
import platform
import re
import shutil
import statistics
import struct
import subprocess
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BENCH_DIR = REPO / "build" / "bench"
ZIRVEN = Path(os.environ.get("ZIRVEN", REPO / "build" / "bin" / "zirven"))
TMP = BENCH_DIR / "tmp"  # TMPDIR of every command timed: same disk as the fixtures
CACHE = BENCH_DIR / "cache"  # XDG_CACHE_HOME of every command: cached launchers unpack here, not in $HOME
SHM = Path("/dev/shm/zirven-bench")  # a tmpfs, where syncfs has nothing to write back
RELEASE_DIR = REPO / "build" / "release"  # make release: the tool as one file per machine
TEMPLATE_DIR = REPO / "build" / "lib" / "zirven"
TEMPLATE_STATIC = TEMPLATE_DIR / "zirven-launcher-template"  # the default: static-pie, musl
TEMPLATE_HOST = TEMPLATE_DIR / "zirven-launcher-template-host"  # dynamic, against glibc


def log(*args):
    print("[bench]", *args, flush=True)


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], check=True, **kw)


def bench_env():
    env = dict(os.environ)
    env["TMPDIR"] = str(TMP)
    env["XDG_CACHE_HOME"] = str(CACHE)
    return env


# ---------------------------------------------------------------- packing

def pack_help():
    return run([ZIRVEN, "pack", "--help"], capture_output=True, text=True).stdout


def pack_defaults():
    """Level and window log that 'zirven pack' uses when given none, as its
    help shows them ("--level N   zstd compression level, 1 to 22 (default:
    19)"; a description may go on over the next lines)."""
    text = pack_help()
    found = []
    # Each option's entry: its line and the description's continuation lines.
    entries = re.split(r"\n(?=\s*-)", text)
    for option in ("--level", "--window-log"):
        m = None
        for entry in entries:
            if entry.split()[:1] == [option]:
                m = re.search(r"\(default: (\d+)\)", " ".join(entry.split()))
        if not m:
            raise SystemExit("zirven pack --help shows no default for " + option)
        found.append(int(m.group(1)))
    return tuple(found)


def pack(app_dir, main, output, level=None, window_log=None, threads=None, extra=()):
    """Packs app_dir into output with zirven (one thread per core unless
    threads says otherwise; extra: more options, such as --launcher-template FILE,
    --cache or --extract-to TEMPLATE); returns the seconds it took."""
    output = Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    cmd = [ZIRVEN, "pack", app_dir, "--main", main, "-o", output, "--quiet"]
    if level is not None:
        cmd += ["--level", level]
    if window_log is not None:
        cmd += ["--window-log", window_log]
    if threads is not None:
        cmd += ["--threads", threads]
    cmd += list(extra)
    start = time.monotonic()
    run(cmd, env=bench_env())
    return time.monotonic() - start


def pack_program(program, output, extra=()):
    """Packs a program of this machine with its libraries and its loader
    (zirven pack --program, at the defaults); returns the seconds it took."""
    output = Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    start = time.monotonic()
    run([ZIRVEN, "pack", "--program", program, "-o", output, "--quiet"] + list(extra), env=bench_env())
    return time.monotonic() - start


def extract_frame(launcher, frame_out):
    """The zstd frame of a packed launcher, taken from its payload section."""
    section = Path(str(frame_out) + ".section")
    run(["objcopy", "-O", "binary", "--only-section=.zirven.payload", launcher, section])
    data = section.read_bytes()
    section.unlink()
    (length,) = struct.unpack("<Q", data[:8])
    blob = data[8:8 + length]
    if blob[:3] != b"QZY" or struct.unpack("<Q", blob[-8:])[0] != length - 8:
        raise SystemExit("%s: payload section is not a blob" % launcher)
    Path(frame_out).write_bytes(blob[3:-8])
    return len(blob)


def frame_window(frame):
    out = run(["zstd", "-lv", frame], capture_output=True, text=True).stdout
    m = re.search(r"Window Size:\s*([^\n]*)", out)
    return m.group(1).strip() if m else "?"


def makeself(app_dir, output, level, checksums, startup="./start"):
    output = Path(output)
    output.parent.mkdir(parents=True, exist_ok=True)
    cmd = ["makeself", "--quiet", "--zstd", "--complevel", level, "--threads", "0", "--nox11"]
    if not checksums:
        cmd += ["--nomd5", "--nocrc"]
    cmd += [app_dir, output, "bench", startup]
    start = time.monotonic()
    run(cmd, env=bench_env(), stdout=subprocess.DEVNULL)
    return time.monotonic() - start


# ---------------------------------------------------------------- timing

def hyperfine(commands, json_out, runs, warmup, max_spread=0.05, min_rounds=3, max_rounds=6):
    """Times commands (a list of (name, argv) or (name, argv, prepare argv),
    the preparation run untimed before each run) side by side, in rounds: each
    round is one hyperfine run of every command with `runs` runs, and the
    times of all rounds are pooled per command. On a machine whose speed
    drifts from minute to minute, a slow stretch then falls on every command
    alike instead of on the one that happened to run then. Rounds go on
    until every command's spread (interquartile range over median) is at
    most max_spread, with at least min_rounds and at most max_rounds.
    Writes the pooled results to json_out; returns {name: stats}."""
    pooled = {}
    for round_number in range(1, max_rounds + 1):
        round_json = Path(str(json_out) + ".round%d" % round_number)
        cmd = ["hyperfine", "-N", "--style", "basic", "--warmup", warmup, "--runs", runs,
               "--export-json", round_json]
        prepared = any(len(c) > 2 and c[2] for c in commands)
        for name, argv, *prepare in commands:
            cmd += ["-n", name, " ".join(str(a) for a in argv)]
            if prepared:
                cmd += ["--prepare", " ".join(str(a) for a in prepare[0]) if prepare and prepare[0] else "true"]
        with open(str(json_out) + ".log", "a" if round_number > 1 else "w") as hyperfine_log:
            run(cmd, env=bench_env(), stdout=hyperfine_log, stderr=subprocess.STDOUT)
        for r in json.loads(round_json.read_text())["results"]:
            entry = pooled.setdefault(r["command"], {"command": r["command"], "times": [], "user": [], "system": []})
            entry["times"] += r["times"]
            entry["user"] += [r["user"]] * len(r["times"])
            entry["system"] += [r["system"]] * len(r["times"])
        round_json.unlink()
        write_pooled(pooled, json_out)
        results = load_hyperfine(json_out)
        worst = max(r["spread"] for r in results.values())
        log("  hyperfine round %d (%d runs each): worst spread of the pooled times %.1f%%"
            % (round_number, runs, 100 * worst))
        if round_number >= min_rounds and worst <= max_spread:
            break
    for r in results.values():
        r["attempts"] = round_number
    return results


def write_pooled(pooled, json_out):
    """Writes pooled times in hyperfine's JSON layout."""
    out = []
    for entry in pooled.values():
        times = entry["times"]
        out.append({
            "command": entry["command"], "times": times,
            "mean": statistics.fmean(times), "median": statistics.median(times),
            "min": min(times), "max": max(times),
            "stddev": statistics.stdev(times) if len(times) > 1 else 0.0,
            "user": statistics.fmean(entry["user"]), "system": statistics.fmean(entry["system"]),
        })
    Path(json_out).write_text(json.dumps({"results": out}, indent=1))


def load_hyperfine(json_out):
    data = json.loads(Path(json_out).read_text())
    results = {}
    for r in data["results"]:
        times = sorted(r["times"])
        q = statistics.quantiles(times, n=4) if len(times) >= 4 else [times[0], r["median"], times[-1]]
        results[r["command"]] = {
            "median": r["median"], "min": r["min"], "max": r["max"], "mean": r["mean"],
            "stddev": r.get("stddev") or 0.0, "runs": len(times), "user": r["user"], "system": r["system"],
            "spread": (q[2] - q[0]) / r["median"] if r["median"] > 0 else 0.0,
        }
    return results


def peak_rss_kib(argv, repeat=3, prepare=None):
    """Largest 'Maximum resident set size' of /usr/bin/time -v over repeat
    runs (for a shell script: that of its largest process); prepare (an
    argv) runs before each."""
    peaks = []
    for _ in range(repeat):
        if prepare:
            run(prepare, env=bench_env())
        p = subprocess.run(["/usr/bin/time", "-v"] + [str(a) for a in argv], env=bench_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            raise SystemExit("%s failed (%d): %s" % (argv, p.returncode, p.stderr[-2000:]))
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
        peaks.append(int(m.group(1)))
    return max(peaks)


def syncfs_seconds(argv, prepare, repeat=5):
    """Median time of the syncfs calls of a command, as strace -T shows it,
    over repeat runs with prepare (an argv) before each."""
    spent = []
    for _ in range(repeat):
        run(prepare, env=bench_env())
        p = subprocess.run(["strace", "-f", "-T", "-e", "trace=syncfs", "-o", "/dev/stdout", "-qq"]
                           + [str(a) for a in argv], env=bench_env(), capture_output=True, text=True)
        times = [float(t) for t in re.findall(r"syncfs\(.*<([0-9.]+)>", p.stdout)]
        if not times:
            raise SystemExit("no syncfs seen in %s: %s" % (argv, p.stdout[-2000:]))
        spent.append(sum(times))
    return statistics.median(spent)


def syscalls_before_exec(argv):
    """The system calls that a command makes from its own start to the exec
    of the next program (whichever of its processes makes it), by strace -f:
    {"total": n, "calls": {name: n}}. A launcher's start costs these on top
    of the program's own; the exec-chain floor makes the fewest possible."""
    out = BENCH_DIR / "tmp-strace"
    subprocess.run(["strace", "-f", "-qq", "-o", out] + [str(a) for a in argv], env=bench_env(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    calls = {}
    execs = 0
    for line in out.read_text().splitlines():
        m = re.match(r"(?:\d+\s+)?(\w+)\(", line)
        if m is None or "resumed>" in line:
            continue
        name = m.group(1)
        if name == "execve":
            execs += 1
            if execs == 2:
                break
            continue  # the command's own exec is not its start's
        calls[name] = calls.get(name, 0) + 1
    out.unlink()
    return {"total": sum(calls.values()), "calls": dict(sorted(calls.items(), key=lambda kv: (-kv[1], kv[0])))}


def file_bytes(path, stripped=True):
    """Size of a file, and of a copy stripped with strip(1)."""
    path = Path(path)
    out = {"bytes": path.stat().st_size}
    if stripped:
        copy = BENCH_DIR / "tmp-strip"
        run(["strip", "-o", copy, path])
        out["stripped_bytes"] = copy.stat().st_size
        copy.unlink()
    return out


def check_tmp_empty():
    """Fails when a launch left anything in TMPDIR. A bundle's per-run
    directories lie in the user's own TMPDIR/zirven-<uid>, which launchers
    keep on purpose: that one may stay, empty."""
    left = list(TMP.iterdir())
    user_dir = TMP / ("zirven-%d" % os.getuid())
    if user_dir in left and user_dir.is_dir() and not user_dir.is_symlink():
        left.remove(user_dir)
        left += list(user_dir.iterdir())
    if left:
        raise SystemExit("left behind in %s: %s" % (TMP, [str(p.relative_to(TMP)) for p in left[:5]]))


# ---------------------------------------------------------------- machine

def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True).stdout + ""
        return out.strip().splitlines()[0] if out.strip() else "?"
    except OSError:
        return "?"


def deb_version(package):
    # The machine's own architecture: the aarch64 template's build installs
    # some packages a second time, for arm64.
    arch = first_line(["dpkg", "--print-architecture"])
    return first_line(["dpkg-query", "-W", "-f=${Version}\n", "%s:%s" % (package, arch)])


def machine_info():
    fields = {}
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        key, _, value = line.partition(":")
        fields.setdefault(key.strip(), value.strip())
    cpu = "%s (family %s, model %s%s)" % (fields.get("model name", "?"), fields.get("cpu family", "?"),
                                        fields.get("model", "?"),
                                        ", virtual machine" if "hypervisor" in fields.get("flags", "") else "")
    mem_kib = 0
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal"):
            mem_kib = int(line.split()[1])
    fs = first_line(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "--target", str(TMP)])
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory": "%.1f GiB" % (mem_kib / 1048576),
        "kernel": platform.release(),
        "os": first_line(["sh", "-c", ". /etc/os-release && echo \"$PRETTY_NAME\""]),
        "tmp_fs": fs,
        "load": Path("/proc/loadavg").read_text().split()[:3],
        "zirven": first_line([ZIRVEN, "--version"]),
        "zirven_commit": first_line(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"]),
        "hyperfine": first_line(["hyperfine", "--version"]),
        "makeself": first_line(["makeself", "--version"]),
        "zstd": first_line(["zstd", "--version"]),
        "libzstd (launcher, static)": deb_version("libzstd-dev"),
        "gcc (fixture)": first_line(["gcc", "--version"]),
        "GNU time": deb_version("time"),
        "tar": first_line(["tar", "--version"]),
        "python3": platform.python_version(),
        "node": first_line(["node", "--version"]),
    }


def human_mb(n):
    return "%.1f MB" % (n / 1e6)


def ms(seconds):
    return "%.1f ms" % (seconds * 1000) if seconds < 10 else "%.2f s" % seconds


def clear_dir(path):
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)
