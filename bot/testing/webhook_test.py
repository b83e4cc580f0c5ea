#!/usr/bin/env python3
"""End-to-end tests of webhook mode: the real bot programs, the fake Bot API
server delivering updates to them, and a real nginx in front of replicas.

usage: webhook_test.py [--standin PATH] [--bot PATH] [--nginx PATH] [unittest args]

--standin is the program built with a stand-in search; --bot is quotebot
itself (byte equality with polling mode is checked on both); --nginx the
nginx program (default: nginx on the PATH or in /usr/sbin). Tests of a
program that was not given, or without nginx, are skipped saying so.
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_test import CATALOGUE, TOKEN, Bot  # noqa: E402
from fake_bot_api import FakeBotAPI  # noqa: E402
from nginx_front import Nginx, find_nginx, free_port  # noqa: E402

PROGRAMS = {}
NGINX = [None]
SECRET = "hook-Secret_0123456789"
METHOD = b'"method":"answerInlineQuery",'


def wait_listening(port, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def webhook_env(url, port, **more):
    env = {"QUOTEBOT_WEBHOOK_URL": url, "QUOTEBOT_LISTEN": f"127.0.0.1:{port}",
           "QUOTEBOT_WEBHOOK_SECRET": SECRET}
    env.update(more)
    return env


def post(port, path, body, headers):
    """One request straight to a bot; (status, reply body)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("POST", path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def inline_update(uid, text, qid=None):
    return ('{"update_id":%d,"inline_query":{"id":"%s","from":{"id":7,"is_bot":false,'
            '"first_name":"T"},"query":"%s","offset":""}}' % (uid, qid or f"q{uid}", text)).encode()


class WebhookBase(unittest.TestCase):
    program_name = "standin"

    def setUp(self):
        self.program = PROGRAMS.get(self.program_name)
        if not self.program:
            self.skipTest(f"no {self.program_name} program given")
        self.apis = []
        self.bots = []

    def tearDown(self):
        for b in self.bots:
            b.close()
        for a in self.apis:
            a.stop()

    def fake(self):
        api = FakeBotAPI(token=TOKEN).start()
        api.webhook_retry_delay = 0.2
        self.apis.append(api)
        return api

    def start(self, api, quotes=CATALOGUE, env=None):
        b = Bot(self.program, quotes, api=api, env=env)
        b.listen = (env or {}).get("QUOTEBOT_LISTEN", "")
        self.bots.append(b)
        return b

    def webhook_bot(self, api, quotes=CATALOGUE, path="/hook/a", **more):
        port = free_port()
        url = f"http://127.0.0.1:{port}{path}"
        b = self.start(api, quotes, webhook_env(url, port, **more))
        self.assertTrue(b.wait_entry("Bot started", 30), b.log)
        return b, port

    def answered(self, api, qids, timeout=15.0):
        ok = api.wait_for(lambda: {a[0] for a in api.answers()} >= set(qids), timeout)
        self.assertTrue(ok, "missing answers: %s\n%s" % (
            sorted(set(qids) - {a[0] for a in api.answers()})[:10],
            "".join(b.log[-3000:] for b in self.bots)))


class WebhookTests(WebhookBase):
    def test_registration_bytes_and_no_polling(self):
        api = self.fake()
        b, port = self.webhook_bot(api, path="/hook/a", QUOTEBOT_WEBHOOK_CONNECTIONS="7")
        self.assertEqual([r.api_method for r in api.requests()], ["getMe", "setWebhook"])
        reg = api.requests("setWebhook")[0]
        self.assertEqual(reg.path, f"/bot{TOKEN}/setWebhook")
        self.assertEqual(reg.headers.get("content-type"), "application/json")
        self.assertEqual(reg.body.decode(), (
            '{"url":"http://127.0.0.1:%d/hook/a","secret_token":"%s",'
            '"allowed_updates":["inline_query"],"max_connections":7}\n') % (port, SECRET))
        self.assertEqual(b.entries()[-1], "Bot started")
        (uid,) = api.add_inline_queries(["chat"])
        self.answered(api, [f"q{uid}"])
        time.sleep(0.3)
        self.assertEqual(api.requests("getUpdates"), [])
        self.assertNotIn(SECRET, b.log)

    def test_secret_file_and_default_connections(self):
        api = self.fake()
        d = tempfile.mkdtemp(prefix="quotebot_secret.")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "secret")
        with open(path, "w") as f:
            f.write(SECRET + "\n")
        port = free_port()
        env = webhook_env(f"http://127.0.0.1:{port}/", port, QUOTEBOT_WEBHOOK_SECRET_FILE=path)
        del env["QUOTEBOT_WEBHOOK_SECRET"]
        b = self.start(api, env=env)
        self.assertTrue(b.wait_entry("Bot started", 30), b.log)
        self.assertEqual(api.requests("setWebhook")[0].json(), {
            "url": f"http://127.0.0.1:{port}/", "secret_token": SECRET,
            "allowed_updates": ["inline_query"], "max_connections": 40})

    def test_bad_settings_stop_the_start(self):
        cases = [
            ("bad secret", {"QUOTEBOT_WEBHOOK_SECRET": "has space"}, "QUOTEBOT_WEBHOOK_SECRET"),
            ("no secret", {"QUOTEBOT_WEBHOOK_SECRET": ""}, "QUOTEBOT_WEBHOOK_SECRET"),
            ("remote plain http", {"QUOTEBOT_WEBHOOK_URL": "http://example.org/h"},
             "QUOTEBOT_WEBHOOK_URL"),
            ("listen", {"QUOTEBOT_LISTEN": "nowhere"}, "QUOTEBOT_LISTEN"),
            ("connections", {"QUOTEBOT_WEBHOOK_CONNECTIONS": "500"},
             "QUOTEBOT_WEBHOOK_CONNECTIONS"),
        ]
        for name, change, variable in cases:
            with self.subTest(name):
                api = self.fake()
                port = free_port()
                env = webhook_env(f"http://127.0.0.1:{port}/h", port)
                env.update(change)
                b = self.start(api, env=env)
                self.assertNotEqual(b.wait_exit(30), 0, b.log)
                self.assertIn(variable, b.log)
                self.assertNotIn("has space", b.log)
                self.assertEqual(api.requests(), [], "nothing may reach the Bot API")

    def test_setwebhook_refused_stops_the_start(self):
        from fake_bot_api import Fault
        api = self.fake()
        api.add_fault("setWebhook", Fault("error", code=400))
        port = free_port()
        b = self.start(api, env=webhook_env(f"http://127.0.0.1:{port}/h", port))
        self.assertNotEqual(b.wait_exit(30), 0, b.log)
        self.assertIn("Could not start the webhook", b.log)
        self.assertNotIn(SECRET, b.log)

    def test_wrong_or_missing_secret_is_refused_unsearched(self):
        # FAULT makes the stand-in search throw, which the bot logs: a
        # delivery that was searched cannot go unseen.
        api = self.fake()
        b, port = self.webhook_bot(api)
        before = b.entries()
        body = inline_update(1, "FAULT")
        cases = [
            ("missing", {}),
            ("wrong", {"X-Telegram-Bot-Api-Secret-Token": SECRET[:-1] + "1"}),
            ("prefix", {"X-Telegram-Bot-Api-Secret-Token": SECRET[:-1]}),
            ("longer", {"X-Telegram-Bot-Api-Secret-Token": SECRET + "x"}),
        ]
        for name, headers in cases:
            with self.subTest(name):
                status, reply = post(port, "/hook/a", body, headers)
                self.assertEqual(status, 401)
                self.assertEqual(reply, b"")
        time.sleep(0.2)
        self.assertEqual(b.entries(), before, "a refused delivery was acted on")
        status, reply = post(port, "/hook/a", body, {"X-Telegram-Bot-Api-Secret-Token": SECRET})
        self.assertEqual((status, reply), (200, b""))
        self.assertTrue(b.wait_entry("stand-in search fault"), b.log)

    def test_wrong_path_oversized_and_malformed_bodies(self):
        api = self.fake()
        b, port = self.webhook_bot(api)
        good = {"X-Telegram-Bot-Api-Secret-Token": SECRET, "Content-Type": "application/json"}
        before = len(b.entries())
        cases = [
            ("another path", "/hook/b", inline_update(2, "chat"), 404, False),
            ("over the bound", "/hook/a", b'{"update_id":3,"x":"' + b"y" * (300 << 10) + b'"}',
             413, False),
            ("not JSON", "/hook/a", b"{\"update_id\":", 400, True),
            ("a list", "/hook/a", b'[{"update_id":4}]', 400, True),
            ("no update_id", "/hook/a", b'{"inline_query":{"id":"x"}}', 400, True),
            ("empty", "/hook/a", b"", 400, True),
        ]
        logged = 0
        for name, path, body, want, logs in cases:
            with self.subTest(name):
                status, _ = post(port, path, body, good)
                self.assertEqual(status, want)
                logged += logs
        self.assertTrue(b.wait_entry("Webhook delivery refused: ", count=logged), b.log)
        refused = [e for e in b.entries()[before:] if e.startswith("Webhook delivery refused: ")]
        self.assertEqual(len(refused), logged, b.log)
        self.assertEqual(len(b.entries()), before + logged, b.log)
        # Still serving.
        status, reply = post(port, "/hook/a", inline_update(9, "chien"), good)
        self.assertEqual(status, 200)
        self.assertTrue(reply.startswith(b'{"method":"answerInlineQuery","inline_query_id":"q9"'))

    def test_sigterm_answers_what_is_being_served_and_keeps_the_webhook(self):
        api = self.fake()
        b, port = self.webhook_bot(api)
        got = []
        t = threading.Thread(target=lambda: got.append(post(
            port, "/hook/a", inline_update(11, "SLEEP1 chien"),
            {"X-Telegram-Bot-Api-Secret-Token": SECRET})))
        t.start()
        time.sleep(0.4)  # the delivery is being searched
        b.proc.send_signal(signal.SIGTERM)
        self.assertEqual(b.wait_exit(15), 0, b.log)
        t.join(5)
        self.assertEqual(len(got), 1)
        status, reply = got[0]
        self.assertEqual(status, 200)
        self.assertTrue(reply.startswith(b'{"method":"answerInlineQuery","inline_query_id":"q11"'),
                        reply[:80])
        self.assertEqual(b.entries()[-1], "Bot stopped", b.log)
        self.assertEqual([r.api_method for r in api.requests()], ["getMe", "setWebhook"])
        self.assertFalse(wait_listening(port, 0.5), "still listening after the stop")

    def test_other_updates_get_an_empty_success(self):
        api = self.fake()
        b, port = self.webhook_bot(api)
        status, reply = post(port, "/hook/a", b'{"update_id":5,"message":{"text":"hi"}}',
                             {"X-Telegram-Bot-Api-Secret-Token": SECRET})
        self.assertEqual((status, reply), (200, b""))


class ByteEquality(WebhookBase):
    """Webhook answers, in the delivery's reply, are polling mode's bytes."""

    QUERIES = ["chat", "chien", "", "zzzunknownzzz", "CHAT rêve", "un autre"]

    def polling_answers(self):
        api = self.fake()
        b = self.start(api)
        self.assertTrue(b.wait_entry("Bot started", 30), b.log)
        ids = api.add_inline_queries(self.QUERIES)
        return self.collect(api, b, ids, lambda: {
            r.json()["inline_query_id"]: r.body for r in api.requests("answerInlineQuery")})

    def collect(self, api, bot, ids, answers):
        # Every query is handled (answered or logged as not found) first.
        want = self.found
        self.assertTrue(api.wait_for(lambda: len(answers()) >= want, 15), bot.log)
        time.sleep(0.3)
        got = answers()
        self.assertEqual(len(got), want, bot.log)
        self.assertEqual(set(got), {f"q{i}" for i in ids} - self.unanswered(ids))
        return got

    def unanswered(self, ids):
        return {f"q{i}" for i, q in zip(ids, self.QUERIES) if not self.matches(q)}

    def matches(self, q):
        if self.program_name == "bot":
            return q not in ("", "zzzunknownzzz")
        words = q.lower().split()
        return bool(words) and any(all(w in c["quote"].lower() for w in words) for c in CATALOGUE)

    @property
    def found(self):
        return sum(self.matches(q) for q in self.QUERIES)

    def check(self):
        polling = self.polling_answers()
        self.assertGreater(len(polling), 0)

        api = self.fake()
        b, _ = self.webhook_bot(api)
        ids = api.add_inline_queries(self.QUERIES)
        in_reply = self.collect(api, b, ids, lambda: {
            json.loads(body)["inline_query_id"]: body
            for _, body in api.delivery_replies() if body})
        self.assertEqual(in_reply.keys(), polling.keys())
        for qid, body in in_reply.items():
            self.assertTrue(body.startswith(b"{" + METHOD), body[:80])
            self.assertEqual(b"{" + body[len(METHOD) + 1:], polling[qid], qid)
        self.assertEqual(api.requests("answerInlineQuery"), [])

    def test_answers_match_polling_mode(self):
        self.check()


class ByteEqualityBot(ByteEquality):
    program_name = "bot"


class BehindNginx(WebhookBase):
    """Three replicas behind a real nginx; one is killed in the middle."""

    REPLICAS = 3

    def setUp(self):
        super().setUp()
        if NGINX[0] is None:
            self.skipTest("nginx is not installed (scripts/setup installs it)")

    def replicas(self, api, connections=20):
        ports = [free_port() for _ in range(self.REPLICAS)]
        nginx = Nginx(NGINX[0], ports)
        self.addCleanup(nginx.close)
        self.assertTrue(wait_listening(nginx.port, 10), nginx.proc.stderr.read1(4096)
                        if nginx.proc.poll() is not None else nginx.log())
        url = f"http://127.0.0.1:{nginx.port}/hook"
        bots = []
        for p in ports:
            b = self.start(api, env=webhook_env(url, p,
                                                QUOTEBOT_WEBHOOK_CONNECTIONS=str(connections)))
            bots.append(b)
        for b in bots:
            self.assertTrue(b.wait_entry("Bot started", 30), b.log)
        self.assertTrue(all(wait_listening(p) for p in ports))
        return nginx, bots

    def offer(self, api, texts, rate, during=None):
        """Adds the queries at `rate` per second; calls during() halfway."""
        ids = []
        step = max(1, rate // 50)
        start = time.monotonic()
        for i in range(0, len(texts), step):
            if during is not None and i >= len(texts) // 2:
                during()
                during = None
            ids += api.add_inline_queries(texts[i:i + step])
            delay = start + (i + step) / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        return ids

    @staticmethod
    def served(bot):
        # One "{watch, thumbnail}" line per quote answered.
        return sum(e.startswith("{https://www.youtube.com/watch?v=") for e in bot.entries())

    def test_every_query_answered_once_across_replicas(self):
        api = self.fake()
        nginx, bots = self.replicas(api)
        regs = api.requests("setWebhook")
        self.assertEqual(len(regs), self.REPLICAS)
        self.assertEqual(len({r.body for r in regs}), 1, "the replicas registered differently")
        texts = ["chat", "chien", "autre"] * 300
        ids = self.offer(api, texts, 600)
        self.answered(api, [f"q{i}" for i in ids], 30)
        per_qid = {}
        for qid, _, _ in api.answers():
            per_qid[qid] = per_qid.get(qid, 0) + 1
        self.assertEqual(set(per_qid), {f"q{i}" for i in ids})
        self.assertEqual(max(per_qid.values()), 1, "a query was answered twice")
        self.assertEqual(api.delivery_failures, 0, nginx.log())
        for b in bots:
            self.assertGreater(self.served(b), 0, "a replica served nothing")

    def test_a_replica_killed_mid_run(self):
        api = self.fake()
        nginx, bots = self.replicas(api)
        victim = bots[1]
        # SLEEP1 queries keep deliveries in flight on every replica when the
        # kill comes.
        texts = ["chat", "chien", "SLEEP1 autre"] * 300
        undelivered = []

        def kill():
            undelivered.append(api.pending_deliveries())
            victim.proc.send_signal(signal.SIGKILL)
        ids = self.offer(api, texts, 300, during=kill)
        victim.wait_exit(10)
        qids = {f"q{i}" for i in ids}
        self.answered(api, qids, 60)
        per_qid = {}
        for qid, _, _ in api.answers():
            per_qid[qid] = per_qid.get(qid, 0) + 1
        self.assertEqual(set(per_qid), qids)
        self.assertEqual(max(per_qid.values()), 1, "a query was answered twice")
        failed = [(uid, st) for uid, st, _ in api.delivery_log()
                  if not (isinstance(st, int) and 200 <= st < 300)]
        # Only what was in flight on the killed replica can fail, once each;
        # each failure was delivered again and answered.
        failed_ids = [uid for uid, _ in failed]
        self.assertEqual(len(failed_ids), len(set(failed_ids)), failed)
        self.assertLessEqual(len(failed), 20, failed)
        retried_ok = {uid for uid, st, _ in api.delivery_log()
                      if isinstance(st, int) and 200 <= st < 300} >= set(failed_ids)
        self.assertTrue(retried_ok)
        # nginx names the replica of every delivery it could not complete.
        victim_port = int(victim.listen.rsplit(":", 1)[1])
        upstreams = re.findall(r'upstream: "http://127\.0\.0\.1:(\d+)/', nginx.log())
        self.assertGreaterEqual(len(upstreams), len(failed), nginx.log())
        self.assertEqual({int(p) for p in upstreams} - {victim_port}, set(), nginx.log())
        survivors = [self.served(b) for b in bots if b is not victim]
        self.assertTrue(all(n > 0 for n in survivors))
        sys.stderr.write(f"\n  undelivered at the kill: {undelivered[0]}; deliveries failed: "
                         f"{len(failed)} {sorted(set(st for _, st in failed), key=str)}\n")


def main():
    args = sys.argv[1:]
    rest = []
    while args:
        a = args.pop(0)
        if a in ("--standin", "--bot"):
            PROGRAMS[a[2:]] = os.path.abspath(args.pop(0))
        elif a == "--nginx":
            NGINX[0] = args.pop(0)
        else:
            rest.append(a)
    if NGINX[0] is None:
        NGINX[0] = find_nginx()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
