#!/usr/bin/env python3
"""Macro benchmark of the whole search path, through the quotesearch tool.

For each catalogue size it generates (or reuses) a synthetic catalogue and
its query set with the shared generator, runs

    quotesearch --json --file CATALOGUE < QUERIES

once per repetition and reports:
  - start-up: reading and decoding the catalogue plus building the index, as
    quotesearch reports it on standard error ("read X ms, index Y ms");
  - per-query latency from each answer's took_ns (mean, p50, p99), i.e. the
    engine's own search time from taking the index lock to the end of
    collection;
  - peak RSS of the process (as /usr/bin/time reports it), the worst run.

Usage:
  quotesearch_bench.py --quotesearch BUILD/quotesearch [--sizes 10000,100000]
                       [--repeat 3] [--profiles standard,fr] [--workdir DIR]
                       [--generator PATH]

The medians over the repetitions are printed as a Markdown table. With
--profiles, every repetition runs each profile (quotesearch --profile) in
turn, side by side, and the table has a row per size and profile.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

STARTUP_RE = re.compile(
    r"indexed (\d+) quotes \((\d+) documents\): read ([0-9.]+) ms, index ([0-9.]+) ms")


def percentile(sorted_values, p):
    """Nearest-rank percentile of an already sorted list."""
    if not sorted_values:
        return float("nan")
    rank = max(1, int(round(p / 100.0 * len(sorted_values) + 0.5)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


def generate(generator, n, workdir):
    quotes = os.path.join(workdir, f"synth_{n}.json")
    queries = os.path.join(workdir, f"synth_{n}.queries")
    if not (os.path.exists(quotes) and os.path.exists(queries)):
        subprocess.run([sys.executable, generator, "synth", str(n), "1", quotes,
                        queries], check=True)
    return quotes, queries


def run_once(binary, quotes, queries, workdir, profile):
    rss_file = os.path.join(workdir, "rss.txt")
    with open(queries, "rb") as stdin:
        wall_start = time.monotonic()
        # /usr/bin/time reports this one process's peak resident set in KiB.
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file,
                               binary, "--json", "--file", quotes] +
                              (["--profile", profile] if profile else []),
                              stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
        wall = time.monotonic() - wall_start
    err = proc.stderr.decode(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError(f"quotesearch failed ({proc.returncode}): {err}")
    m = STARTUP_RE.search(err)
    if not m:
        raise RuntimeError("no start-up line on standard error")
    took = sorted(json.loads(line)["took_ns"]
                  for line in proc.stdout.decode().splitlines())
    with open(rss_file) as f:
        rss_kb = int(f.read().split()[-1])
    return {
        "quotes": int(m.group(1)),
        "documents": int(m.group(2)),
        "read_ms": float(m.group(3)),
        "index_ms": float(m.group(4)),
        "startup_ms": float(m.group(3)) + float(m.group(4)),
        "queries": len(took),
        "mean_us": statistics.fmean(took) / 1e3,
        "p50_us": percentile(took, 50) / 1e3,
        "p99_us": percentile(took, 99) / 1e3,
        "rss_mb": rss_kb / 1024.0,
        "wall_s": wall,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quotesearch", required=True)
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--profiles", default=None,
                    help="comma-separated search profiles to compare")
    ap.add_argument("--workdir", default="/tmp/quotesearch_bench")
    ap.add_argument("--generator", default="/work/shared/tools/gen_catalogue.py")
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)

    # Without --profiles, quotesearch runs without the option (an older
    # build may not know it).
    profiles = args.profiles.split(",") if args.profiles else [None]
    rows = []
    for n in [int(s) for s in args.sizes.split(",")]:
        quotes, queries = generate(args.generator, n, args.workdir)
        runs = {p: [] for p in profiles}
        for _ in range(args.repeat):
            for p in profiles:  # alternated, so that load changes hit all alike
                runs[p].append(run_once(args.quotesearch, quotes, queries,
                                        args.workdir, p))
        for p in profiles:
            med = {k: statistics.median(r[k] for r in runs[p]) for k in runs[p][0]}
            med["rss_mb"] = max(r["rss_mb"] for r in runs[p])  # the worst run
            med["profile"] = p
            rows.append(med)
            print(json.dumps({"size": n, "profile": p, "runs": runs[p]}),
                  file=sys.stderr)

    column = args.profiles is not None
    print(("| profile " if column else "") +
          "| quotes | read+decode ms | index ms | start-up s | queries | "
          "mean µs | p50 µs | p99 µs | peak RSS MB |")
    print(("|---" if column else "") + "|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print((f"| {r['profile']} " if column else "") +
              f"| {int(r['quotes'])} | {r['read_ms']:.0f} | {r['index_ms']:.0f} | "
              f"{r['startup_ms'] / 1000:.3f} | {int(r['queries'])} | "
              f"{r['mean_us']:.1f} | {r['p50_us']:.1f} | {r['p99_us']:.1f} | "
              f"{r['rss_mb']:.1f} |")


if __name__ == "__main__":
    main()
