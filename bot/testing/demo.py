#!/usr/bin/env python3
"""Shows the bot answering inline queries without a Telegram account.

usage: demo.py QUOTEBOT [CATALOGUE]

Starts the fake Bot API server on 127.0.0.1, runs the bot against it in a
scratch directory on CATALOGUE (default: examples/quotes.json), sends a few
inline queries as a user typing "@bot words" would, prints what the bot
answered, then stops both.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_bot_api import FakeBotAPI  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
QUERIES = ["chat", "café du matin", "pluie parapluie", "le", "vélo en ville", "xylophone"]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    catalogue = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "examples", "quotes.json")
    token = "123456:demo-token"
    api = FakeBotAPI(token=token).start()
    work = tempfile.mkdtemp(prefix="quotebot_demo.")
    shutil.copy(catalogue, os.path.join(work, "quotes.json"))
    env = dict(os.environ, TELEGRAM_TOKEN=token, TELEGRAM_API_URL=api.base_url)
    log_path = os.path.join(work, "bot.log")
    with open(log_path, "wb") as log:
        bot = subprocess.Popen([program], cwd=work, env=env, stderr=log, stdout=subprocess.DEVNULL)
    try:
        print(f"fake Bot API at {api.base_url}; bot started on {catalogue}")
        if not api.wait_for(lambda: api.requests("getUpdates"), 30):
            sys.exit("the bot did not start polling; its log:\n" + open(log_path).read())
        for text in QUERIES:
            misses = open(log_path).read().count("Pas de fichier citation trouvé")
            (uid,) = api.add_inline_queries([text])
            qid = f"q{uid}"
            api.wait_for(lambda: any(a[0] == qid for a in api.answers())
                         or open(log_path).read().count("Pas de fichier citation trouvé") > misses, 5)
            answer = next((a[1] for a in api.answers() if a[0] == qid), None)
            print(f"\n@bot {text}")
            if answer is None:
                print("  (no answer: nothing found)")
                continue
            for r in answer["results"]:
                print(f"  {r['id']}. {r['title']}\n     {r['video_url']}")
        print("\nthe bot's log:")
        print(open(log_path).read(), end="")
    finally:
        bot.kill()
        bot.wait()
        api.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
