#!/usr/bin/env python3
"""Sums up the callgrind files of one path that bench/profile made.

  callgrind_summary.py PATH CALLS LIBRARY.callgrind BASELINE.callgrind [TOP]

Prints instructions per call of both sides and their ratio; then, per
component (our sources by folder, SQLite, malloc, the rest of libc and
libstdc++), the self instructions per call of each side; then the library
side's heaviest functions by self instructions, with their share of the call.
"""

import re
import subprocess
import sys

LINE = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*?)(?: \[(.*)\])?$")


def annotate(path, inclusive=False):
    """(total, [(instructions, file, function, object)]): self instructions,
    or with `inclusive` those of the function and everything it calls."""
    args = ["callgrind_annotate", "--threshold=100", "--auto=no"]
    if inclusive:
        args.append("--inclusive=yes")
    text = subprocess.run(args + [path], capture_output=True, text=True, check=True).stdout
    total = 0
    rows = []
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        count = int(m.group(1).replace(",", ""))
        where, obj = m.group(2), m.group(3) or ""
        if where == "PROGRAM TOTALS":
            total = count
            continue
        file, _, function = where.partition(":")
        rows.append((count, file, function, obj))
    return total, rows


def component(file, obj):
    f = file.replace("/work/main/", "")
    for prefix, name in (("src/", "library (src/)"), ("host/sqlclient/", "SQL client (host/sqlclient)"),
                         ("host/utility/", "utility (host/utility)"), ("host/dbmgr/", "database manager (host/dbmgr)"),
                         ("host/dbcore/", "database core (host/dbcore)"), ("bench/", "bench harness"),
                         ("include/", "library (include/)")):
        if f.startswith(prefix):
            return name
    if "libsqlite3" in obj:
        return "SQLite"
    if "malloc" in file:
        return "malloc/free"
    if "libstdc++" in obj or "/c++/" in file:
        return "libstdc++"
    if "libc.so" in obj or file.startswith("./"):
        return "libc (other)"
    if "libboost" in obj or "boost" in file:
        return "boost"
    # Inlined code shows the file it came from; an unknown file with our
    # object is still ours.
    for lib, name in (("libDMTavlin", "library (src/)"), ("libdmhost_sqlclient", "SQL client (host/sqlclient)"),
                      ("libdmhost_util", "utility (host/utility)"), ("libdmhost_dbcore", "database core (host/dbcore)"),
                      ("libdmhost_dbmgr", "database manager (host/dbmgr)")):
        if lib in obj:
            return name
    return "other"


def short(function):
    function = function.replace("(anonymous namespace)", "{anon}")
    function = re.sub(r"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                      "std::string", function)
    function = re.sub(r"Util::TString<char, Util::TStringAllocator<char> >", "TString", function)
    function = re.sub(r"std::allocator<[^<>]*(<[^<>]*>)?[^<>]*>", "", function)
    function = re.sub(r"\(.*\)( const)?$", "()", function)
    return function if len(function) < 110 else function[:107] + "..."


def main():
    if len(sys.argv) not in (5, 6):
        print(__doc__, file=sys.stderr)
        return 2
    path, calls = sys.argv[1], int(sys.argv[2])
    top = int(sys.argv[5]) if len(sys.argv) == 6 else 20
    lib_total, lib_rows = annotate(sys.argv[3])
    base_total, base_rows = annotate(sys.argv[4])
    print(f"{path}: library {lib_total / calls:,.0f} instructions per call, "
          f"SQLite floor {base_total / calls:,.0f}, ratio {lib_total / base_total:.2f}")

    def by_component(rows):
        sums = {}
        for count, file, _function, obj in rows:
            key = component(file, obj)
            sums[key] = sums.get(key, 0) + count
        return sums

    lib_c, base_c = by_component(lib_rows), by_component(base_rows)
    print()
    print(f"{'self instructions per call':40} {'library':>12} {'floor':>12}  share of the library's call")
    for key in sorted(set(lib_c) | set(base_c), key=lambda k: -lib_c.get(k, 0)):
        l, b = lib_c.get(key, 0), base_c.get(key, 0)
        print(f"{key:40} {l / calls:12,.0f} {b / calls:12,.0f}  {100.0 * l / lib_total:5.1f}%")

    print()
    print(f"library, heaviest functions by self instructions (top {top}):")
    merged = {}
    for count, file, function, obj in lib_rows:
        key = (file.replace("/work/main/", ""), short(function))
        merged[key] = merged.get(key, 0) + count
    for (file, function), count in sorted(merged.items(), key=lambda kv: -kv[1])[:top]:
        print(f"  {100.0 * count / lib_total:5.1f}%  {count / calls:12,.0f}  {file}: {function}")

    # Inclusive costs of our own functions: where the call's time goes, layer by layer.
    _total, inclusive = annotate(sys.argv[3], inclusive=True)
    ours = {}
    for count, file, function, obj in inclusive:
        f = file.replace("/work/main/", "")
        if not (f.startswith("src/") or f.startswith("host/")) or f.endswith(".h"):
            continue
        key = (f, short(function))
        ours[key] = max(ours.get(key, 0), count)
    print()
    print(f"library, our functions by inclusive instructions (top {top}):")
    for (file, function), count in sorted(ours.items(), key=lambda kv: -kv[1])[:top]:
        print(f"  {100.0 * count / lib_total:5.1f}%  {count / calls:12,.0f}  {file}: {function}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
