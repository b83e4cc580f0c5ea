#!/usr/bin/env python3
"""Load benchmark of the bot against the fake Bot API server.

usage: load.py BOT [--quotes N] [--rates 200,1000,3000,10000] [--duration 15]
               [--answer-delay 0.1] [--seed 7] [--workdir DIR]
               [--webhook REPLICAS] [--kill-one] [--bot-cpus 0,1]

Generates a catalogue of N synthetic quotes and its query set with
tools/gen_catalogue.py, then for each offered rate starts a fresh
fake server and bot, waits for the first getUpdates (start-up time), offers
inline queries at that rate for DURATION seconds (each answer is replied to
after ANSWER_DELAY), waits for the stragglers and reports:

  handled/s     queries answered or found empty, per second of the window
  answered/s    answers received per second of the offered window
  per CPU-s     queries handled per CPU-second used by the bot
  p50, p99      update handed out by getUpdates -> its answer received
  expired       offered but still held by "Telegram" when the window closed
                (the bot could not fetch them in time); they are expired
  lost          fetched - answered - "not found" - dropped-as-too-late
  RSS           after start-up and peak while under load (sampled)

With --webhook N the bots run in webhook mode instead: N replicas (one is
served directly; more stand behind an nginx started on loopback), each
registering the same address, and "Telegram" posts every update to it, the
answer coming back in the reply. Latency is then from the first delivery attempt to the answer;
"expired" counts updates still undelivered when the window closed (they are
delivered afterwards, not dropped), and --kill-one kills one replica halfway
through the window (its failed deliveries are retried elsewhere).

One Python process plays Telegram (server and load generator); where it
cannot keep up, its own CPU use is printed so the bottleneck is visible.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bot", "testing"))
from fake_bot_api import FakeBotAPI  # noqa: E402
from nginx_front import Nginx, find_nginx, free_port  # noqa: E402

GEN = os.path.join(ROOT, "tools", "gen_catalogue.py")
TICKS = os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def tree_cpu_seconds(pid):
    """CPU seconds of a process and its children (nginx and its workers)."""
    total = cpu_seconds(pid)
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return total
    return total + sum(cpu_seconds(c) for c in children)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[i]


def run_rate(bot_path, catalogue, queries, rate, duration, answer_delay, replicas=0,
             kill_one=False, bot_cpus=None):
    token = "123456:bench-token"
    api = FakeBotAPI(token=token, answer_delay=answer_delay, record_bodies=False).start()
    work = tempfile.mkdtemp(prefix="quotebot_bench.")
    os.symlink(catalogue, os.path.join(work, "quotes.json"))
    log_path = os.path.join(work, "bot.log")
    env = dict(os.environ, TELEGRAM_TOKEN=token, TELEGRAM_API_URL=api.base_url)
    nginx = None
    ports = [free_port() for _ in range(replicas)]
    if replicas == 1:
        url = f"http://127.0.0.1:{ports[0]}/hook"
    elif replicas > 1:
        if find_nginx() is None:
            raise SystemExit("nginx is not installed (scripts/setup installs it)")
        nginx = Nginx(find_nginx(), ports, workers=2, keepalive=16)
        url = f"http://127.0.0.1:{nginx.port}/hook"
    t0 = time.monotonic()
    bots = []
    # Every replica logs into one file: the counts below are over all of them.
    log_file = open(log_path, "wb")
    for p in ports or [None]:
        e = dict(env)
        if p is not None:
            e.update(QUOTEBOT_WEBHOOK_URL=url, QUOTEBOT_LISTEN=f"127.0.0.1:{p}",
                     QUOTEBOT_WEBHOOK_SECRET="bench-secret")
        bots.append(subprocess.Popen(
            [bot_path], cwd=work, env=e, stderr=log_file, stdout=subprocess.DEVNULL,
            preexec_fn=(lambda: os.sched_setaffinity(0, bot_cpus)) if bot_cpus else None))
    bot = bots[0]
    first_call = "setWebhook" if replicas else "getUpdates"
    try:
        if not api.wait_for(lambda: len(api.requests(first_call)) >= len(bots), 300, 0.005):
            raise SystemExit("bot did not start:\n" + open(log_path).read()[-2000:])
        startup = api.requests(first_call)[-1].at - t0
        time.sleep(1.0)
        rss_start = sum(rss_kb(b.pid) for b in bots)
        cpu0 = sum(cpu_seconds(b.pid) for b in bots)
        me_cpu0 = time.process_time()
        nginx_cpu0 = tree_cpu_seconds(nginx.proc.pid) if nginx else 0.0

        peak = [rss_start]
        stop = threading.Event()
        alive = list(bots)
        spent = [0.0]  # CPU seconds of replicas killed during the run

        def sample():
            while not stop.is_set():
                try:
                    peak[0] = max(peak[0], sum(rss_kb(b.pid) for b in alive))
                except OSError:
                    pass
                time.sleep(0.05)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        # Offer `rate` queries per second in 10 ms batches, on schedule.
        offered = 0
        start = time.monotonic()
        tick = 0.01
        qi = 0
        victim = bots[len(bots) // 2] if kill_one and len(bots) > 1 else None
        while True:
            now = time.monotonic()
            if now - start >= duration:
                break
            if victim is not None and now - start >= duration / 2:
                spent[0] = cpu_seconds(victim.pid)
                alive.remove(victim)
                victim.kill()
                victim = None
            due = int((now - start) * rate) - offered
            if due > 0:
                batch = [queries[(qi + i) % len(queries)] for i in range(due)]
                qi += due
                api.add_inline_queries(batch)
                offered += due
            time.sleep(tick)
        window = time.monotonic() - start
        answered_in_window = len(api.answers())
        handled_in_window = answered_in_window + open(log_path, "rb").read().decode(
            "utf-8", "replace").count("Pas de fichier citation trouvé")
        # What the bot could not fetch in time expires at "Telegram"; what it
        # fetched must all be answered, found empty or dropped with a log line.
        # Webhook deliveries do not expire: they are counted and waited for.
        expired = api.pending_deliveries() if replicas else api.expire_pending()
        fetched = offered if replicas else offered - expired

        def settled():
            log = open(log_path, "rb").read().decode("utf-8", "replace")
            done = len(api.answers()) + log.count("Pas de fichier citation trouvé") + log.count(" dropped: ")
            return done >= fetched
        api.wait_for(settled, 60 if replicas else 20, 0.1)
        stop.set()
        sampler.join()
        cpu = sum(cpu_seconds(b.pid) for b in alive) + spent[0] - cpu0
        me_cpu = time.process_time() - me_cpu0
        nginx_cpu = tree_cpu_seconds(nginx.proc.pid) - nginx_cpu0 if nginx else 0.0
        log = open(log_path, "rb").read().decode("utf-8", "replace")
        not_found = log.count("Pas de fichier citation trouvé")
        dropped = log.count(" dropped: ")
        answers = api.answers()
        handed = api.handed_out()
        lat = []
        for qid, _, received in answers:
            uid = int(qid[1:])
            if uid in handed:
                lat.append((received - handed[uid]) * 1000.0)
        lat.sort()
        answered = len(answers)
        return {
            "rate": rate,
            "offered": offered,
            "answered": answered,
            "answered_per_s": answered_in_window / window,
            "handled_per_s": handled_in_window / window,
            "per_core": (answered + not_found) / cpu if cpu > 0 else float("nan"),
            "bot_cpu_s": cpu,
            "fake_cpu_s": me_cpu,
            "p50_ms": percentile(lat, 50),
            "p99_ms": percentile(lat, 99),
            "not_found": not_found,
            "dropped": dropped,
            "expired": expired,
            "lost": fetched - answered - not_found - dropped,
            "startup_s": startup,
            "rss_start_mb": rss_start / 1024.0,
            "rss_peak_mb": peak[0] / 1024.0,
            "window_s": window,
            "delivery_failures": api.delivery_failures,
            "nginx_cpu_s": nginx_cpu,
        }
    finally:
        for b in bots:
            b.kill()
            b.wait()
        log_file.close()
        if nginx is not None:
            nginx.close()
        api.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("bot")
    p.add_argument("--quotes", type=int, default=100000)
    p.add_argument("--rates", default="200,1000,3000,10000")
    p.add_argument("--duration", type=float, default=15)
    p.add_argument("--answer-delay", type=float, default=0.1)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--workdir", default=None, help="keep the generated catalogue here")
    p.add_argument("--webhook", type=int, default=0, metavar="REPLICAS",
                   help="webhook mode with this many replicas (0: polling)")
    p.add_argument("--kill-one", action="store_true", help="kill one replica halfway")
    p.add_argument("--bot-cpus", default=None,
                   help="CPUs the bots may run on, e.g. 0 or 0,1 (default: all)")
    args = p.parse_args()

    workdir = args.workdir or tempfile.mkdtemp(prefix="quotebot_bench_data.")
    os.makedirs(workdir, exist_ok=True)
    catalogue = os.path.join(workdir, f"quotes_{args.quotes}_{args.seed}.json")
    queries_path = os.path.join(workdir, f"queries_{args.quotes}_{args.seed}.txt")
    if not os.path.exists(catalogue):
        subprocess.run([sys.executable, GEN, str(args.quotes), str(args.seed),
                        catalogue, queries_path], check=True, stdout=subprocess.DEVNULL)
    queries = [q.rstrip("\n") for q in open(queries_path, encoding="utf-8") if q.strip()]

    print(f"catalogue: {args.quotes} quotes, {len(queries)} queries; answer delay "
          f"{args.answer_delay * 1000:.0f} ms; {args.duration:.0f} s per rate; "
          f"{os.cpu_count()} CPUs" + (f" (bots on {args.bot_cpus})" if args.bot_cpus else "")
          + "; " + (f"webhook, {args.webhook} replica(s)" + (", one killed" if args.kill_one else "")
                                         if args.webhook else "polling"))
    print("| offered/s | handled/s | answered/s | handled per bot CPU-s | p50 ms | p99 ms | not found | dropped | expired unfetched | lost "
          "| start-up s | RSS start MB | RSS peak MB | fake server CPU-s | failed deliveries | nginx CPU-s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for rate in [int(r) for r in args.rates.split(",")]:
        r = run_rate(os.path.abspath(args.bot), catalogue, queries, rate, args.duration,
                     args.answer_delay, args.webhook, args.kill_one,
                     [int(c) for c in args.bot_cpus.split(",")] if args.bot_cpus else None)
        print(f"| {r['rate']} | {r['handled_per_s']:.0f} | {r['answered_per_s']:.0f} | {r['per_core']:.0f} | {r['p50_ms']:.1f} "
              f"| {r['p99_ms']:.1f} | {r['not_found']} | {r['dropped']} | {r['expired']} | {r['lost']} "
              f"| {r['startup_s']:.2f} | {r['rss_start_mb']:.0f} | {r['rss_peak_mb']:.0f} "
              f"| {r['fake_cpu_s']:.1f} | {r['delivery_failures']} | {r['nginx_cpu_s']:.1f} |",
              flush=True)
        print(json.dumps(r), file=sys.stderr)


if __name__ == "__main__":
    main()
