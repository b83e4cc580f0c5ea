#!/usr/bin/env python3
"""Macro benchmark of the whole search path, through the quotesearch tool.

For each catalogue size it generates (or reuses) a catalogue and its query
set with tools/gen_catalogue.py (seed 1), or takes the pair given by
--catalogue and --queries, runs

    quotesearch --json --file CATALOGUE < QUERIES

once per repetition for each program given, the programs alternated, and
reports per program:
  - start-up: reading and decoding the catalogue plus building the index, as
    quotesearch reports it on standard error ("read X ms, index Y ms");
  - per-query latency from each answer's took_ns (mean, p50, p99), i.e. the
    engine's own search time from taking the index lock to the end of
    collection;
  - the whole process: wall time, CPU time (user + system) and peak RSS, as
    /usr/bin/time reports them.

Usage:
  quotesearch_bench.py --quotesearch BUILD/quotesearch [--quotesearch OTHER]
                       [--sizes 10000,100000] [--repeat 3] [--cpus 0] [--profiles standard,fr]
                       [--catalogue FILE --queries FILE] [--workdir DIR]

--cpus pins every run to those CPUs (taskset). The medians over the
repetitions (peak RSS: the worst run) are printed as a Markdown table; every
run's figures go to standard error as JSON.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
GENERATOR = os.path.join(ROOT, "tools", "gen_catalogue.py")

STARTUP_RE = re.compile(
    r"indexed (\d+) quotes \((\d+) documents\): read ([0-9.]+) ms, index ([0-9.]+) ms")


def percentile(sorted_values, p):
    """Nearest-rank percentile of an already sorted list."""
    if not sorted_values:
        return float("nan")
    rank = max(1, int(round(p / 100.0 * len(sorted_values) + 0.5)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


def generate(n, workdir):
    quotes = os.path.join(workdir, f"quotes_{n}_1.json")
    queries = os.path.join(workdir, f"queries_{n}_1.txt")
    if not (os.path.exists(quotes) and os.path.exists(queries)):
        subprocess.run([sys.executable, GENERATOR, str(n), "1", quotes, queries], check=True)
    return quotes, queries


def run_once(binary, quotes, queries, workdir, cpus, profile):
    time_file = os.path.join(workdir, "time.txt")
    command = ["/usr/bin/time", "-f", "%e %U %S %M", "-o", time_file,
               binary, "--json", "--file", quotes]
    if profile:
        command += ["--profile", profile]
    if cpus:
        command = ["taskset", "-c", cpus] + command
    with open(queries, "rb") as stdin:
        proc = subprocess.run(command, stdin=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    err = proc.stderr.decode(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError(f"quotesearch failed ({proc.returncode}): {err}")
    m = STARTUP_RE.search(err)
    if not m:
        raise RuntimeError("no start-up line on standard error")
    took = sorted(json.loads(line)["took_ns"]
                  for line in proc.stdout.decode().splitlines())
    with open(time_file) as f:
        wall, user, system, rss_kb = f.read().split()[-4:]
    return {
        "quotes": int(m.group(1)),
        "read_ms": float(m.group(3)),
        "index_ms": float(m.group(4)),
        "startup_ms": float(m.group(3)) + float(m.group(4)),
        "queries": len(took),
        "mean_us": statistics.fmean(took) / 1e3,
        "p50_us": percentile(took, 50) / 1e3,
        "p99_us": percentile(took, 99) / 1e3,
        "wall_s": float(wall),
        "cpu_s": float(user) + float(system),
        "rss_mb": int(rss_kb) / 1024.0,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quotesearch", action="append", required=True,
                    help="a quotesearch program; repeat to compare several")
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cpus", default="", help="taskset CPU list for every run")
    ap.add_argument("--profiles", default="",
                    help="comma-separated search profiles (quotesearch --profile), each run in "
                         "turn; unset, the option is not passed (an older build may not know it)")
    ap.add_argument("--catalogue", help="a quotes.json to run instead of generated ones")
    ap.add_argument("--queries", help="its query file, one query a line")
    ap.add_argument("--workdir", default=os.path.join(tempfile.gettempdir(), "quotesearch_bench"))
    args = ap.parse_args()
    if bool(args.catalogue) != bool(args.queries):
        ap.error("--catalogue and --queries go together")
    os.makedirs(args.workdir, exist_ok=True)

    if args.catalogue:
        pairs = [(args.catalogue, args.queries)]
    else:
        pairs = [generate(int(s), args.workdir) for s in args.sizes.split(",")]

    profiles = args.profiles.split(",") if args.profiles else [None]
    rows = []
    for quotes, queries in pairs:
        # Every program under every profile, alternated within each
        # repetition, so that changes of the machine's load hit all alike.
        setups = [(b, p) for b in args.quotesearch for p in profiles]
        runs = {s: [] for s in setups}
        for _ in range(args.repeat):
            for b, p in setups:
                runs[(b, p)].append(run_once(b, quotes, queries, args.workdir, args.cpus, p))
        for b, p in setups:
            r = runs[(b, p)]
            med = {k: statistics.median(x[k] for x in r) for k in r[0]}
            med["rss_mb"] = max(x["rss_mb"] for x in r)  # the worst run
            med["program"] = b if p is None else f"{b} --profile {p}"
            rows.append(med)
            print(json.dumps({"program": b, "profile": p, "catalogue": quotes, "runs": r}),
                  file=sys.stderr)

    print("| program | quotes | read+decode ms | index ms | start-up s | queries | "
          "mean µs | p50 µs | p99 µs | wall s | CPU s | peak RSS MB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['program']} | {int(r['quotes'])} | {r['read_ms']:.0f} | "
              f"{r['index_ms']:.0f} | {r['startup_ms'] / 1000:.3f} | {int(r['queries'])} | "
              f"{r['mean_us']:.1f} | {r['p50_us']:.1f} | {r['p99_us']:.1f} | "
              f"{r['wall_s']:.2f} | {r['cpu_s']:.2f} | {r['rss_mb']:.1f} |")


if __name__ == "__main__":
    main()
