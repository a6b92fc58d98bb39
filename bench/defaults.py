#!/usr/bin/env python3
"""Measures the grid of compression levels and window logs on the large
fixture (gcc's compiler programs and their library closure) and writes
docs/DEFAULTS.md: blob size, launch time and peak memory of the packed file,
packing time; and packing time against the number of threads.

  python3 bench/defaults.py        (after make build; about 8 minutes)
  BENCH_QUICK=1 ...                levels 3 and 9 only, few runs
"""
import hashlib
import json
import os
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing written into bench/
sys.path.insert(0, str(Path(__file__).resolve().parent))
import fixtures as fx  # noqa: E402
from common import (BENCH_DIR, REPO, ZIRVEN, check_tmp_empty, clear_dir, extract_frame, hyperfine,  # noqa: E402
                    human_mb, log, machine_info, ms, pack, pack_defaults, peak_rss_kib, TMP)

QUICK = os.environ.get("BENCH_QUICK") == "1"
LEVELS = [3, 9] if QUICK else [3, 9, 15, 19, 22]
WINDOW_LOGS = [17, 20, 22, 27]
NOTES = Path(__file__).resolve().parent / "defaults_notes.md"


def main():
    started = time.monotonic()
    if not ZIRVEN.exists():
        raise SystemExit("%s is missing: run make build first" % ZIRVEN)
    (BENCH_DIR / "results").mkdir(parents=True, exist_ok=True)
    clear_dir(TMP)
    info = machine_info()
    progs = BENCH_DIR / "programs"
    exit0 = fx.compile_c(fx.EXIT_AT_ONCE_C, progs / "exit0", progs)
    app = fx.make_large(BENCH_DIR / "fixtures" / "large", exit0)
    app_bytes = fx.tree_size(app)
    out_dir = BENCH_DIR / "out" / "grid"
    clear_dir(out_dir)
    rows = []
    commands = []
    for level in LEVELS:
        for wlog in WINDOW_LOGS:
            key = "l%02d-w%d" % (level, wlog)
            log("grid: packing level %d, window log %d" % (level, wlog))
            out = out_dir / key
            t = pack(app, "start", out, level=level, window_log=wlog)
            blob = extract_frame(out, out.with_suffix(".zst"))
            rows.append({"key": key, "level": level, "window_log": wlog, "blob_bytes": blob,
                         "file_bytes": out.stat().st_size, "pack_seconds": t})
            commands.append((key, [out]))
    log("grid: timing %d launchers" % len(commands))
    times = hyperfine(commands, BENCH_DIR / "results" / "grid.json", 3 if QUICK else 8, 1, max_spread=0.08,
                      min_rounds=1, max_rounds=1)
    check_tmp_empty()
    for row in rows:
        row["time"] = times[row["key"]]
        row["peak_kib"] = peak_rss_kib([out_dir / row["key"]], repeat=2)
    check_tmp_empty()

    # Threads: the packing time at the defaults against the worker count,
    # and whether the output stays the same.
    level, wlog = pack_defaults()
    thread_rows = []
    all_cores = os.cpu_count() or 1
    default_row = next((row for row in rows if (row["level"], row["window_log"]) == (level, wlog)), None)
    if default_row is not None and all_cores > 1:
        out = out_dir / "threads-1"
        log("grid: packing at the defaults with 1 thread")
        t = pack(app, "start", out, threads=1)
        extract_frame(out, out.with_suffix(".zst"))
        for threads, seconds, frame in ((1, t, out.with_suffix(".zst")),
                                        (all_cores, default_row["pack_seconds"],
                                         out_dir / (default_row["key"] + ".zst"))):
            digest = hashlib.sha256(frame.read_bytes()).hexdigest()[:16]
            thread_rows.append({"threads": threads, "pack_seconds": seconds, "frame_sha256": digest})

    result = {"machine": info, "app_bytes": app_bytes, "entries": sum(fx.tree_counts(app)[:2]), "rows": rows, "threads": thread_rows,
              "defaults": {"level": level, "window_log": wlog}, "seconds": time.monotonic() - started,
              "quick": QUICK}
    result["machine"]["load_after"] = Path("/proc/loadavg").read_text().split()[:3]
    (BENCH_DIR / "results" / "grid-summary.json").write_text(json.dumps(result, indent=1, default=str))
    write(result, REPO / "docs" / "DEFAULTS.md")
    log("done in %.0f s: docs/DEFAULTS.md" % result["seconds"])


def write(r, path):
    m = r["machine"]
    out = ["# Defaults of `zirven pack`, chosen by measurement", ""]
    if NOTES.exists():
        out += [NOTES.read_text().strip(), ""]
    out += ["## The grid", "",
            "Measured by `python3 bench/defaults.py` on %s (%d cores, %s), load before %s, after %s; the run "
            "took %.0f s.%s" % (m["cpu"], m["cores"], m["memory"], " ".join(m["load"]), " ".join(m["load_after"]),
                                r["seconds"], " **Quick run.**" if r["quick"] else ""),
            "Fixture: the *large* one of the benchmarks (gcc 12's compiler programs and their shared-library "
            "closure, %s in %s). Launch: hyperfine `-N`, all launchers side by side in one run, `TMPDIR` on "
            "the same disk; peak memory: `/usr/bin/time -v` (max RSS); packing: wall time of `zirven pack` "
            "with one thread per core (%d)." % (human_mb(r["app_bytes"]), "%d entries" % r["entries"], m["cores"]), "",
            "| level | window log | blob | blob / input | launch median | min | max | peak RSS | packing |",
            "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for row in r["rows"]:
        t = row["time"]
        out.append("| %d | %d | %s | %.2f%% | %s | %s | %s | %.1f MiB | %.1f s |" % (
            row["level"], row["window_log"], human_mb(row["blob_bytes"]), 100 * row["blob_bytes"] / r["app_bytes"],
            ms(t["median"]), ms(t["min"]), ms(t["max"]), row["peak_kib"] / 1024, row["pack_seconds"]))
    if r["threads"]:
        out += ["", "Packing at the defaults (level %d, window log %d) against the thread count:" % (
            r["defaults"]["level"], r["defaults"]["window_log"]), "",
                "| threads | packing | frame (sha256, first 16) |", "|---:|---:|---|"]
        for row in r["threads"]:
            out.append("| %d | %.1f s | %s |" % (row["threads"], row["pack_seconds"], row["frame_sha256"]))
    out += ["", "Raw figures: build/bench/results/grid-summary.json and grid.json."]
    Path(path).write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
