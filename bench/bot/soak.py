#!/usr/bin/env python3
"""Soak run of the bot against the fake Bot API server.

usage: soak.py BOT [--minutes 30] [--rate 500] [--quotes 10000] [--seed 1]
               [--failure-rate 0.01] [--outage-every 180] [--outage 3]
               [--answer-delay 0.05] [--workdir DIR] [--trace FILE]

Runs one bot for MINUTES under mixed load: inline queries offered at RATE
per second, one non-inline update (message, callback, edited message, a kind
the bot does not know) after every 20 queries, FAILURE_RATE of the answers
refused by "Telegram" with a 400 error, and every OUTAGE_EVERY seconds a
short outage, alternately with the listening socket closed (connections
refused) for OUTAGE seconds and with every open connection closed while the
next getUpdates and answer calls are dropped unanswered.

Each minute it prints one row: the bot's RSS, the queries offered, answered,
answers refused, "not found", dropped as too late, and the error lines the
bot logged. At the end the offered queries are accounted for: what the bot
never fetched is expired at "Telegram"; every fetched one must be answered,
refused, found empty, dropped, or have its answer failed with a log line.

The catalogue and query set come from tools/gen_catalogue.py, as in
load.py. Sends traffic to 127.0.0.1 only and stops by itself.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from load import GEN, cpu_seconds, rss_kb  # noqa: E402
from fake_bot_api import Fault, FakeBotAPI  # noqa: E402  (path set by load)

NOT_FOUND = "Pas de fichier citation trouvé"
DROPPED = " dropped: "
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")

OTHER_UPDATES = [
    {"message": {"message_id": 1, "date": 0, "chat": {"id": 5, "type": "private"}, "text": "/start"}},
    {"callback_query": {"id": "cb", "from": {"id": 5, "is_bot": False, "first_name": "U"}, "data": "x"}},
    {"edited_message": {"message_id": 2, "date": 0, "chat": {"id": 5, "type": "group"}, "text": "e"}},
    {"some_future_kind": {"anything": [1, 2, 3]}},
]


class LogCounts:
    """Reads the bot's log incrementally and counts what matters."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""
        self.not_found = 0
        self.dropped = 0
        self.answer_errors = 0   # failed answerInlineQuery calls (refused or transport)
        self.poll_errors = 0     # failed getUpdates calls
        self.other = []          # other entries, first few kept
        self.token_leaks = 0

    def update(self, token):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        data = self.rest + data
        lines = data.split(b"\n")
        self.rest = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            if token in line:
                self.token_leaks += 1
            if not LOG_PREFIX.match(line):
                continue  # trace lines ("\tat ...") and the bodies of multi-line entries
            entry = LOG_PREFIX.sub("", line)
            if entry.startswith("{"):
                continue  # one result sent
            if NOT_FOUND in entry:
                self.not_found += 1
            elif DROPPED in entry:
                self.dropped += 1
            elif entry.startswith("Failed to get updates"):
                self.poll_errors += 1
            elif "answerInlineQuery" in entry or entry.startswith("telegram error 400"):
                self.answer_errors += 1
            elif "getUpdates" in entry or entry.startswith("Bot started"):
                pass  # the cause line before "Failed to get updates", and start-up
            elif len(self.other) < 20:
                self.other.append(entry)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("bot")
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--rate", type=int, default=500)
    p.add_argument("--quotes", type=int, default=10000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--failure-rate", type=float, default=0.01)
    p.add_argument("--outage-every", type=float, default=180)
    p.add_argument("--outage", type=float, default=3)
    p.add_argument("--answer-delay", type=float, default=0.05)
    p.add_argument("--workdir", default=None, help="keep the generated catalogue here")
    p.add_argument("--trace", default=None,
                   help="also write one line a second here: seconds, RSS KB, open descriptors")
    args = p.parse_args()

    data = args.workdir or tempfile.mkdtemp(prefix="quotebot_soak_data.")
    os.makedirs(data, exist_ok=True)
    catalogue = os.path.join(data, f"quotes_{args.quotes}_{args.seed}.json")
    queries_path = os.path.join(data, f"queries_{args.quotes}_{args.seed}.txt")
    if not os.path.exists(catalogue):
        subprocess.run([sys.executable, GEN, str(args.quotes), str(args.seed),
                        catalogue, queries_path], check=True, stdout=subprocess.DEVNULL)
    queries = [q.rstrip("\n") for q in open(queries_path, encoding="utf-8") if q.strip()]

    token = "123456:soak-token-SECRET"
    api = FakeBotAPI(token=token, answer_delay=args.answer_delay, record_bodies=False,
                     answer_failure_rate=args.failure_rate, keep_history=False,
                     seed=args.seed).start()
    work = tempfile.mkdtemp(prefix="quotebot_soak.")
    os.symlink(catalogue, os.path.join(work, "quotes.json"))
    log_path = os.path.join(work, "bot.log")
    env = dict(os.environ, TELEGRAM_TOKEN=token, TELEGRAM_API_URL=api.base_url)
    with open(log_path, "wb") as log:
        bot = subprocess.Popen([os.path.abspath(args.bot)], cwd=work, env=env, stderr=log,
                               stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    counts = LogCounts(log_path)
    rows = []
    try:
        if not api.wait_for(lambda: api.requests("getUpdates"), 300, 0.01):
            raise SystemExit("bot did not start:\n" + open(log_path).read()[-2000:])
        print(f"catalogue: {args.quotes} quotes, {len(queries)} queries; {args.rate} queries/s "
              f"for {args.minutes:g} min; {args.failure_rate:.1%} answers refused; outage of "
              f"{args.outage:g} s every {args.outage_every:g} s; {os.cpu_count()} CPUs", flush=True)
        print("| minute | RSS MB | offered | answered | refused | not found | dropped "
              "| answer errors logged | poll errors logged | bot CPU-s |", flush=True)
        print("|---|---|---|---|---|---|---|---|---|---|", flush=True)

        def row(minute):
            counts.update(token)
            r = {"minute": minute, "rss_mb": rss_kb(bot.pid) / 1024.0, "offered": offered,
                 "answered": api.answers_ok, "refused": api.answers_failed,
                 "not_found": counts.not_found, "dropped": counts.dropped,
                 "answer_errors": counts.answer_errors, "poll_errors": counts.poll_errors,
                 "cpu_s": cpu_seconds(bot.pid)}
            rows.append(r)
            print(f"| {minute:g} | {r['rss_mb']:.1f} | {offered} | {r['answered']} | {r['refused']} "
                  f"| {r['not_found']} | {r['dropped']} | {r['answer_errors']} "
                  f"| {r['poll_errors']} | {r['cpu_s']:.0f} |", flush=True)

        trace = open(args.trace, "w") if args.trace else None
        next_trace = 0

        def open_fds(pid):
            try:
                return len(os.listdir(f"/proc/{pid}/fd"))
            except OSError:
                return -1

        offered = 0
        row(0)
        start = time.monotonic()
        duration = args.minutes * 60
        next_minute = 1
        next_outage = args.outage_every
        outages = 0
        qi = 0
        while True:
            now = time.monotonic() - start
            if now >= duration:
                break
            if bot.poll() is not None:
                raise SystemExit(f"bot exited with {bot.returncode}:\n" + open(log_path).read()[-2000:])
            due = int(now * args.rate) - offered
            if due > 0:
                batch = [queries[(qi + i) % len(queries)] for i in range(due)]
                qi += due
                before = offered
                ids = api.add_inline_queries(batch)
                offered += len(ids)
                others = (offered // 20) - (before // 20)
                if others:
                    api.add_updates([OTHER_UPDATES[(before // 20 + k) % len(OTHER_UPDATES)]
                                     for k in range(others)])
            if now >= next_outage:
                if outages % 2 == 0:
                    api.outage(args.outage)  # refused connections
                else:
                    api.add_fault("getUpdates", Fault("close", count=2))
                    api.add_fault("answerInlineQuery", Fault("close", count=50))
                    api.outage(0.0)  # every open connection closed, listening again at once
                outages += 1
                next_outage += args.outage_every
            if trace and now >= next_trace:
                trace.write(f"{now:.0f} {rss_kb(bot.pid)} {open_fds(bot.pid)}\n")
                trace.flush()
                next_trace += 1
            if now >= next_minute * 60:
                row(next_minute)
                next_minute += 1
            time.sleep(0.01)

        expired = api.expire_pending()
        fetched = offered - expired

        def handled():
            counts.update(token)
            return (api.answers_ok + api.answers_failed + counts.not_found + counts.dropped
                    + max(0, counts.answer_errors - api.answers_failed))
        api.wait_for(lambda: handled() >= fetched, 30, 0.2)
        row(args.minutes)
        h = handled()
        first = [r for r in rows if r["minute"] >= 2]
        summary = {
            "offered": offered, "expired_unfetched": expired, "fetched": fetched,
            "accounted": h, "unaccounted": fetched - h, "outages": outages,
            "rss_min2_mb": first[0]["rss_mb"] if first else None,
            "rss_end_mb": rows[-1]["rss_mb"],
            "rss_max_after_min2_mb": max(r["rss_mb"] for r in first) if first else None,
            "token_leaks_in_log": counts.token_leaks, "other_log_entries": counts.other,
            "bot_alive": bot.poll() is None,
        }
        print(json.dumps(summary, indent=1), flush=True)
        if not summary["bot_alive"] or counts.token_leaks or fetched - h > 0:
            sys.exit(1)
    finally:
        bot.kill()
        bot.wait()
        api.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
