#!/usr/bin/env python3
"""The tool's whole-process comparisons: `dmtavlin` against the `sqlite3`
command line doing the same job on copies of the same company file.

  tool_bench.py DMTAVLIN RESULTS_FOLDER [RUNS]

- get: `dmtavlin get NAME` against `sqlite3 FILE "SELECT ... JOIN ..."`, one
  process each, RUNS times in turn; both must print the same value.
- import: `dmtavlin import` of a CSV of 100,000 new names against
  `sqlite3 .import` of the same file into a work table plus a set-based merge
  (definitions, values and record ids from the sequence, in one transaction);
  both must leave the same names and values, every value row with a record id.
- export: `dmtavlin export` of 100,000 rows against `sqlite3 -csv` of the
  same join; both files must be byte for byte the same.
- start: `dmtavlin --version` against `sqlite3 --version`, what starting
  each process costs (no target).

Writes RESULTS_FOLDER/tool.json: per comparison the median seconds of each
side, the runs, and the check. Exits 1 when a run or a check fails.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROWS = 100_000

MERGE = """
.bail on
CREATE TEMP TABLE work (preference_id TEXT, preference_name TEXT, preference_value TEXT);
.import --csv --skip 1 {csv} work
BEGIN IMMEDIATE;
CREATE TEMP TABLE ids AS SELECT next_value AS base FROM dm_abm_sequence WHERE sequence_name = 'abm_id';
UPDATE dm_abm_sequence SET next_value = next_value + 2 * (SELECT count(*) FROM temp.work)
  WHERE sequence_name = 'abm_id';
UPDATE cf_pref_attribute SET preference_name = upper(w.preference_name) FROM temp.work AS w
  WHERE w.preference_id <> '' AND cf_pref_attribute.preference_id = CAST(w.preference_id AS INTEGER)
  AND cf_pref_attribute.preference_name IS NOT upper(w.preference_name);
INSERT INTO cf_pref_attribute (abm_id, preference_name, company_id)
  SELECT printf('%016d', (SELECT base FROM temp.ids) + 2 * (w.rowid - 1)), upper(w.preference_name), 0
  FROM temp.work AS w WHERE NOT EXISTS (SELECT 1 FROM cf_pref_attribute AS a
    WHERE w.preference_id <> '' AND a.preference_id = CAST(w.preference_id AS INTEGER))
  ORDER BY w.rowid;
UPDATE cf_pref_attribute_value SET preference_value = s.value FROM (SELECT a.preference_id AS id,
    nullif(w.preference_value, '') AS value FROM temp.work AS w JOIN cf_pref_attribute AS a
    ON upper(a.preference_name) = upper(w.preference_name)) AS s
  WHERE cf_pref_attribute_value.preference_id = s.id;
INSERT INTO cf_pref_attribute_value (preference_id, abm_id, preference_value, company_id)
  SELECT a.preference_id, printf('%016d', (SELECT base FROM temp.ids) + 2 * (w.rowid - 1) + 1),
    nullif(w.preference_value, ''), 0
  FROM temp.work AS w JOIN cf_pref_attribute AS a ON upper(a.preference_name) = upper(w.preference_name)
  WHERE NOT EXISTS (SELECT 1 FROM cf_pref_attribute_value AS v WHERE v.preference_id = a.preference_id)
  ORDER BY w.rowid;
COMMIT;
"""

EXPORT = ("SELECT a.preference_id AS preference_id, a.preference_name AS preference_name, "
          "v.preference_value AS preference_value FROM cf_pref_attribute AS a JOIN "
          "cf_pref_attribute_value AS v ON a.preference_id = v.preference_id")

STATE = ("SELECT a.preference_name, v.user_name, v.preference_value, v.abm_id IS NOT NULL "
         "FROM cf_pref_attribute AS a JOIN cf_pref_attribute_value AS v "
         "ON a.preference_id = v.preference_id ORDER BY a.preference_name, v.user_name")


def run(args, **kw):
    start = time.perf_counter()
    done = subprocess.run(args, capture_output=True, **kw)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({done.returncode}): "
                           f"{done.stderr.decode(errors='replace').strip()}")
    return seconds, done.stdout


def state(db):
    return run(["sqlite3", db, STATE])[1]


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    tool, out = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) == 4 else 21
    results = {}
    failures = []
    with tempfile.TemporaryDirectory(prefix="dmtavlin-tool-bench-") as work:
        env = dict(os.environ, DMTAVLIN_USER="bench", NO_COLOR="1")
        empty = os.path.join(work, "empty.db")
        run([tool, "--db", empty, "init"], env=env)
        csv = os.path.join(work, "new.csv")
        with open(csv, "w", newline="") as f:
            f.write("preference_id,preference_name,preference_value\r\n")
            for i in range(ROWS):
                f.write(f",BENCH.TOOL.{i:06d},\"value {i}, for the benchmark\"\r\n")
        full = os.path.join(work, "full.db")
        shutil.copy(empty, full)
        run([tool, "--db", full, "import", csv], env=env)

        # get: one value of the full file.
        name = "BENCH.TOOL.050000"
        query = (f"SELECT v.preference_value FROM cf_pref_attribute AS a CROSS JOIN "
                 f"cf_pref_attribute_value AS v ON v.preference_id = a.preference_id WHERE "
                 f"a.preference_name = '{name}' AND v.user_name IS NULL")
        times = {"dmtavlin": [], "sqlite3": []}
        outputs = {}
        for _ in range(runs):
            for side, args in (("dmtavlin", [tool, "--db", full, "get", name]),
                               ("sqlite3", ["sqlite3", full, query])):
                seconds, printed = run(args, env=env)
                times[side].append(seconds)
                outputs[side] = printed
        check = outputs["dmtavlin"] == outputs["sqlite3"]
        if not check:
            failures.append(f"get: {outputs['dmtavlin']!r} against {outputs['sqlite3']!r}")
        results["get"] = {side: statistics.median(t) for side, t in times.items()}
        results["get"].update(runs=runs, same=check)

        # What starting each program costs by itself (no target: the reason
        # behind the get's figure).
        times = {"dmtavlin": [], "sqlite3": []}
        for _ in range(runs):
            for side, args in (("dmtavlin", [tool, "--version"]), ("sqlite3", ["sqlite3", "--version"])):
                times[side].append(run(args, env=env)[0])
        results["start"] = {side: statistics.median(t) for side, t in times.items()}
        results["start"].update(runs=runs, same=True)

        # import: 100,000 new names into a copy of the empty file.
        times = {"dmtavlin": [], "sqlite3": []}
        import_runs = max(3, runs // 4)
        states = {}
        for k in range(import_runs):
            for side in ("dmtavlin", "sqlite3"):
                db = os.path.join(work, f"import-{side}-{k}.db")
                shutil.copy(empty, db)
                if side == "dmtavlin":
                    seconds, _ = run([tool, "--db", db, "import", csv], env=env)
                else:
                    seconds, _ = run(["sqlite3", db], input=MERGE.format(csv=csv).encode())
                times[side].append(seconds)
                if k == 0:
                    states[side] = state(db)
                os.remove(db)
        check = states["dmtavlin"] == states["sqlite3"] and states["dmtavlin"].count(b"\n") == ROWS
        if not check:
            failures.append("import: the two files hold different names or values")
        results["import"] = {side: statistics.median(t) for side, t in times.items()}
        results["import"].update(runs=import_runs, rows=ROWS, same=check)

        # export: every row of the full file as CSV.
        times = {"dmtavlin": [], "sqlite3": []}
        files = {}
        for k in range(max(5, runs // 2)):
            for side in ("dmtavlin", "sqlite3"):
                target = os.path.join(work, f"export-{side}.csv")
                if side == "dmtavlin":
                    seconds, _ = run([tool, "--db", full, "export", "--output", target], env=env)
                else:
                    with open(target, "wb") as f:
                        start = time.perf_counter()
                        done = subprocess.run(["sqlite3", "-csv", "-header", "-newline", "\r\n", full, EXPORT],
                                              stdout=f, stderr=subprocess.PIPE)
                        seconds = time.perf_counter() - start
                    if done.returncode != 0:
                        raise RuntimeError(f"sqlite3 export failed: {done.stderr!r}")
                times[side].append(seconds)
                with open(target, "rb") as f:
                    files[side] = f.read()
        check = files["dmtavlin"] == files["sqlite3"]
        if not check:
            failures.append("export: the two files differ")
        results["export"] = {side: statistics.median(t) for side, t in times.items()}
        results["export"].update(runs=max(5, runs // 2), rows=ROWS, same=check)
        results["sqlite3_version"] = run(["sqlite3", "--version"])[1].decode().split()[0]
    with open(os.path.join(out, "tool.json"), "w") as f:
        json.dump(results, f, indent=1)
    for failure in failures:
        print(f"tool_bench: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print(f"tool_bench: {e}", file=sys.stderr)
        sys.exit(1)
