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
    ("single_read/company", "single read, company", 1.3),
    ("single_read/user", "single read, user", 1.3),
    ("single_write/existing", "single write, existing value", 1.2),
    ("single_write/new_name", "single write, first of a new name", 1.5),
    ("list_read/1000", "list read, 1,000 values", 1.15),
    ("list_read/10000", "list read, 10,000 values", 1.15),
    ("list_write/1000", "list write, 1,000 values", None),
    ("bulk_read/10000", "bulk read, 10,000 rows", 1.2),
    ("bulk_read/100000", "bulk read, 100,000 rows", 1.2),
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
    ("bulk_read/10000", "bulk read, 10,000 rows (COPY out)", 1.2),
    ("bulk_write/existing/10000", "bulk write, 10,000 (names defined; COPY in + set-based)", 2.0),
]

TOOL = [
    ("get", "`get` of one value vs `sqlite3` running the same join", 1.5),
    ("import", "`import` of 100,000 new names vs `sqlite3 .import` + set-based merge", 1.5),
    ("export", "`export` of 100,000 rows vs `sqlite3 -csv`", 1.3),
    ("start", "starting the process: `--version` of each", None),
]

BEGIN_MARK = "<!-- bench:begin (bench/run writes this part; do not edit by hand) -->"
END_MARK = "<!-- bench:end -->"

# Each path at three sizes, a factor of 10 apart.
GROWTH = [
    ("bulk_read", "bulk read", (10000, 100000, 1000000)),
    ("bulk_write/existing", "bulk write, names defined", (10000, 100000, 1000000)),
    ("bulk_write/new", "bulk write, all new", (10000, 100000, 1000000)),
    ("list_read", "list read", (1000, 10000, 100000)),
]
# The throughput run: reads at this many clients against the libpq floor.
THROUGHPUT_CLIENTS = 16
THROUGHPUT_TARGET = 0.8

# Linear growth over a factor of 10 is a ratio of about 10. The table
# calls the library's growth linear up to LINEAR_BOUND, or up to
# GROWTH_MARGIN times the floor's own growth when the engine itself grows
# faster (B-tree depth, caches, checkpoints of a larger file).
LINEAR_BOUND = 12.0
GROWTH_MARGIN = 1.15
MEMORY_TARGET = 1.5
# The bulk write's transient memory is held against the same-statement
# floor's, which fills the same work table: at most this much more. (The
# fastest floor fills one too, with the records' texts upper-cased first.)
WRITE_MEMORY_MARGIN = 0.10
UNIT_TO_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def load_times(data, side):
    """Per path of one side: {"min": us, "median": us} (a single run gives
    both the same), or {"error": message}."""
    times = {}
    for b in data.get("benchmarks", []):
        name = re.sub(r"/real_time$", "", b.get("run_name", b["name"]))
        name = re.sub(r"/(iterations|repeats):\d+", "", name)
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
    # (engine, path, library ÷ fastest by time, target, by instructions) for the chart.
    chart = []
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
        by_instructions = None
        if instructions:
            c = instructions.get(name)
            if c and c.get("baseline") and c.get("fastest"):
                best = min(c["baseline"], c["fastest"])
                by_instructions = c["library"] / best
                counted = f" {c['library'] / c['baseline']:.2f} | {by_instructions:.2f} |"
            else:
                counted = " — | — |"
        if fastest != "—":
            chart.append(("SQLite", label, float(fastest), target, by_instructions))
        out.append(f"| {label} | {med(l)} | {med(b)} | {med(q)} | {same} | {fastest} |{counted} "
                   f"{'≤ %g' % target if target else '—'} | {met} |")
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
            chart.append(("PostgreSQL", label, r, target, None))
        out.append(f"| {label} | {med(l)} | {med(b)} | {med(q)} | {same} | {ratio} | "
                   f"≤ {target:g} | {met} |")
    out.append("")
    reads = [(pg_lib.get(n), pg_fast.get(n)) for n in ("single_read/company", "single_read/user")]
    if all(usable(l) and usable(q) for l, q in reads):
        # The library's read is two round trips (its second statement needs
        # the first's id), the fastest program's one.
        per = ", ".join(f"{fmt_time(l['median'] / 2)} against {fmt_time(q['median'])}"
                        for l, q in reads)
        out.append(f"Per round trip, a single read (company, user) takes {per} for libpq's one "
                   "round trip: the library's two statements make two.")
        out.append("")
    tp = load_results(folder, "throughput.json", not partial, errors)
    if tp.get("points"):
        rate = {(p["side"], p["op"], p["clients"]): p["ops_per_second"] for p in tp["points"]}
        clients = sorted({p["clients"] for p in tp["points"]})
        out.append(f"Many clients on one PostgreSQL server: operations per second of all client "
                   f"processes together ({tp['seconds']:.0f} s a point; each client reads, then "
                   f"writes over, company-wide values of 16 names of its own; the machine has "
                   f"{tp['cores']} cores):")
        out.append("")
        out.append("| Clients | Library reads/s | libpq reads/s | ÷ | Library writes/s | "
                   "libpq writes/s | ÷ | Library reads/s, file opened read-only | ÷ libpq |")
        out.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in clients:
            cells = []
            ro = rate.get(("library-read-only", "read", n))
            for op in ("read", "write"):
                l, q = rate.get(("library", op, n)), rate.get(("fastest", op, n))
                cells += [f"{l:,.0f}" if l else "—", f"{q:,.0f}" if q else "—",
                          f"{l / q:.2f}" if l and q else "—"]
            q = rate.get(("fastest", "read", n))
            cells += [f"{ro:,.0f}" if ro else "—", f"{ro / q:.2f}" if ro and q else "—"]
            out.append(f"| {n} | " + " | ".join(cells) + " |")
        l = rate.get(("library", "read", THROUGHPUT_CLIENTS))
        q = rate.get(("fastest", "read", THROUGHPUT_CLIENTS))
        if l and q:
            r = l / q
            out.append("")
            out.append(f"Read throughput at {THROUGHPUT_CLIENTS} clients ÷ libpq floor: {r:.2f} "
                       f"(target ≥ {THROUGHPUT_TARGET}: {'met' if r >= THROUGHPUT_TARGET else '**not met**'}).")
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
            if target:
                chart.append(("tool", f"`{name}` ÷ sqlite3", r, target, None))
            goal = f"≤ {target:g}" if target else "—"
            met = "—" if not target else ("yes" if r <= target else "**no**")
            out.append(f"| {label} | {fmt_time(t['dmtavlin'] * 1e6)} | "
                       f"{fmt_time(t['sqlite3'] * 1e6)} | {r:.2f} | "
                       f"{'yes' if t['same'] else '**no**'} | {goal} | {met} |")
        out.append("")
    out.append("Growth over two factors of 10 (median time at the larger size ÷ at the smaller; "
               "linear is about 10 a step, and the engine's own growth, the same-statement "
               "floor's, sets what the library can reach; the largest sizes run "
               "3 repetitions):")
    out.append("")
    extra = " Instructions, library (first step) | Instructions, floor (first step) |" \
        if instructions else ""
    out.append("| Path | Sizes | Library, each step | Floor, each step | Library ÷ floor, whole range "
               f"| Linear |{extra}")
    out.append("|---|---|---:|---:|---:|:---:|" + ("---:|---:|" if instructions else ""))
    for prefix, label, sizes in GROWTH:
        steps = {"library": [], "baseline": []}
        for side, times in (("library", lib), ("baseline", base)):
            for small, large in zip(sizes, sizes[1:]):
                a_, b_ = times.get(f"{prefix}/{small}"), times.get(f"{prefix}/{large}")
                steps[side].append(b_["median"] / a_["median"] if usable(a_) and usable(b_)
                                   else None)
        fmt = lambda g: f"{g:.1f}" if g is not None else "—"
        relative = linear = "—"
        if None not in steps["library"] + steps["baseline"]:
            whole = [steps[side][0] * steps[side][1] for side in ("library", "baseline")]
            relative = f"{whole[0] / whole[1]:.2f}"
            linear = "yes" if all(g <= max(LINEAR_BOUND, GROWTH_MARGIN * f)
                                  for g, f in zip(steps["library"], steps["baseline"])) else "**no**"
        counted = ""
        if instructions:
            small, large = (instructions.get(f"{prefix}/{n}") for n in sizes[:2])
            for side in ("library", "baseline"):
                counted += f" {large[side] / small[side]:.1f} |" if small and large else " — |"
        out.append(f"| {label} | {' / '.join(f'{n:,}' for n in sizes)} | "
                   f"{' / '.join(fmt(g) for g in steps['library'])} | "
                   f"{' / '.join(fmt(g) for g in steps['baseline'])} | {relative} | {linear} |"
                   f"{counted}")
    out.append("")
    for probe_name in ("memory", "memory-large"):
        lm, bm, fm = load_memories(folder, probe_name, errors)
        probe = lm or bm
        if not probe:
            continue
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
                       f"{'≤ %g' % target if target else '—'} | {met} |")
            if not m.get("peak_reset", True):
                out.append("| | (peak not reset: the figure may understate) | | | |")
            if label == "library":
                chart.append(("SQLite", f"bulk read memory, {probe['rows']:,} (× own size)",
                              m["ratio"], target, None))
        out.append("")
    lw, bw, fw = load_memories(folder, "memory-write", errors)
    probe = lw or bw
    if probe:
        out.append(f"Peak memory of a bulk write of {probe['rows']:,} records over names already "
                   f"defined (growth of the peak resident size during the write; the records, "
                   f"{probe['records_own_bytes'] / 2**20:.1f} MiB, are made before it), against "
                   f"the same-statement floor's, which fills the same work table:")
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
                    chart.append(("SQLite", "bulk write memory ÷ same-statement floor", r,
                                  target, None))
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
    with open(os.path.join(folder, "chart.json"), "w") as f:
        json.dump({"ratios": [{"engine": e, "path": p, "ratio": r, "target": t,
                               "instructions": i} for e, p, r, t, i in chart],
                   "throughput": tp.get("points", []) if tp else [],
                   "cores": tp.get("cores") if tp else None}, f, indent=1)
    if errors:
        out.append("")
        out.append("Failures:")
        out.extend(f"- {e}" for e in errors)
    print("\n".join(out))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
