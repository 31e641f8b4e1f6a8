#!/usr/bin/env python3
"""Prints the benchmark table from the results that bench/run collected.

Reads RESULTS/bench.json (Google Benchmark output, every path once as
"library/<path>" and once as "baseline/<path>"; with repetitions, their
"min" and "median" aggregates) and
RESULTS/{library,baseline}-memory.json (the peak-memory probe) and prints
Markdown: each path with the library's best time, the SQLite floor's best
time, their ratio (and the ratio of the medians) and the target; the growth from 10,000 to 100,000 records; the peak
memory of a bulk read against the records' own size; and the machine.
With RESULTS/instructions.json (bench/count-instructions) it adds the ratio
of instructions per call. Exits 1 when a benchmark or a probe failed, or (without --partial, which a
filtered run passes) did not run.
"""

import json
import os
import re
import subprocess
import sys

# (benchmark name, what the table calls it, target ratio or None)
PATHS = [
    ("single_read/company", "single read, company", 1.5),
    ("single_read/user", "single read, user", 1.5),
    ("single_write/existing", "single write, existing value", 1.5),
    ("single_write/new_name", "single write, first of a new name", 1.5),
    ("list_read/1000", "list read, 1,000 values", 1.3),
    ("list_read/10000", "list read, 10,000 values", 1.3),
    ("list_write/1000", "list write, 1,000 values", None),
    ("bulk_read/10000", "bulk read, 10,000 rows", 1.3),
    ("bulk_read/100000", "bulk read, 100,000 rows", 1.3),
    ("bulk_write/existing/10000", "bulk write, 10,000 (names defined)", 1.5),
    ("bulk_write/existing/100000", "bulk write, 100,000 (names defined)", 1.5),
    ("bulk_write/new/10000", "bulk write, 10,000 (all new)", 1.5),
    ("bulk_write/new/100000", "bulk write, 100,000 (all new)", 1.5),
    ("purge/10000", "purge of a user with 10,000 values", None),
]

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
    return entry is not None and "error" not in entry and "min" in entry


def load_memory(path, errors):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        errors.append(f"{os.path.basename(path)} is missing or empty")
        return None
    with open(path) as f:
        return json.loads(f.readline())


def fmt_time(us):
    if us < 1000:
        return f"{us:.1f} µs"
    if us < 1e6:
        return f"{us / 1000:.2f} ms"
    return f"{us / 1e6:.2f} s"


def cell(entry):
    if entry is None:
        return "not run"
    return fmt_time(entry["min"]) if usable(entry) else "error"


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


def main():
    args = sys.argv[1:]
    # --partial: the run was filtered, so paths that did not run are no failure.
    partial = "--partial" in args
    args = [a for a in args if a != "--partial"]
    if len(args) != 1:
        print("usage: report.py [--partial] RESULTS_FOLDER", file=sys.stderr)
        return 2
    folder = args[0]
    errors = []
    data = {}
    results = os.path.join(folder, "bench.json")
    if os.path.exists(results):
        with open(results) as f:
            data = json.load(f)
    else:
        errors.append("bench.json is missing")
    lib = load_times(data, "library")
    base = load_times(data, "baseline")
    instructions = {}
    counts = os.path.join(folder, "instructions.json")
    if os.path.exists(counts):
        try:
            with open(counts) as f:
                instructions = json.load(f)
        except ValueError as e:
            errors.append(f"instructions.json is not valid JSON: {e}")
    sqlite_version = data.get("context", {}).get("sqlite_version", "unknown")

    out = []
    extra = " Instructions ratio |" if instructions else ""
    out.append(f"| Path | Library | SQLite floor | Ratio | Ratio of medians |{extra} Target | Met |")
    out.append("|---|---:|---:|---:|---:|" + ("---:|" if instructions else "") + "---:|:---:|")
    for name, label, target in PATHS:
        l, b = lib.get(name), base.get(name)
        for side, entry in (("library", l), ("baseline", b)):
            if entry is None:
                if not partial:
                    errors.append(f"{side} {name}: not run")
            elif "error" in entry:
                errors.append(f"{side} {name}: {entry['error']}")
        ratio = median_ratio = met = "—"
        if usable(l) and usable(b):
            r = l["min"] / b["min"]
            ratio = f"{r:.2f}"
            median_ratio = f"{l['median'] / b['median']:.2f}"
            if target is not None:
                met = "yes" if r <= target else "**no**"
        counted = ""
        if instructions:
            c = instructions.get(name)
            counted = f" {c['library'] / c['baseline']:.2f} |" if c else " — |"
        out.append(f"| {label} | {cell(l)} | {cell(b)} | {ratio} | {median_ratio} |{counted} "
                   f"{'≤ %.1f' % target if target else '—'} | {met} |")
    out.append("")
    out.append("Growth from 10,000 to 100,000 records (time at 100,000 / time at 10,000; "
               "linear is about 10, and the engine's own growth, the floor's, sets what the "
               "library can reach):")
    out.append("")
    extra = " Instructions, library | Instructions, floor |" if instructions else ""
    out.append(f"| Path | Library | SQLite floor | Library ÷ floor | Linear |{extra}")
    out.append("|---|---:|---:|---:|:---:|" + ("---:|---:|" if instructions else ""))
    for prefix, label in GROWTH:
        growth = []
        for times in (lib, base):
            small, large = times.get(prefix + "/10000"), times.get(prefix + "/100000")
            growth.append(large["min"] / small["min"] if usable(small) and usable(large) else None)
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
    lm = load_memory(os.path.join(folder, "library-memory.json"), errors)
    bm = load_memory(os.path.join(folder, "baseline-memory.json"), errors)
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
        for label, m, target in (("library", lm, MEMORY_TARGET), ("SQLite floor", bm, None)):
            if not m:
                out.append(f"| {label} | not measured | — | — | — |")
                continue
            met = "—" if target is None else ("yes" if m["ratio"] <= target else "**no**")
            out.append(f"| {label} | {m['grown_bytes'] / 2**20:.1f} MiB | {m['ratio']:.2f} | "
                       f"{'≤ %.1f' % target if target else '—'} | {met} |")
            if not m.get("peak_reset", True):
                out.append("| | (peak not reset: the figure may understate) | | | |")

    cpu, cores = machine()
    out.append("")
    out.append(f"Machine: {cpu}, nproc {cores}; SQLite {sqlite_version}. Times are wall-clock "
               f"time per call, the best of the repetitions (the mean over one repetition's "
               f"calls; other load on the machine only ever adds time); the ratio of the "
               f"medians is shown beside it. Met compares the best times with the target.")
    if instructions:
        out.append("")
        out.append("The instructions ratio counts the instructions of one call under callgrind "
                   "(library ÷ floor); a memset counts one instruction per byte there, so a "
                   "zeroed buffer weighs more in it than in the time.")
    if errors:
        out.append("")
        out.append("Failures:")
        out.extend(f"- {e}" for e in errors)
    print("\n".join(out))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
