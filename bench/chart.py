#!/usr/bin/python3
"""Draws the performance report's chart from a run's RESULTS/chart.json
(written by report.py): the library ÷ fastest floor ratio of every path
beside its target, and the throughput curves of the PostgreSQL clients.

  chart.py RESULTS/chart.json OUT.svg

Runs on Debian's python3 with python3-matplotlib (bench/run installs it).
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend comes first)

ENGINE_COLOURS = {"SQLite": "#3b6ea8", "PostgreSQL": "#5b9a4a", "tool": "#b0762c"}


def ratios_panel(ax, ratios):
    rows = list(reversed(ratios))
    labels = [f"{r['engine']}: {r['path']}" for r in rows]
    y = range(len(rows))
    colours = [ENGINE_COLOURS.get(r["engine"], "grey") for r in rows]
    ax.barh(y, [r["ratio"] for r in rows], color=colours, height=0.6, label="time")
    counted = [(i, r["instructions"]) for i, r in enumerate(rows) if r.get("instructions")]
    if counted:
        ax.scatter([c for _, c in counted], [i for i, _ in counted], marker="D", s=18,
                   color="black", zorder=3, label="instructions")
    targets = [(i, r["target"]) for i, r in enumerate(rows) if r.get("target")]
    ax.scatter([t for _, t in targets], [i for i, _ in targets], marker="|", s=220,
               color="#c0392b", linewidths=2.5, zorder=4, label="target")
    ax.axvline(1.0, color="grey", linewidth=0.8, linestyle=":")
    ax.set_yticks(list(y))
    ax.set_yticklabels(labels, fontsize=7)
    ax.set_xlabel("library ÷ fastest floor (memory: × records' own size or ÷ floor)")
    ax.set_title("Every path against its target (lower is better)", fontsize=10)
    ax.legend(loc="lower right", fontsize=7)


def throughput_panel(ax, points, cores):
    styles = {("library", "read"): ("#3b6ea8", "-", "library, reads"),
              ("fastest", "read"): ("#3b6ea8", "--", "libpq floor, reads"),
              ("library-read-only", "read"): ("#7fa7d6", ":", "library, reads, file opened read-only"),
              ("library", "write"): ("#c0392b", "-", "library, writes"),
              ("fastest", "write"): ("#c0392b", "--", "libpq floor, writes")}
    for (side, op), (colour, line, label) in styles.items():
        curve = sorted((p["clients"], p["ops_per_second"]) for p in points
                       if p["side"] == side and p["op"] == op)
        if curve:
            ax.plot([c for c, _ in curve], [r for _, r in curve], line, color=colour,
                    marker="o", markersize=4, label=label)
    if cores:
        ax.axvline(cores, color="grey", linewidth=0.8, linestyle=":")
        ax.text(cores, ax.get_ylim()[1], f" {cores} cores", fontsize=7, va="top")
    ax.set_xscale("log", base=2)
    clients = sorted({p["clients"] for p in points})
    ax.set_xticks(clients)
    ax.set_xticklabels([str(c) for c in clients])
    ax.set_yscale("log")
    ax.set_xlabel("client processes")
    ax.set_ylabel("operations per second, all clients")
    ax.set_title("PostgreSQL: many clients on one server", fontsize=10)
    ax.legend(fontsize=7)


def main():
    if len(sys.argv) != 3:
        print("usage: chart.py RESULTS/chart.json OUT.svg", file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        data = json.load(f)
    plt.rcParams["svg.hashsalt"] = "dmtavlin-bench"  # the same figures draw the same file
    height = 2.0 + 0.22 * len(data["ratios"])
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, max(height, 5)),
                                      gridspec_kw={"width_ratios": [3, 2]})
    ratios_panel(left, data["ratios"])
    if data.get("throughput"):
        throughput_panel(right, data["throughput"], data.get("cores"))
    else:
        right.set_axis_off()
        right.text(0.5, 0.5, "no throughput run", ha="center")
    fig.tight_layout()
    fig.savefig(sys.argv[2], format="svg", metadata={"Date": None})
    return 0


if __name__ == "__main__":
    sys.exit(main())
