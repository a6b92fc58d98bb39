"""Writes docs/BENCHMARKS.md and docs/benchmarks.png from bench results."""
import datetime
from pathlib import Path

from common import human_mb, ms

NOTES = Path(__file__).resolve().parent / "notes.md"

LABELS = {
    "bare": "hello, started directly",
    "bare-main": "first entry, started directly from the cached copy",
    "zirven-cached": "zirven --cache, cached start (warmed once)",
    "exec-chain": "exec chain: a static program that only execs the same entry (floor of the cached start)",
    "zirven-default": "zirven, defaults (static template)",
    "zirven-host": "zirven, --launcher-template ...-host (glibc, dynamic)",
    "zirven-high": "zirven, level 19 / window log 27",
    "makeself": "makeself, with checksums",
    "makeself-nock": "makeself --nomd5 --nocrc",
    "zstd-d": "zstd -d to /dev/null (floor)",
    "zstd-d-1thread": "zstd -d --no-asyncio (floor, one thread)",
    "zstd-d-high": "zstd -d, window log 27 frame",
}
ORDER = ["bare", "bare-main", "exec-chain", "zirven-cached", "zirven-default", "zirven-host", "zirven-high", "makeself", "makeself-nock", "zstd-d", "zstd-d-1thread",
         "zstd-d-high"]
FIXTURE_TITLES = {
    "large": "large: gcc's compiler programs and their library closure",
    "many": "many files: 5,000 files of 1-16 KiB in 300 directories",
    "tiny": "tiny: a hello-world program alone",
}
FIRST_LABELS = {
    "zirven-default": "per-run launch (directory in TMPDIR, disk)",
    "first-cached": "first cached run (cache on disk: XDG_CACHE_HOME under build/bench)",
    "zirven-shm": "per-run launch (directory on tmpfs, /dev/shm)",
    "first-cached-shm": "first cached run (cache on tmpfs, /dev/shm)",
    "zstd-tar": "zstd -d | tar -x of the same tree onto the same disk (floor of the first run)",
}
FIRST_ORDER = ["zirven-default", "first-cached", "zirven-shm", "first-cached-shm", "zstd-tar"]
MEMORY_LIMIT_KIB = 8 * 1024
CACHED_START_LIMIT = 1.10
TINY_PER_RUN_LIMIT = 1.8
SMALL_BUNDLE_LIMIT = 1.15
TEMPLATE_LIMIT_BYTES = 300000
ONE_FILE_START_LIMIT = 1.30
ONE_FILE_LIMIT_BYTES = 6 * 1000 * 1000
# Every bundle the run packs: (part of the results, key, what it is, how it
# was packed, in Markdown).
BUNDLES = [
    ("bundled", "python", "python3.11 with its library, per run",
     "`--program /usr/bin/python3.11 --add /usr/lib/python3.11:lib/python3.11 --argv0 entry "
     "--extract-to '{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}'`"),
    ("bundled", "python-cached", "python3.11 with its library, cached",
     "the same with `--cache` in place of `--extract-to`"),
    ("bundled", "jq", "jq", "`--program /usr/bin/jq`"),
    ("node", "node-app", "node application, cached",
     "`--program node --add app:app --cache -- '{BUNDLE}/app/index.js'`"),
    ("node", "node-app-per-run", "node application, per run",
     "the same with `--extract-to '{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}'` in place of `--cache`"),
]
RELEASE_FILES = ("zirven-x86_64", "zirven-aarch64")


def ratio(a, b):
    return a / b if b else float("nan")


def targets(results):
    f = results["fixtures"]
    rows = []

    def t(name, key):
        return f[name]["times"][key]["median"]

    def add(what, measured, limit, unit="x"):
        met = measured <= limit
        shown = ("%.3f x" % measured) if unit == "x" else unit(measured)
        limit_shown = ("<= %.2f x" % limit) if unit == "x" else "<= " + unit(limit)
        rows.append((what, limit_shown, shown, "met" if met else "**missed**", met))

    def first(name, key):
        return f[name]["first"]["times"][key]["median"]

    add("large: static launcher / the same blob with the host template",
        ratio(t("large", "zirven-default"), t("large", "zirven-host")), 1.00)
    add("large: launch / makeself --nomd5 --nocrc", ratio(t("large", "zirven-default"), t("large", "makeself-nock")), 0.30)
    size = f["large"]["packed"]
    add("large: file size / makeself's", ratio(size["zirven-default"]["bytes"],
                                                min(size["makeself"]["bytes"], size["makeself-nock"]["bytes"])), 1.05)
    add("large: launch / decoding floor (zstd -d)", ratio(t("large", "zirven-default"), t("large", "zstd-d")), 1.10)
    add("many files: launch / makeself --nomd5 --nocrc",
        ratio(t("many", "zirven-default"), t("many", "makeself-nock")), 0.50)
    add("tiny: per-run launch / bare program (floor: the program alone)",
        ratio(t("tiny", "zirven-default"), t("tiny", "bare")), TINY_PER_RUN_LIMIT)
    for name in ("tiny", "large"):
        add("%s: cached start / exec chain (floor: a static program that only execs the entry)" % name,
            ratio(t(name, "zirven-cached"), t(name, "exec-chain")), CACHED_START_LIMIT)
    add("large: cached start / bare start of its first entry",
        ratio(t("large", "zirven-cached"), t("large", "bare-main")), 1.3)
    add("tiny: cached start / bare program", ratio(t("tiny", "zirven-cached"), t("tiny", "bare")), 1.5)
    for name in ("large", "tiny"):
        add("%s: first cached run (disk, syncfs included) / per-run launch" % name,
            ratio(first(name, "first-cached"), first(name, "zirven-default")), 1.10)
        rows.append(("%s: first cached run / per-run launch, both on tmpfs (no write-back)" % name, "-",
                     "%.3f x" % ratio(first(name, "first-cached-shm"), first(name, "zirven-shm")), "shown", True))
    for name in ("large", "many", "tiny"):
        add("%s: peak memory of the launcher at the defaults" % name, f[name]["peak_kib"]["zirven-default"],
            MEMORY_LIMIT_KIB, unit=lambda k: "%.1f MiB" % (k / 1024))
    b = results["bundled"]
    bt = b["times"]
    add("bundled python3.11 -c pass: cached start / the machine's own python3.11 -c pass",
        ratio(bt["bundled-cached"]["median"], bt["machine-python"]["median"]), 1.10)
    small = b.get("small")
    for key in (small["programs"] if small else ()):
        add("bundled %s, cached start / the machine's own %s" % (small["commands"]["machine-" + key], key),
            ratio(small["times"]["bundled-" + key]["median"], small["times"]["machine-" + key]["median"]),
            SMALL_BUNDLE_LIMIT)
    rows.append(("bundled python3.11 -c pass: per-run start / the machine's own", "-", "%.2f x" % ratio(
        bt["bundled-per-run"]["median"], bt["machine-python"]["median"]), "shown", True))
    nt = results["node"]["times"]
    rows.append(("bundled node app (node app/index.js): cached start / the machine's node", "-", "%.3f x" % ratio(
        nt["bundled-cached"]["median"], nt["machine-node"]["median"]), "shown", True))
    rows.append(("bundled node app (node app/index.js): per-run start / the machine's node", "-", "%.2f x" % ratio(
        nt["bundled-per-run"]["median"], nt["machine-node"]["median"]), "shown", True))
    for part, key, what, _ in BUNDLES:
        packed = results[part]["packed"][key]
        rows.append(("bundled %s: file size, packing time (defaults)" % what, "-",
                     "%s, %.1f s" % (human_mb(packed["bytes"]), packed["pack_seconds"]), "shown", True))
    tool = results["tool"]
    add("one-file tool: cached --version start / the installed tool's",
        ratio(tool["times"]["one-file-cached"]["median"], tool["times"]["installed-tool"]["median"]),
        ONE_FILE_START_LIMIT)
    for name in RELEASE_FILES:
        if tool["files"][name] is None:
            rows.append(("one-file tool %s, file size" % name, "<= " + human_mb(ONE_FILE_LIMIT_BYTES),
                         "not built (no aarch64 parts in this build)", "not measured", True))
        else:
            add("one-file tool %s, file size" % name, tool["files"][name]["bytes"], ONE_FILE_LIMIT_BYTES,
                unit=human_mb)
    tpl = results["templates"]
    add("template launcher (static-pie, musl), stripped", tpl["static"]["stripped_bytes"], TEMPLATE_LIMIT_BYTES,
        unit=lambda b: "{:,} bytes".format(b))
    rows.append(("template launcher, host (glibc, dynamic), stripped", "-",
                 "{:,} bytes".format(tpl["host"]["stripped_bytes"]), "shown", True))
    return rows


def fixture_table(name, r):
    times = r["times"]
    base = times["makeself-nock"]["median"]
    floor = times["zstd-d"]["median"]
    lines = ["| variant | median | min | max | / makeself --nomd5 --nocrc | / floor | CPU user + sys (mean) "
             "| peak RSS | file | packing |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for key in ORDER:
        if key not in times:
            continue
        s = times[key]
        packed = r["packed"].get(key)
        if key == "zstd-d" or key == "zstd-d-1thread":
            file_size = human_mb(r["frames"]["default"]["bytes"]) + " (frame)"
        elif key == "zstd-d-high":
            file_size = human_mb(r["frames"]["high"]["bytes"]) + " (frame)"
        elif packed:
            file_size = human_mb(packed["bytes"])
        else:
            file_size = "-"
        lines.append("| %s | %s | %s | %s | %.3f | %.3f | %s + %s | %.1f MiB | %s | %s |" % (
            LABELS[key], ms(s["median"]), ms(s["min"]), ms(s["max"]), ratio(s["median"], base),
            ratio(s["median"], floor), ms(s["user"]), ms(s["system"]), r["peak_kib"][key] / 1024, file_size,
            ("%.1f s" % packed["pack_seconds"]) if packed else "-"))
    return lines


def first_table(r):
    first = r["first"]
    times = first["times"]
    base = times["zirven-default"]["median"]
    lines = ["| variant | median | min | max | / per-run launch (disk) | syncfs (strace -T, median) "
             "| CPU user + sys (mean) | peak RSS |", "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for key in FIRST_ORDER:
        if key not in times:
            continue
        s = times[key]
        sync = first["syncfs"].get(key)
        peak = first["peak_kib"].get(key, r["peak_kib"].get(key))
        lines.append("| %s | %s | %s | %s | %.3f | %s | %s + %s | %s |" % (
            FIRST_LABELS[key], ms(s["median"]), ms(s["min"]), ms(s["max"]), ratio(s["median"], base),
            "%.2f ms" % (sync * 1000) if sync is not None else "-", ms(s["user"]), ms(s["system"]),
            "%.1f MiB" % (peak / 1024) if peak else "-"))
    disk = times["first-cached"]["median"] - times["zirven-default"]["median"]
    shm = times["first-cached-shm"]["median"] - times["zirven-shm"]["median"]
    lines += ["", "First cached run minus per-run launch: %+.1f ms with the directories on disk, %+.1f ms on tmpfs; "
              "the difference, %.1f ms, is what writing the tree back to disk costs (syncfs measured alone: "
              "%.1f ms on disk, %.2f ms on tmpfs)." % (
                  disk * 1000, shm * 1000, (disk - shm) * 1000, first["syncfs"]["first-cached"] * 1000,
                  first["syncfs"]["first-cached-shm"] * 1000)]
    return lines


def write_chart(results, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = ["large", "many", "tiny"]
    fig, axes = plt.subplots(2, 3, figsize=(16, 8.5), height_ratios=[1.25, 1])
    colors = {"bare": "#7f7f7f", "bare-main": "#a0a0a0", "exec-chain": "#c0c0c0", "zirven-cached": "#9467bd", "zirven-host": "#17becf",
              "zirven-default": "#1f77b4", "zirven-high": "#6baed6", "makeself": "#d62728",
              "makeself-nock": "#ff9896", "zstd-d": "#2ca02c", "zstd-d-1thread": "#98df8a",
              "zstd-d-high": "#c7e9c0"}
    for col, name in enumerate(names):
        r = results["fixtures"][name]
        keys = [k for k in ORDER if k in r["times"]][::-1]
        med = [r["times"][k]["median"] * 1000 for k in keys]
        lo = [m - r["times"][k]["min"] * 1000 for m, k in zip(med, keys)]
        hi = [r["times"][k]["max"] * 1000 - m for m, k in zip(med, keys)]
        ax = axes[0][col]
        ax.barh(range(len(keys)), med, xerr=[lo, hi], color=[colors[k] for k in keys], capsize=3)
        ax.set_yticks(range(len(keys)))
        ax.set_yticklabels([LABELS[k] for k in keys], fontsize=8)
        reference = "bare" if name == "tiny" else "makeself-nock"
        ref_label = "the bare program" if name == "tiny" else "makeself --nomd5 --nocrc"
        size = r["app_bytes"]
        shown = human_mb(size) if size >= 1e6 else "%.0f kB" % (size / 1e3)
        ax.set_title("%s, %s\n(ratio to %s)" % (FIXTURE_TITLES[name].split(":")[0], shown, ref_label), fontsize=10)
        top = max(m + h for m, h in zip(med, hi))
        ref = r["times"][reference]["median"] * 1000
        for i, m in enumerate(med):
            x = m * 1.08 if name == "tiny" else m + top * 0.01
            ax.text(x, i + 0.2, "%s ms  %.2fx" % ("%.1f" % m if m < 100 else "%.0f" % m, m / ref), fontsize=8)
        if name == "tiny":
            ax.set_xscale("log")
            ax.set_xlabel("launch time, ms, log scale")
            ax.set_xlim(min(med) / 2, top * 8)
        else:
            ax.set_xlabel("launch time, ms (median; whiskers min-max)")
            ax.set_xlim(0, top * 1.3)
        ax = axes[1][col]
        peaks = [r["peak_kib"][k] / 1024 for k in keys]
        ax.barh(range(len(keys)), peaks, color=[colors[k] for k in keys])
        ax.axvline(8, color="black", linestyle="--", linewidth=1)
        ax.text(8, -0.45, " 8 MiB goal", fontsize=8)
        ax.set_yticks(range(len(keys)))
        ax.set_yticklabels([LABELS[k] for k in keys], fontsize=8)
        ax.set_xlabel("peak memory, MiB (max RSS)")
        for i, p in enumerate(peaks):
            ax.text(p, i - 0.1, " %.1f" % p, fontsize=8)
        ax.set_xlim(0, max(peaks + [8]) * 1.25)
    fig.suptitle("zirven launch time and peak memory against makeself and the zstd decoding floor (%s, %d cores)"
                 % (results["machine"]["cpu"], results["machine"]["cores"]), fontsize=12)
    fig.tight_layout()
    fig.savefig(png, dpi=90)
    plt.close(fig)


def side_by_side_table(part, reference, reference_label, rows, packed_of):
    """A table of commands timed side by side against reference: rows are
    (key, title); packed_of maps a key to the file it runs ({"bytes",
    "pack_seconds"} where it was packed by this run)."""
    times = part["times"]
    base = times[reference]["median"]
    lines = ["| variant | median | min | max | / %s | CPU user + sys (mean) | peak RSS | file | packing |"
             % reference_label, "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for key, title in rows:
        t = times[key]
        p = packed_of.get(key)
        lines.append("| %s | %s | %s | %s | %.3f | %s + %s | %.1f MiB | %s | %s |" % (
            title, ms(t["median"]), ms(t["min"]), ms(t["max"]), ratio(t["median"], base), ms(t["user"]),
            ms(t["system"]), part["peak_kib"][key] / 1024, human_mb(p["bytes"]) if p else "-",
            "%.1f s" % p["pack_seconds"] if p and "pack_seconds" in p else "-"))
    return lines


def pooled(times, reference):
    return "%d runs per command, pooled from %d rounds side by side; worst spread %.1f%%" % (
        times[reference]["runs"], times[reference].get("attempts", 1), 100 * max(t["spread"] for t in times.values()))


def bundle_sections(results):
    """The bundles: python3.11, jq, the node application, and the tool as
    one file per machine."""
    b, n, tool = results["bundled"], results["node"], results["tool"]
    rate = ", at the rate of the growth table below" if "growth" in results else ""
    out = ["", "### Bundles: programs with their libraries, C library and loader", "",
           "A bundle (`zirven pack --program`) carries a program of this machine with the shared libraries it "
           "needs, its own glibc and its dynamic loader, so that it starts on a machine without them. Started "
           "per run, it unpacks all of that into `TMPDIR` at every start and removes it again%s; started "
           "from its cached copy (`--cache`, run once before timing), it "
           "decodes nothing and the launcher runs the bundled loader on the program in place. Every bundle "
           "of this run, packed at the defaults (level %d, %d cores):" % (
               rate, results["defaults"]["level"], results["machine"]["cores"]), "",
           "| bundle | packed with | file | packing |", "|---|---|---:|---:|"]
    for part, key, what, how in BUNDLES:
        packed = results[part]["packed"][key]
        out.append("| %s | %s | %s | %.1f s |" % (what, how, human_mb(packed["bytes"]), packed["pack_seconds"]))

    out += ["", "#### python3.11 -c pass", "",
            "The bundled python3.11 against the machine's own `python3.11 -c pass`; %s." % pooled(
                b["times"], "machine-python"), ""]
    out += side_by_side_table(b, "machine-python", "machine's python3.11",
                              [("machine-python", "python3.11 -c pass (the machine's)"),
                               ("bundled-cached", "bundled, cached"), ("bundled-per-run", "bundled, per run")],
                              {"bundled-cached": b["packed"]["python-cached"],
                               "bundled-per-run": b["packed"]["python"]})

    nt = n["times"]
    out += ["", "#### A node application", "",
            "A small application directory, app/index.js (it requires node's crypto, os and path modules and a "
            "local module, app/lib/greeting.js, and prints `%s`), bundled with the machine's node (%s, %s, "
            "%s): `zirven pack --program %s --add app:app -o node-app --cache -- '{BUNDLE}/app/index.js'`, "
            "and per run with `--extract-to '{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}'` in place of "
            "`--cache`. Each bundle printed what the machine's `node app/index.js` prints before it was "
            "timed; %s." % (n["printed"], n["node"], n["version"], human_mb(n["node_bytes"]), n["node"],
                            pooled(nt, "machine-node")), ""]
    out += side_by_side_table(n, "machine-node", "machine's node",
                              [("machine-node", "node app/index.js (the machine's)"),
                               ("bundled-cached", "bundled, cached"), ("bundled-per-run", "bundled, per run")],
                              {"bundled-cached": n["packed"]["node-app"],
                               "bundled-per-run": n["packed"]["node-app-per-run"]})
    out += ["", "The cached start differs from node's own by %+.1f ms. What the launcher adds there is its walk "
            "to the copy and one more process image (see \"Cached mode: the cached start\" below); the rest is "
            "node started by the bundled loader with the bundled C library instead of the machine's. The per-run "
            "start unpacks node's %s and its libraries and removes them again at every start (%+.0f ms against "
            "node's own): a bundle of that size belongs in the cached mode." % (
                1000 * (nt["bundled-cached"]["median"] - nt["machine-node"]["median"]), human_mb(n["node_bytes"]),
                1000 * (nt["bundled-per-run"]["median"] - nt["machine-node"]["median"]))]

    tt = tool["times"]
    files = tool["files"]
    out += ["", "#### The tool as one file", "",
            "`make release` packs the tool as one file per machine: build/release/zirven-x86_64 and "
            "build/release/zirven-aarch64, bundles made by this build's zirven (the tool, patchelf, glibc and "
            "the template launchers) that start in the cached mode. `zirven-x86_64 --version` started from its "
            "cached copy (run once before timing) against the built tool, `build/bin/zirven --version`, as an "
            "installed tool starts; %s." % pooled(tt, "installed-tool"), ""]
    out += side_by_side_table(tool, "installed-tool", "installed tool",
                              [("installed-tool", "build/bin/zirven --version (installed)"),
                               ("one-file-cached", "zirven-x86_64 --version, cached")],
                              {"one-file-cached": files["zirven-x86_64"]})
    out += ["", "Files: %s." % ", ".join(
        "%s %s" % (name, human_mb(files[name]["bytes"]) if files[name] else "not built (no aarch64 parts)")
        for name in RELEASE_FILES)]
    if "carried" in results:
        out += ["", "#### Programs that carry their plugins, helpers and data", "",
                "`zirven pack --program PROGRAM` at the defaults for programs that find plugins, helper "
                "programs or data by paths compiled into them and that no recipe knows: each bundle carries "
                "the trees and files those paths name, and its redirection library leads the program there "
                "(docs/PLUGINS.md). \"carried\" counts the trees, files and helper programs that `--dry-run` "
                "names.", "", "| program | file | packing | carried |", "|---|---:|---:|---:|"]
        for key, packed in results["carried"]["packed"].items():
            out.append("| %s | %s | %.1f s | %d |" % (packed["program"], human_mb(packed["bytes"]),
                                                      packed["pack_seconds"], packed["carried"]))
    return out


def floors_section(results):
    """Every start figure as a ratio to its floor: what the same start costs
    without zirven (an exec, a decoder, an unpacker, the machine's program),
    so that a change is judged against the limit rather than a number of
    milliseconds; and the system calls a start makes before the program's
    exec."""
    f = results["fixtures"]
    rows = []

    def row(what, part, key, floor_what, floor_part, floor_key):
        if part and floor_part and key in part["times"] and floor_key in floor_part["times"]:
            a, b = part["times"][key]["median"], floor_part["times"][floor_key]["median"]
            rows.append("| %s | %s | %s | %s | %.3f |" % (what, ms(a), floor_what, ms(b), ratio(a, b)))

    for name in ("tiny", "large"):
        r = f.get(name)
        row("%s: cached start" % name, r, "zirven-cached", "exec chain (static, execs the entry)", r, "exec-chain")
    row("tiny: per-run start", f.get("tiny"), "zirven-default", "the bare program", f.get("tiny"), "bare")
    for name in ("large", "many"):
        row("%s: per-run start" % name, f.get(name), "zirven-default", "`zstd -d` of the same frame", f.get(name),
            "zstd-d")
    for name in ("large", "tiny"):
        first = f.get(name, {}).get("first")
        row("%s: first cached run (disk)" % name, first, "first-cached", "`zstd -d | tar -x` of the same tree (disk)",
            first, "zstd-tar")
    b = results.get("bundled") or {}
    small = b.get("small")
    for key in (small["programs"] if small else ()):
        row("bundled %s, cached" % key, small, "bundled-" + key, "the machine's `%s`" % key, small, "machine-" + key)
    row("bundled python3.11 -c pass, cached", b, "bundled-cached", "the machine's python3.11", b, "machine-python")
    n = results.get("node")
    row("bundled node app, cached", n, "bundled-cached", "the machine's node", n, "machine-node")
    t = results.get("tool")
    row("one-file tool --version, cached", t, "one-file-cached", "the built tool", t, "installed-tool")
    out = ["", "## Start figures against their floors", "",
           "Each start beside the fastest way to do the same without zirven, timed in the same hyperfine "
           "rounds: a ratio of 1.00 is the floor itself. The exec chain is a static program (musl-gcc "
           "-static) that does nothing but exec the same entry of the same cached copy: it is what any "
           "launcher that checks nothing costs.", "",
           "| start | median | floor | floor median | ratio |", "|---|---:|---|---:|---:|"] + rows
    calls = [(name, f[name]["syscalls"]) for name in ("tiny", "large") if "syscalls" in f.get(name, {})]
    if calls:
        out += ["", "System calls from the start to the program's exec (`strace -f`, "
                "bench/common.py's syscalls_before_exec):", "",
                "| start | calls | by name |", "|---|---:|---|"]
        starts = (("exec-chain", "exec chain"), ("zirven-cached", "cached start"),
                  ("zirven-default", "per-run start, up to the child's exec"))
        for name, by_key in calls:
            for key, what in starts:
                if key in by_key:
                    c = by_key[key]
                    out.append("| %s: %s | %d | %s |" % (name, what, c["total"],
                                                         ", ".join("%s %d" % kv for kv in c["calls"].items())))
    if small:
        out += ["", "File lookups that find nothing (ENOENT, `strace -f -e trace=%file`), the machine's program "
                "against its cached bundle:", "", "| program | machine's | bundled, cached |", "|---|---:|---:|"]
        for key in small["programs"]:
            lookups = small["failed_lookups"][key]
            out.append("| %s | %d | %d |" % (small["commands"]["machine-" + key], lookups["machine"],
                                             lookups["bundled"]))
    return out


def write_benchmarks(results, md_path, png_path):
    write_chart(results, png_path)
    m = results["machine"]
    d = results["defaults"]
    f = results["fixtures"]
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = ["# Benchmarks", "",
           "Written by `make bench` (bench/run.py) on %s; the run took %.0f s.%s" % (
               now, results["seconds"], " **Quick run: few repetitions, no growth series.**" if results["quick"]
               else ""),
           "Every figure below comes from that one run, on one machine: launches timed side by side by "
           "hyperfine (`-N`, no shell), peak memory by `/usr/bin/time -v`, `TMPDIR` on the same disk "
           "as the fixtures for every command. Ratios are ratios of medians.", "",
           "![launch time and peak memory](benchmarks.png)", "",
           "## Targets", "",
           "| target | limit | measured | |", "|---|---|---|---|"]
    rows = targets(results)
    for what, limit, shown, verdict, _ in rows:
        out.append("| %s | %s | %s | %s |" % (what, limit, shown, verdict))
    if any(not met for *_, met in rows):
        out += ["", "For a target missed, \"Where the time and the memory go\" below says where the time goes, "
                "what was changed and measured, and why the rest cannot be closed here."]
    out += floors_section(results)
    out += ["", "## Machine and versions", "", "| | |", "|---|---|"]
    for k in ("cpu", "cores", "memory", "kernel", "os", "tmp_fs", "load_before", "load_after", "zirven",
              "zirven_commit", "libzstd (launcher, static)", "zstd", "makeself", "hyperfine", "GNU time", "tar",
              "gcc (fixture)", "python3", "node"):
        v = m.get(k, "?")
        out.append("| %s | %s |" % (k.replace("_", " "), " ".join(v) if isinstance(v, list) else v))
    out += ["", "## Fixtures", "",
            "Built at bench time under build/bench/fixtures/ from this machine's own files. Each one's first "
            "entry (`--main`) is a tiny C program that exits at once (`int main(void) { return 0; }`), except "
            "*tiny*, which is a hello-world program alone.", "",
            "| fixture | what | files | links | directories | bytes |", "|---|---|---:|---:|---:|---:|"]
    for name in ("large", "many", "tiny"):
        r = f[name]
        out.append("| %s | %s | %d | %d | %d | %s |" % (name, FIXTURE_TITLES[name].split(": ", 1)[1], r["files"],
                                                        r["links"], r["dirs"], human_mb(r["app_bytes"])))
    out += ["", "*large* is gcc 12's `g++` driver, `cc1`, `cc1plus`, `collect2`, `lto-wrapper`, `as` and `ld.bfd` "
            "(bin/ and libexec/gcc/12/) with the shared libraries that ldd lists for them in lib/ (real names, "
            "sonames as symbolic links, plus links g++ and c++ to g++-12 and ld to ld.bfd)."]
    tpl = results["templates"]
    out += ["", "## Launch time, memory, size, packing", "",
            "zirven at the defaults is level %d, window log %d (frame window %s, checksum on); 'level 19 / "
            "window log 27' has a %s window. makeself is `--zstd --complevel %d --threads 0 --nox11`, run with "
            "`--quiet`; its peak memory is that of its largest process. The floor decodes the zirven defaults "
            "frame (taken from the packed file) with the zstd command-line tool to /dev/null; by default that "
            "tool reads and writes on a second thread (asynchronous I/O), the `--no-asyncio` row does not. "
            "Packing uses all cores for both tools." % (
                d["level"], d["window_log"], f["large"]["frames"]["default"]["window"],
                f["large"]["frames"]["high"]["window"], d["level"]), "",
            "The default template launcher is a static-pie executable linked against musl; the host rows are "
            "the same blob in a launcher made with "
            "`--launcher-template build/lib/zirven/zirven-launcher-template-host`, "
            "the same launcher linked dynamically against glibc. Template launchers: static {:,} bytes "
            "({:,} stripped), host {:,} bytes ({:,} stripped).".format(
                tpl["static"]["bytes"], tpl["static"]["stripped_bytes"], tpl["host"]["bytes"],
                tpl["host"]["stripped_bytes"]), "",
            "The cached rows (*large* and *tiny*) are a launcher packed with `--cache` (`XDG_CACHE_HOME` "
            "under build/bench, so nothing lands in the real home) and run once before timing: its start "
            "finds the cached copy and runs the first entry in place, without decoding. It is compared with "
            "that entry started directly from the same copy (*tiny*: the bare hello)."]
    for name in ("large", "many", "tiny"):
        r = f[name]
        runs = r["times"]["zirven-default"]["runs"]
        out += ["", "### %s" % FIXTURE_TITLES[name], "",
                "%d runs per command, pooled from %d rounds in which every command ran side by side after "
                "its warm-up; worst spread (interquartile range / median) %.1f%%." % (
                    runs, r["times"]["zirven-default"].get("attempts", 1),
                    100 * max(s["spread"] for s in r["times"].values())), ""]
        out += fixture_table(name, r)
        if "first" in r:
            fr = r["first"]["times"]
            out += ["", "#### %s: the first run of a cached launcher" % name.split()[0], "",
                    "The cache removed before each run (hyperfine `--prepare 'rm -rf DIR'`, untimed); %d runs per "
                    "command, pooled from %d rounds side by side; worst spread %.1f%%. The per-run launchers "
                    "are the defaults; the tmpfs ones are packed with `--extract-to /dev/shm/...`, per-run with "
                    "`{PID}_{TIME_US}_{RANDOM}`, cached without." % (
                        fr["zirven-default"]["runs"], fr["zirven-default"].get("attempts", 1),
                        100 * max(v["spread"] for v in fr.values())), ""]
            out += first_table(r)
    out += bundle_sections(results)
    if "growth" in results:
        g = results["growth"]
        out += ["", "## How cost grows", "",
                "Launchers at the defaults. By size: real shared libraries of this system (about 40 to a "
                "directory), cut to the size. By count: files of 4 KiB of text, 100 to a directory.", "",
                "| decoded | files | launch (median) | zstd -d floor | launch / floor | added per MB | peak RSS | file |",
                "|---:|---:|---:|---:|---:|---:|---:|---:|"]
        previous = None
        for row in g["size"]:
            t = row["time"]["median"]
            added = "-" if previous is None else "%.2f ms" % (
                1000 * (t - previous[0]) / ((row["app_bytes"] - previous[1]) / 1e6))
            previous = (t, row["app_bytes"])
            out.append("| %s | %d | %s | %s | %.2f | %s | %.1f MiB | %s |" % (
                human_mb(row["app_bytes"]), row["files"], ms(t), ms(row["floor"]["median"]),
                t / row["floor"]["median"], added, row["peak_kib"] / 1024, human_mb(row["bytes"])))
        out += ["", "| files | decoded | launch (median) | zstd -d floor | launch / floor | added per file | peak RSS |",
                "|---:|---:|---:|---:|---:|---:|---:|"]
        previous = None
        for row in g["files"]:
            t = row["time"]["median"]
            added = "-" if previous is None else "%.0f us" % (1e6 * (t - previous[0]) / (row["files"] - previous[1]))
            previous = (t, row["files"])
            out.append("| %d | %s | %s | %s | %.2f | %s | %.1f MiB |" % (
                row["files"], human_mb(row["app_bytes"]), ms(t), ms(row["floor"]["median"]),
                t / row["floor"]["median"], added, row["peak_kib"] / 1024))
    if NOTES.exists():
        out += ["", NOTES.read_text().strip()]
    out += ["", "## Reproduce", "", "```sh", "make bench                  # about %d minutes on this machine" % max(
        1, round(results["seconds"] / 60)),
            "sh bench/profile.sh         # after make bench: perf and strace of the launches",
            "/usr/bin/python3 bench/defaults.py   # the grid of docs/DEFAULTS.md, about 8 minutes", "```", "",
            "Raw hyperfine JSON and all figures: build/bench/results/."]
    Path(md_path).write_text("\n".join(out) + "\n")
