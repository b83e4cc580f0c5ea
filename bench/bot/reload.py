#!/usr/bin/env python3
"""Catalogue reload benchmark: the time a SIGHUP reload takes and the memory
it needs, against the fake Bot API server.

usage: reload.py BOT CATALOGUE [--cpus LIST] [--reloads N]

Starts BOT (quotebot) on CATALOGUE (through QUOTEBOT_CATALOGUE) under
`taskset -c LIST` when --cpus is given, waits for "Bot started", then sends
SIGHUP N times, one after the other, and reports for the start-up and each
reload: the time the bot logged, the resident size after it (RSS) and the
peak resident size since the previous step (the kernel's high-water mark,
reset before each reload). Each reload reads the same catalogue again: the
cost of a reload of a catalogue of that size.
Ends with SIGTERM and checks the bot stopped cleanly.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bot", "testing"))
from fake_bot_api import FakeBotAPI  # noqa: E402

TOKEN = "1:bench"


def mb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bot")
    ap.add_argument("catalogue")
    ap.add_argument("--cpus")
    ap.add_argument("--reloads", type=int, default=3)
    args = ap.parse_args()

    api = FakeBotAPI(token=TOKEN).start()
    env = dict(os.environ, TELEGRAM_TOKEN=TOKEN, TELEGRAM_API_URL=api.base_url,
               QUOTEBOT_CATALOGUE=os.path.abspath(args.catalogue))
    cmd = (["taskset", "-c", args.cpus] if args.cpus else []) + [os.path.abspath(args.bot)]
    started = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    lines = []

    def read():
        for line in proc.stderr:
            lines.append(line.rstrip("\n")[20:])
    threading.Thread(target=read, daemon=True).start()

    def wait(pred):
        while not pred():
            if proc.poll() is not None:
                sys.exit("the bot ended:\n" + "\n".join(lines))
            time.sleep(0.02)

    wait(lambda: "Bot started" in lines)
    took = time.monotonic() - started
    time.sleep(0.5)
    print(f"start-up: {took:.2f} s, RSS {mb(proc.pid, 'VmRSS'):.0f} MB, "
          f"peak {mb(proc.pid, 'VmHWM'):.0f} MB")
    for n in range(1, args.reloads + 1):
        with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark to the current RSS
        before = mb(proc.pid, "VmRSS")
        proc.send_signal(signal.SIGHUP)
        wait(lambda: sum(l.startswith("Catalogue reload") for l in lines) >= n)
        outcome = [l for l in lines if l.startswith("Catalogue reload")][-1]
        time.sleep(0.5)
        print(f"reload {n}: {outcome}; RSS before {before:.0f} MB, after "
              f"{mb(proc.pid, 'VmRSS'):.0f} MB, peak {mb(proc.pid, 'VmHWM'):.0f} MB")
    proc.send_signal(signal.SIGTERM)
    rc = proc.wait(10)
    api.stop()
    print(f"stop: exit status {rc}, last line {lines[-1]!r}")
    return 0 if rc == 0 and lines[-1] == "Bot stopped" else 1


if __name__ == "__main__":
    sys.exit(main())
