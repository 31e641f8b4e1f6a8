#!/usr/bin/env python3
"""Prints the benchmark tables from the results that bench/run collected.

Reads RESULTS/bench.json (Google Benchmark output, every SQLite path as
"library/<path>", "baseline/<path>" (the library's statements straight on
SQLite) and "fastest/<path>" (the fastest SQLite program); with
repetitions, their "min" and "median" aggregates), RESULTS/pg.json (the
PostgreSQL paths, "library/...", "baseline/..." (the library's statements
straight on libpq) and "fastest/..."), RESULTS/tool.json (the tool against
the sqlite3 command line), RESULTS/SIDE-memory.json and
RESULTS/SIDE-memory-write.json (the peak-memory probes of the bulk read and
write), and prints Markdown: each path with the medians of every side, both
ratios and the target (on the ratio to the fastest floor); the growth from
10,000 to 100,000 records; the peak memory of a bulk read and of a bulk
write; and the machine, the engines' versions and the date. With
RESULTS/instructions.json (bench/count-instructions) it adds the ratios of
instructions per call. Exits 1 when a benchmark or a probe failed, or
(without --partial, which a filtered run passes) did not run.

  report.py [--partial] RESULTS
  report.py --report docs/performance.md TABLE.md   puts TABLE.md between the report's marks
"""

import datetime
import json
import os
import re
import subprocess
import sys

# (benchmark name, what the table calls it, target ratio to the fastest floor or None)
PATHS = [
    ("single_read/company", "single read, company", 1.5),
    ("single_read/user", "single read, user", 1.5),
    ("single_write/existing", "single write, existing value", 1.5),
    ("single_write/new_name", "single write, first of a new name", 1.5),
    ("list_read/1000", "list read, 1,000 values", 1.2),
    ("list_read/10000", "list read, 10,000 values", 1.2),
    ("list_write/1000", "list write, 1,000 values", None),
    ("bulk_read/10000", "bulk read, 10,000 rows", 1.3),
    ("bulk_read/100000", "bulk read, 100,000 rows", 1.3),
    ("bulk_write/existing/10000", "bulk write, 10,000 (names defined)", 1.5),
    ("bulk_write/existing/100000", "bulk write, 100,000 (names defined)", 1.5),
    ("bulk_write/new/10000", "bulk write, 10,000 (all new)", 1.5),
    ("bulk_write/new/100000", "bulk write, 100,000 (all new)", 1.5),
    ("purge/10000", "purge of a user with 10,000 values", None),
]

PG_PATHS = [
    ("single_read/company", "single read, company", 2.0),
    ("single_read/user", "single read, user", 2.0),
    ("single_write/existing", "single write, existing value", 2.0),
    ("bulk_read/10000", "bulk read, 10,000 rows (COPY out)", 1.3),
    ("bulk_write/existing/10000", "bulk write, 10,000 (names defined; COPY in + set-based)", 2.0),
]

TOOL = [
    ("get", "`get` of one value vs `sqlite3` running the same join", 2.0),
    ("import", "`import` of 100,000 new names vs `sqlite3 .import` + set-based merge", 1.5),
    ("export", "`export` of 100,000 rows vs `sqlite3 -csv`", 1.5),
    ("start", "starting the process: `--version` of each", None),
]

BEGIN_MARK = "<!-- bench:begin (bench/run writes this part; do not edit by hand) -->"
END_MARK = "<!-- bench:end -->"

GROWTH = [
    ("bulk_read", "bulk read"),
    ("bulk_write/existing", "bulk write, names defined"),
    ("bulk_write/new", "bulk write, all new"),
]

# Linear growth from 10,000 to 100,000 is a ratio of about 10. The table
# calls the library's growth linear up to LINEAR_BOUND, or up to
# GROWTH_MARGIN times the floor's own growth when the engine itself grows
# faster (B-tree depth, caches, checkpoints of a larger file).
LINEAR_BOUND = 12.0
GROWTH_MARGIN = 1.15
MEMORY_TARGET = 1.5
# The bulk write's transient memory is held against the same-statement
# floor's, which fills the same work table: at most this much more. (The
# fastest floor writes row by row on SQLite and holds no work table.)
WRITE_MEMORY_MARGIN = 0.10
UNIT_TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def load_times(data, side):
    """Per path of one side: {"min": us, "median": us} (a single run gives
    both the same), or {"error": message}."""
    times = {}
    for b in data.get("benchmarks", []):
        name = re.sub(r"/real_time$", "", b.get("run_name", b["name"]))
        if not name.startswith(side + "/"):
            continue
        name = name[len(side) + 1:]
        entry = times.setdefault(name, {})
        if b.get("error_occurred"):
            entry["error"] = b.get("error_message", "unknown error")
            continue
        aggregate = b.get("aggregate_name")
        if aggregate not in (None, "median", "min"):
            continue
        us = b["real_time"] * UNIT_TO_US[b.get("time_unit", "ns")]
        if aggregate is None:
            entry.setdefault("min", us)
            entry.setdefault("median", us)
        else:
            entry[aggregate] = us
    return times


def usable(entry):
    return entry is not None and "error" not in entry and "median" in entry


def load_results(folder, name, required, errors):
    """One results file of the run; empty when it is missing, which is an
    error when the run was to make it."""
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        if required:
            errors.append(f"{name} is missing")
        return {}
    with open(path) as f:
        return json.load(f)


def load_memory(path, errors):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        errors.append(f"{os.path.basename(path)} is missing or empty")
        return None
    with open(path) as f:
        return json.loads(f.readline())


def load_memories(folder, probe, errors):
    """The library's, the same-statement floor's and the fastest floor's
    results of one memory probe (SIDE-PROBE.json)."""
    return tuple(load_memory(os.path.join(folder, f"{side}-{probe}.json"), errors)
                 for side in ("library", "baseline", "fastest"))


def fmt_time(us):
    if us < 1000:
        return f"{us:.1f} µs"
    if us < 1e6:
        return f"{us / 1000:.2f} ms"
    return f"{us / 1e6:.2f} s"


def cell(entry):
    if entry is None:
        return "not run"
    return fmt_time(entry["median"]) if usable(entry) else "error"


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cores = os.cpu_count()
    try:
        cores = int(subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip())
    except (OSError, ValueError):
        pass
    return cpu, cores


def rewrite_report(report, table):
    """Puts the table between the report's marks; fails when they are missing."""
    with open(report) as f:
        text = f.read()
    with open(table) as f:
        body = f.read().rstrip("\n")
    start, end = text.find(BEGIN_MARK), text.find(END_MARK)
    if start < 0 or end < start:
        print(f"{report}: the bench:begin and bench:end marks are missing", file=sys.stderr)
        return 1
    text = text[:start + len(BEGIN_MARK)] + "\n\n" + body + "\n\n" + text[end:]
    with open(report, "w") as f:
        f.write(text)
    return 0


def main():
    args = sys.argv[1:]
    if args[:1] == ["--report"]:
        if len(args) != 3:
            print("usage: report.py --report docs/performance.md TABLE.md", file=sys.stderr)
            return 2
        return rewrite_report(args[1], args[2])
    # --partial: the run was filtered, so paths that did not run are no failure.
    partial = "--partial" in args
    args = [a for a in args if a != "--partial"]
    if len(args) != 1:
        print("usage: report.py [--partial] RESULTS_FOLDER", file=sys.stderr)
        return 2
    folder = args[0]
    errors = []
    data = load_results(folder, "bench.json", True, errors)
    lib = load_times(data, "library")
    base = load_times(data, "baseline")
    fast = load_times(data, "fastest")
    pg_data = load_results(folder, "pg.json", not partial, errors)
    pg_lib = load_times(pg_data, "library")
    pg_base = load_times(pg_data, "baseline")
    pg_fast = load_times(pg_data, "fastest")
    instructions = {}
    counts = os.path.join(folder, "instructions.json")
    if os.path.exists(counts):
        try:
            with open(counts) as f:
                instructions = json.load(f)
        except ValueError as e:
            errors.append(f"instructions.json is not valid JSON: {e}")
    sqlite_version = data.get("context", {}).get("sqlite_version", "unknown")
    pg_version = pg_data.get("context", {}).get("postgresql_version", "unknown")

    def med(entry):
        return fmt_time(entry["median"]) if usable(entry) else cell(entry)

    def note(side, name, entry):
        if entry is None:
            if not partial:
                errors.append(f"{side} {name}: not run")
        elif "error" in entry:
            errors.append(f"{side} {name}: {entry['error']}")

    out = []
    out.append("SQLite (medians of the repetitions; ratios are library ÷ floor; \"÷ fastest\" "
               "divides by the quicker of the two floors, since the fastest floor's one write "
               "program is not the quicker one for every path):")
    out.append("")
    extra = " Instructions ÷ same | Instructions ÷ fastest |" if instructions else ""
    out.append("| Path | Library | Same-statement floor | Fastest floor | ÷ same | ÷ fastest |"
               f"{extra} Target (÷ fastest) | Met |")
    out.append("|---|---:|---:|---:|---:|---:|" + ("---:|---:|" if instructions else "") +
               "---:|:---:|")
    for name, label, target in PATHS:
        l, b, q = lib.get(name), base.get(name), fast.get(name)
        for side, entry in (("library", l), ("baseline", b), ("fastest", q)):
            note(side, name, entry)
        same = fastest = met = "—"
        if usable(l) and usable(b):
            same = f"{l['median'] / b['median']:.2f}"
        if usable(l) and usable(q):
            # A floor is the quicker of the two: one program has to serve
            # both a first write and a write over a value, and either may win.
            floor = min(q["median"], b["median"]) if usable(b) else q["median"]
            r = l["median"] / floor
            fastest = f"{r:.2f}"
            if target is not None:
                met = "yes" if r <= target else "**no**"
        counted = ""
        if instructions:
            c = instructions.get(name)
            if c and c.get("baseline") and c.get("fastest"):
                best = min(c["baseline"], c["fastest"])
                counted = f" {c['library'] / c['baseline']:.2f} | {c['library'] / best:.2f} |"
            else:
                counted = " — | — |"
        out.append(f"| {label} | {med(l)} | {med(b)} | {med(q)} | {same} | {fastest} |{counted} "
                   f"{'≤ %.1f' % target if target else '—'} | {met} |")
    out.append("")
    out.append(f"PostgreSQL {pg_version} (a throwaway server on a Unix socket, fsync off; medians; "
               "the same-statement floor sends the library's statements, pipelined, in one "
               "transaction per call; \"÷ fastest\" divides by the quicker floor):")
    out.append("")
    out.append("| Path | Library | Same-statement floor | Fastest libpq program | ÷ same | ÷ fastest "
               "| Target (÷ fastest) | Met |")
    out.append("|---|---:|---:|---:|---:|---:|---:|:---:|")
    for name, label, target in PG_PATHS:
        l, b, q = pg_lib.get(name), pg_base.get(name), pg_fast.get(name)
        note("PostgreSQL library", name, l)
        note("PostgreSQL baseline", name, b)
        note("PostgreSQL fastest", name, q)
        same = ratio = met = "—"
        if usable(l) and usable(b):
            same = f"{l['median'] / b['median']:.2f}"
        if usable(l) and usable(q):
            floor = min(q["median"], b["median"]) if usable(b) else q["median"]
            r = l["median"] / floor
            ratio = f"{r:.2f}"
            met = "yes" if r <= target else "**no**"
        out.append(f"| {label} | {med(l)} | {med(b)} | {med(q)} | {same} | {ratio} | "
                   f"≤ {target:.1f} | {met} |")
    out.append("")
    tool = load_results(folder, "tool.json", not partial, errors)
    if tool:
        out.append("The tool, whole processes (Release build, medians):")
        out.append("")
        out.append("| Comparison | dmtavlin | sqlite3 | Ratio | Same result | Target | Met |")
        out.append("|---|---:|---:|---:|:---:|---:|:---:|")
        for name, label, target in TOOL:
            t = tool.get(name)
            if not t:
                out.append(f"| {label} | not run | | | | {target or '—'} | — |")
                continue
            r = t["dmtavlin"] / t["sqlite3"]
            goal = f"≤ {target:.1f}" if target else "—"
            met = "—" if not target else ("yes" if r <= target else "**no**")
            out.append(f"| {label} | {fmt_time(t['dmtavlin'] * 1e6)} | "
                       f"{fmt_time(t['sqlite3'] * 1e6)} | {r:.2f} | "
                       f"{'yes' if t['same'] else '**no**'} | {goal} | {met} |")
        out.append("")
    out.append("Growth from 10,000 to 100,000 records (median time at 100,000 / at 10,000; "
               "linear is about 10, and the engine's own growth, the floor's, sets what the "
               "library can reach):")
    out.append("")
    extra = " Instructions, library | Instructions, floor |" if instructions else ""
    out.append(f"| Path | Library | Same-statement floor | Library ÷ floor | Linear |{extra}")
    out.append("|---|---:|---:|---:|:---:|" + ("---:|---:|" if instructions else ""))
    for prefix, label in GROWTH:
        growth = []
        for times in (lib, base):
            small, large = times.get(prefix + "/10000"), times.get(prefix + "/100000")
            growth.append(large["median"] / small["median"]
                          if usable(small) and usable(large) else None)
        cells = [f"{g:.1f}" if g is not None else "—" for g in growth]
        relative = linear = "—"
        if None not in growth:
            relative = f"{growth[0] / growth[1]:.2f}"
            linear = "yes" if growth[0] <= max(LINEAR_BOUND, GROWTH_MARGIN * growth[1]) else "**no**"
        counted = ""
        if instructions:
            small, large = instructions.get(prefix + "/10000"), instructions.get(prefix + "/100000")
            for side in ("library", "baseline"):
                counted += f" {large[side] / small[side]:.1f} |" if small and large else " — |"
        out.append(f"| {label} | {cells[0]} | {cells[1]} | {relative} | {linear} |{counted}")
    out.append("")
    lm, bm, fm = load_memories(folder, "memory", errors)
    probe = lm or bm
    if probe:
        own = probe["records_own_bytes"]
        out.append(f"Peak memory of a bulk read of {probe['rows']:,} rows (growth of the peak "
                   f"resident size during the read), against the records' own size "
                   f"({probe['rows']:,} × {probe['record_own_bytes']} bytes, the record and "
                   f"its shared_ptr control block: {own / 2**20:.1f} MiB):")
        out.append("")
        out.append("| Side | Peak growth | × records' own size | Target | Met |")
        out.append("|---|---:|---:|---:|:---:|")
        for label, m, target in (("library", lm, MEMORY_TARGET),
                                 ("same-statement floor", bm, None), ("fastest floor", fm, None)):
            if not m:
                out.append(f"| {label} | not measured | — | — | — |")
                continue
            met = "—" if target is None else ("yes" if m["ratio"] <= target else "**no**")
            out.append(f"| {label} | {m['grown_bytes'] / 2**20:.1f} MiB | {m['ratio']:.2f} | "
                       f"{'≤ %.1f' % target if target else '—'} | {met} |")
            if not m.get("peak_reset", True):
                out.append("| | (peak not reset: the figure may understate) | | | |")
        out.append("")
    lw, bw, fw = load_memories(folder, "memory-write", errors)
    probe = lw or bw
    if probe:
        out.append(f"Peak memory of a bulk write of {probe['rows']:,} records over names already "
                   f"defined (growth of the peak resident size during the write; the records, "
                   f"{probe['records_own_bytes'] / 2**20:.1f} MiB, are made before it), against "
                   f"the same-statement floor's, which fills the same work table (the fastest "
                   f"floor writes row by row and holds none):")
        out.append("")
        out.append("| Side | Peak growth | × records' own size | ÷ same-statement floor | Target | "
                   "Met |")
        out.append("|---|---:|---:|---:|---:|:---:|")
        limit = 1 + WRITE_MEMORY_MARGIN
        for label, m, target in (("library", lw, limit), ("same-statement floor", bw, None),
                                 ("fastest floor", fw, None)):
            if not m:
                out.append(f"| {label} | not measured | — | — | — | — |")
                continue
            relative = met = "—"
            if bw and bw["grown_bytes"] > 0:
                r = m["grown_bytes"] / bw["grown_bytes"]
                relative = f"{r:.2f}"
                if target is not None:
                    met = "yes" if r <= target else "**no**"
            goal = f"≤ {target:.2f} (the floor's + {WRITE_MEMORY_MARGIN:.0%})" if target else "—"
            out.append(f"| {label} | {m['grown_bytes'] / 2**20:.1f} MiB | {m['ratio']:.2f} | "
                       f"{relative} | {goal} | {met} |")
            if not m.get("peak_reset", True):
                out.append("| | (peak not reset: the figure may understate) | | | | |")

    cpu, cores = machine()
    out.append("")
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out.append(f"Machine: {cpu}, nproc {cores}; SQLite {sqlite_version}, PostgreSQL {pg_version}; "
               f"measured {when} by `bench/run`. Times are wall-clock time per call, the median "
               f"of the repetitions (each the mean over one repetition's calls); Met compares "
               f"the ratio of the medians with the target.")
    if instructions:
        out.append("")
        out.append("The instructions ratios count the instructions of one call under callgrind "
                   "(library ÷ floor): unlike the times, they do not move with the machine's "
                   "load; a memset counts one instruction per byte there, so a zeroed buffer "
                   "weighs more in them than in the time.")
    if errors:
        out.append("")
        out.append("Failures:")
        out.extend(f"- {e}" for e in errors)
    print("\n".join(out))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
