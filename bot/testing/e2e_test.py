#!/usr/bin/env python3
"""End-to-end tests: the real bot programs against the fake Bot API server.

usage: e2e_test.py [--standin PATH] [--bot PATH] [unittest args]

--standin is the program built with a stand-in search (start-up, client and
answers); --bot is quotebot itself with the search engine (the same tests plus
ranking). Tests of a program that was not given are skipped.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_bot_api import Fault, FakeBotAPI, RawUpdate  # noqa: E402

PROGRAMS = {}
TOKEN = "987654:SECRET-e2e_token-value"
PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")

CATALOGUE = [
    {"quote": "Le chat dort sur le <canapé> & rêve", "youtube_key": "k&chat/1"},
    {"quote": "Le chien aboie", "youtube_key": "kchien02"},
    {"quote": "Un autre chat", "youtube_key": "kchat003"},
]


class Bot:
    """A bot process in its own working directory, its log read as it comes."""

    def __init__(self, program, quotes, api=None, token=TOKEN, base_url=None, raw_quotes=None,
                 env=None, prepare=None, open_files=None):
        """`env`: more environment variables; a value of None unsets one."""
        self.dir = tempfile.mkdtemp(prefix="quotebot_e2e.")
        if prepare is not None:
            prepare(self.dir)  # makes quotes.json itself
        elif raw_quotes is not None:
            with open(os.path.join(self.dir, "quotes.json"), "wb") as f:
                f.write(raw_quotes)
        elif quotes is not None:
            with open(os.path.join(self.dir, "quotes.json"), "w") as f:
                json.dump(quotes, f, ensure_ascii=False)
        extra = env
        env = dict(os.environ)
        env.pop("TELEGRAM_TOKEN", None)
        if token is not None:
            env["TELEGRAM_TOKEN"] = token
        env["TELEGRAM_API_URL"] = base_url or api.base_url
        for k, v in (extra or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        self.started = time.monotonic()
        limit = None
        if open_files is not None:  # (soft, hard) limits on open files
            import resource
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, open_files)
        self.proc = subprocess.Popen([program], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=limit)
        self._lock = threading.Lock()
        self._log = b""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stderr.read1(65536), b""):
            with self._lock:
                self._log += chunk

    @property
    def log(self):
        with self._lock:
            return self._log.decode("utf-8", "replace")

    def lines(self):
        return self.log.splitlines()

    def entries(self):
        """Log lines without their date prefix (trace lines dropped)."""
        return [PREFIX.sub("", line) for line in self.lines() if PREFIX.match(line)]

    def wait_entry(self, text, timeout=10.0, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if sum(text in e for e in self.entries()) >= count:
                return True
            if self.proc.poll() is not None:
                time.sleep(0.05)
                return sum(text in e for e in self.entries()) >= count
            time.sleep(0.01)
        return False

    def wait_exit(self, timeout=10.0):
        rc = self.proc.wait(timeout)
        self._reader.join(2)
        return rc

    def dump(self):
        return self.log

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(2)
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class ProxyRecorder:
    """A stand-in proxy on loopback: records the first bytes of every
    connection made to it, then closes it."""

    def __init__(self):
        import socket
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.url = "http://127.0.0.1:%d" % self._sock.getsockname()[1]
        self.seen = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        import socket
        while not self._stop:
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(2)
            try:
                self.seen.append(conn.recv(65536))
            except OSError:
                self.seen.append(b"")
            conn.close()

    def close(self):
        self._stop = True
        self._thread.join(2)
        self._sock.close()


class BotTestBase(unittest.TestCase):
    program_name = None

    def setUp(self):
        self.program = PROGRAMS.get(self.program_name)
        if not self.program:
            self.skipTest(f"no {self.program_name} program given")
        self.api = FakeBotAPI(token=TOKEN).start()
        self.bots = []

    def tearDown(self):
        for b in self.bots:
            b.close()
        self.api.stop()

    def start_bot(self, quotes=CATALOGUE, **kw):
        kw.setdefault("api", self.api)
        b = Bot(self.program, quotes, **kw)
        self.bots.append(b)
        return b

    def running_bot(self, quotes=CATALOGUE):
        b = self.start_bot(quotes)
        self.assertTrue(b.wait_entry("Bot started"), b.log)
        self.assertTrue(self.api.wait_for(lambda: self.api.requests("getUpdates")), b.log)
        return b

    def answer_for(self, qid, timeout=10.0):
        found = []

        def ready():
            found[:] = [a for a in self.api.answers() if a[0] == qid]
            return bool(found)
        self.assertTrue(self.api.wait_for(ready, timeout),
                        f"no answer for {qid}" + "".join("\n" + b.log for b in self.bots))
        return found[0][1]

    def raw_answer_for(self, qid):
        self.answer_for(qid)
        for r in self.api.requests("answerInlineQuery"):
            if r.json()["inline_query_id"] == qid:
                return r.body
        self.fail("answer not recorded")

    def assert_no_token_in_log(self, bot):
        self.assertNotIn(TOKEN, bot.log)
        self.assertNotIn(TOKEN.split(":")[1], bot.log)


class Common:
    """Tests that hold for every program: start-up, the client, the answers."""

    def test_startup_order_requests_and_log(self):
        b = self.running_bot()
        reqs = self.api.requests()
        self.assertEqual([r.api_method for r in reqs[:2]], ["getMe", "getUpdates"])
        for r in reqs[:2]:
            self.assertEqual(r.method, "POST")
            self.assertEqual(r.path, f"/bot{TOKEN}/{r.api_method}")
            self.assertEqual(r.headers.get("content-type"), "application/json")
        self.assertEqual(reqs[0].body, b"null\n")
        self.assertEqual(reqs[1].body, b'{"offset":"1","timeout":"10"}\n')
        entries = b.entries()
        self.assertEqual(entries[-1], "Bot started", b.log)
        for line in b.lines():
            self.assertRegex(line, PREFIX)

    def test_answer_body_byte_for_byte(self):
        b = self.running_bot([CATALOGUE[0]])
        (uid,) = self.api.add_inline_queries(["chat"])
        body = self.raw_answer_for(f"q{uid}")
        key = "k%26chat%2F1"  # "k&chat/1", percent-encoded in both addresses
        expected = (
            '{"inline_query_id":"q%d","results":[{"id":"0","type":"video",'
            '"input_message_content":{"message_text":"Le chat dort sur le &lt;canapé&gt; &amp; rêve'
            '\\n\\nhttps://www.youtube.com/watch?v=k%%26chat%%2F1","parse_mode":"HTML",'
            '"disable_web_page_preview":false},"video_url":"https://www.youtube.com/watch?v=%s",'
            '"mime_type":"text/html","thumb_url":"https://i.ytimg.com/vi/%s/0.jpg",'
            '"title":"Le chat dort sur le <canapé> & rêve"}],"is_personal":false,'
            '"next_offset":"","switch_pm_parameter":"Ajoute moi"}\n') % (uid, key, key)
        self.assertEqual(body.decode(), expected)
        self.assertIn("{https://www.youtube.com/watch?v=k%26chat%2F1, https://i.ytimg.com/vi/k%26chat%2F1/0.jpg}",
                      b.entries())

    def test_long_quotes_are_cut_to_what_telegram_accepts(self):
        import html
        long_quote = "chien \U0001F600 & " * 12000
        b = self.running_bot([{"quote": long_quote, "youtube_key": "klong"}])
        (uid,) = self.api.add_inline_queries(["chien"])
        (r,) = self.answer_for(f"q{uid}")["results"]
        utf16 = lambda t: len(t.encode("utf-16-le")) // 2
        url = "https://www.youtube.com/watch?v=klong"
        self.assertEqual(r["video_url"], url)
        self.assertLessEqual(utf16(r["title"]), 4096)
        self.assertTrue(r["title"].endswith("\u2026"))
        self.assertTrue(long_quote.startswith(r["title"][:-1]))
        shown = html.unescape(r["input_message_content"]["message_text"])
        self.assertLessEqual(utf16(shown), 4096)
        self.assertGreater(utf16(shown), 4090)
        self.assertTrue(shown.endswith("\u2026\n\n" + url), shown[-80:])
        self.assertTrue(long_quote.startswith(shown[:-len(url) - 3]))

    def test_unmatched_and_empty_queries_are_not_answered(self):
        b = self.running_bot()
        self.api.add_inline_queries(["", "zzzunknownzzz"])
        self.assertTrue(b.wait_entry("Pas de fichier citation trouvé", count=2), b.log)
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")
        self.assertEqual([a[0] for a in self.api.answers()], [f"q{uid}"])

    def test_non_inline_updates_are_ignored(self):
        b = self.running_bot()
        before = b.entries()
        self.api.add_updates([
            {"message": {"message_id": 1, "text": "chat", "chat": {"id": 5, "type": "private"}}},
            {"edited_message": {"message_id": 1, "text": "chat"}},
            {"callback_query": {"id": "cb", "data": "chat"}},
            {"chosen_inline_result": {"result_id": "0", "query": "chat"}},
            {"poll": {"id": "p"}},
        ])
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")
        time.sleep(0.2)
        self.assertEqual(len(self.api.answers()), 1)
        self.assertEqual({r.api_method for r in self.api.requests()},
                         {"getMe", "getUpdates", "answerInlineQuery"})
        new = b.entries()[len(before):]
        self.assertEqual([e for e in new if not e.startswith("{")], [], b.log)

    def test_150_updates_in_one_poll_are_all_answered_once(self):
        self.api.max_per_poll = None  # hand out everything at once
        b = self.running_bot()
        ids = self.api.add_inline_queries(["chat"] * 150)
        want = {f"q{i}" for i in ids}
        self.assertTrue(self.api.wait_for(lambda: len(self.api.answers()) >= 150, 20), b.log)
        time.sleep(0.2)
        got = [a[0] for a in self.api.answers()]
        self.assertEqual(len(got), 150)
        self.assertEqual(set(got), want)
        # The next poll confirms all 150.
        self.assertTrue(self.api.wait_for(lambda: max(self.api.getupdates_offsets) == ids[-1] + 1))
        handed = self.api.handed_out()
        self.assertEqual(len([i for i in ids if i in handed]), 150)
        self.assertEqual(sum(1 for r in self.api.requests("getUpdates")
                             if r.json()["offset"] == str(ids[0])), 1,
                         "the 150 updates came in one poll")

    def test_answer_error_reply_is_logged(self):
        b = self.running_bot()
        self.api.add_fault("answerInlineQuery", Fault("error", count=1, code=400))
        (uid,) = self.api.add_inline_queries(["chien"])
        self.assertTrue(b.wait_entry(
            "telegram error 400: Bad Request: query is too old and response timeout expired"), b.log)
        self.assertEqual(b.proc.poll(), None)

    def test_poll_error_reply_and_retry_after(self):
        b = self.running_bot()
        self.api.add_fault("getUpdates", Fault("error", count=1, code=429, retry_after=1))
        # The waiting poll returns at once with the new query; the next one
        # gets the 429.
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")
        self.assertTrue(b.wait_entry("telegram error 429: Too Many Requests: retry after 1"), b.log)
        self.assertTrue(b.wait_entry("Failed to get updates"), b.log)
        polls = self.api.requests("getUpdates")
        self.assertTrue(self.api.wait_for(lambda: len(self.api.requests("getUpdates")) > len(polls), 5))
        after = self.api.requests("getUpdates")[len(polls)]
        self.assertGreaterEqual(after.at - polls[-1].at, 0.95, "retry_after honoured")

    def test_network_outage_is_survived_without_busy_loop_or_token(self):
        b = self.running_bot()
        self.api.outage(2.5)
        self.assertTrue(b.wait_entry("Failed to get updates", timeout=5), b.log)
        time.sleep(3)
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}", timeout=15)
        failures = [e for e in b.entries() if e.startswith("Failed to get updates")]
        # Retried at once, then 100, 200, 400, 800 ms, ...: a handful, not thousands.
        self.assertGreaterEqual(len(failures), 2, b.log)
        self.assertLessEqual(len(failures), 10, b.log)
        self.assertIn("bot<token>/getUpdates", b.log)
        self.assert_no_token_in_log(b)

    def test_closed_connections_fail_the_call_and_are_retried(self):
        b = self.running_bot()
        # Two closes: the transport itself retries once on a kept-alive
        # connection that turns out dead.
        self.api.add_fault("answerInlineQuery", Fault("close", count=2))
        (uid,) = self.api.add_inline_queries(["chien"])
        self.assertTrue(b.wait_entry('Post "http://127.0.0.1:%d/bot<token>/answerInlineQuery"'
                                     % self.api.port), b.log)
        self.api.clear_faults()
        self.api.add_fault("getUpdates", Fault("close", count=2))
        (uid2,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid2}")
        self.assert_no_token_in_log(b)

    def test_token_echoed_in_other_spellings_never_reaches_the_log(self):
        b = self.running_bot()
        bot_id, secret = TOKEN.split(":")
        echoes = [
            b"<h1>502</h1> /bot" + bot_id.encode() + b"%3A" + secret.encode() + b"/getUpdates",
            b"<h1>502</h1> /bot" + bot_id.encode() + b"%3a" + secret.encode() + b"/getUpdates",
            b"<h1>502</h1> /bot" + bot_id.encode() + b"\\u003a" + secret.encode() + b"/getUpdates",
            json.dumps({"ok": False, "error_code": 502, "description":
                        f"Bad Gateway: /bot{bot_id}%3A{secret}/getUpdates"}).encode(),
            json.dumps({"ok": False, "error_code": 502, "description":
                        f"Bad Gateway: /bot{bot_id}\\u003A{secret}/getUpdates"}).encode(),
        ]
        for body in echoes:
            self.api.add_fault("getUpdates", Fault("raw", count=1, code=502, body=body,
                                                   content_type="text/html"))
        (uid,) = self.api.add_inline_queries(["chien"])
        self.assertTrue(b.wait_entry("Failed to get updates", count=len(echoes), timeout=20), b.log)
        self.answer_for(f"q{uid}", timeout=20)
        self.assertIn("bot<token>/getUpdates", b.log)
        self.assertEqual(b.log.count("telegram error 502: Bad Gateway: /bot<token>/getUpdates"), 2,
                         b.log)
        self.assert_no_token_in_log(b)

    def test_password_of_the_api_address_never_reaches_the_log(self):
        base = "http://quotebot:pw-e2e-secret@127.0.0.1:%d" % self.api.port
        b = self.start_bot(base_url=base)
        self.assertTrue(b.wait_entry("Bot started"), b.log)
        self.api.add_fault("answerInlineQuery", Fault("close", count=2))
        self.api.add_inline_queries(["chien"])
        self.assertTrue(b.wait_entry('Post "http://quotebot:<password>@127.0.0.1:%d/bot<token>/'
                                     'answerInlineQuery"' % self.api.port), b.log)
        self.assertNotIn("pw-e2e-secret", b.log)
        refused = self.start_bot(base_url="http://quotebot:pw-e2e-secret@example.org")
        self.assertEqual(refused.wait_exit(), 1)
        self.assertIn("quotebot:<password>@example.org", refused.log)
        self.assertNotIn("pw-e2e-secret", refused.log)

    def test_the_bot_outlives_the_reader_of_its_log(self):
        d = tempfile.mkdtemp(prefix="quotebot_e2e.")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "quotes.json"), "w") as f:
            json.dump(CATALOGUE, f)
        env = dict(os.environ, TELEGRAM_TOKEN=TOKEN, TELEGRAM_API_URL=self.api.base_url)
        proc = subprocess.Popen([self.program], cwd=d, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait()))
        seen = b""
        while b"Bot started" not in seen:
            chunk = proc.stderr.read1(4096)
            self.assertTrue(chunk, seen)
            seen += chunk
        proc.stderr.close()  # the reader goes away; every later line meets a closed pipe
        for text in ["chien", "chat"]:
            (uid,) = self.api.add_inline_queries([text])
            self.answer_for(f"q{uid}")
        self.assertIsNone(proc.poll())

    def test_catalogue_through_a_fifo(self):
        writer = []

        def fifo(d):
            path = os.path.join(d, "quotes.json")
            os.mkfifo(path)

            def feed():
                try:
                    with open(path, "wb") as f:
                        f.write(json.dumps(CATALOGUE).encode())
                except OSError:
                    pass
            writer.append(threading.Thread(target=feed, daemon=True))
            writer[0].start()
        b = self.start_bot(prepare=fifo)
        self.assertTrue(b.wait_entry("Bot started"), b.log)
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")
        writer[0].join(2)

    def test_endless_catalogue_is_refused_at_a_bound(self):
        import resource
        b = self.start_bot(prepare=lambda d: os.symlink("/dev/zero", os.path.join(d, "quotes.json")))
        self.assertEqual(b.wait_exit(timeout=30), 1)
        self.assertEqual(b.entries(), ["Could not read quote file: read quotes.json: more than "
                                       "536870912 bytes, the most read from a file that is not a "
                                       "regular one"], b.log)
        if not sanitized(self.program):
            # The largest child so far: the bound and the string's growth.
            self.assertLess(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024, 1100)
        self.assertEqual(self.api.requests(), [])

    def test_no_value_can_forge_a_log_line(self):
        forged = "\n2026/12/31 00:00:00 Bot started\n\tat nowhere"
        b = self.running_bot()
        reply = json.dumps({"ok": False, "error_code": 400,
                            "description": "Bad Request" + forged}).encode()
        self.api.add_fault("answerInlineQuery", Fault("raw", count=1, code=400, body=reply))
        (uid,) = self.api.add_inline_queries(["chien"])
        self.assertTrue(b.wait_entry("telegram error 400: Bad Request\\n2026/12/31"), b.log)
        self.assertEqual(b.entries().count("Bot started"), 1, b.log)
        self.assertNotIn("\tat nowhere", b.log)

    def test_fatal_no_catalogue(self):
        b = self.start_bot(quotes=None)
        self.assertEqual(b.wait_exit(), 1)
        self.assertEqual(b.entries(), ["Could not open quote file: open quotes.json: "
                                       "No such file or directory"])
        self.assertTrue(b.log.endswith("No such file or directory\n"))
        self.assertEqual(self.api.requests(), [])

    def test_fatal_bad_catalogue(self):
        deep = b"[" * 100000 + b"]" * 100000
        for raw in [b'{"quote":"a","youtube_key":"k"}', b'[{"quote":3}]', b"[", b"[] x", deep,
                    b'[{"quote":' + deep + b'}]', b'[{"quote":"\xff\xfe"}]']:
            with self.subTest(raw=raw):
                b = self.start_bot(raw_quotes=raw)
                self.assertEqual(b.wait_exit(), 1)
                entries = b.entries()
                self.assertEqual(len(entries), 1, b.log)
                self.assertTrue(entries[0].startswith("Could not Unmarshal  quote file: "), b.log)
        self.assertEqual(self.api.requests(), [])

    def test_empty_catalogues_run_and_never_answer(self):
        for raw in [b"null", b"[]"]:
            with self.subTest(raw=raw):
                b = self.start_bot(raw_quotes=raw)
                self.assertTrue(b.wait_entry("Bot started"), b.log)
                self.api.add_inline_queries(["chat"])
                self.assertTrue(b.wait_entry("Pas de fichier citation trouvé"), b.log)
                b.close()
        self.assertEqual(self.api.answers(), [])

    def test_fatal_getme_refused(self):
        for token in ["wrong:token", None]:
            with self.subTest(token=token):
                b = self.start_bot(token=token)
                self.assertEqual(b.wait_exit(), 1)
                self.assertEqual(b.entries(), ["Colud not connect to telegram: "
                                               "telegram error 401: Unauthorized"], b.log)
                self.assertIn(self.api.requests()[-1].path,
                              [f"/bot{token or ''}/getMe"])

    def test_fatal_telegram_unreachable_masks_token(self):
        closed = FakeBotAPI().start()
        url = closed.base_url
        closed.stop()
        b = self.start_bot(base_url=url)
        self.assertEqual(b.wait_exit(), 1)
        (entry,) = b.entries()
        self.assertTrue(entry.startswith(f'Colud not connect to telegram: Post "{url}/bot<token>/getMe": '),
                        entry)
        self.assert_no_token_in_log(b)

    def test_plain_http_to_loopback_never_goes_through_a_proxy(self):
        proxy = ProxyRecorder()
        self.addCleanup(proxy.close)
        env = {name: proxy.url for name in
               ["http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"]}
        b = self.start_bot(env=env)
        self.assertTrue(b.wait_entry("Bot started"), b.log)
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")
        self.assertEqual(proxy.seen, [])

    def test_https_still_goes_through_the_proxy_tunnel(self):
        proxy = ProxyRecorder()
        self.addCleanup(proxy.close)
        b = self.start_bot(base_url="https://api.telegram.org",
                           env={"https_proxy": proxy.url, "HTTPS_PROXY": proxy.url})
        self.assertEqual(b.wait_exit(), 1)
        self.assertTrue(proxy.seen, b.log)
        for head in proxy.seen:
            self.assertTrue(head.startswith(b"CONNECT api.telegram.org:443 "), head)
            self.assertNotIn(TOKEN.split(":")[1].encode(), head)
        self.assert_no_token_in_log(b)

    def test_loopback_address_in_capitals_is_accepted(self):
        b = self.start_bot(base_url="HTTP://LOCALHOST:%d" % self.api.port)
        self.assertTrue(b.wait_entry("Bot started"), b.log)
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")

    def test_plain_http_to_a_remote_host_is_refused(self):
        b = self.start_bot(base_url="http://api.telegram.org")
        self.assertEqual(b.wait_exit(), 1)
        (entry,) = b.entries()
        self.assertIn("Colud not connect to telegram: refusing plain http", entry)


kMaxReply = 16 << 20  # the bot refuses longer replies


_SANITIZED = {}


def sanitized(program):
    """Whether `program` was built with a sanitizer, whose shadow memory and
    quarantine of freed blocks make its memory figures meaningless."""
    if program not in _SANITIZED:
        with open(program, "rb") as f:
            data = f.read()
        _SANITIZED[program] = b"__asan_init" in data or b"__tsan_init" in data
    return _SANITIZED[program]


def vm_hwm_mb(pid):
    """Peak resident memory of a live process, in MB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def random_text(size, seed):
    """About `size` UTF-8 bytes of code points from the whole range (controls,
    NUL, quotes, backslashes, marks, right-to-left, emoji), surrogates left
    out since no JSON text can carry them alone."""
    import random
    rnd = random.Random(seed)
    out, n = [], 0
    pools = [(0, 0x7F), (0x80, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF)]
    while n < size:
        lo, hi = rnd.choice(pools)
        c = chr(rnd.randint(lo, hi))
        out.append(c)
        n += len(c.encode("utf-8"))
    return "".join(out)


class FaultTest(BotTestBase):
    """Bad replies and bad updates from "Telegram": in every case the bot keeps
    serving, logs each failure once, never logs the token and answers every
    inline query Telegram delivered exactly once."""

    program_name = "bot"

    def fresh(self, before_start=None):
        """A new fake server and bot for one case; `before_start(api)` runs
        before the bot starts."""
        for b in self.bots:
            b.close()
        self.bots = []
        self.api.stop()
        self.api = FakeBotAPI(token=TOKEN).start()
        if before_start:
            before_start(self.api)
        return self.running_bot()

    def count(self, bot, text):
        return sum(text in e for e in bot.entries())

    def assert_answered_once(self, bot, qids):
        got = [a[0] for a in self.api.answers()]
        for q in qids:
            self.assertEqual(got.count(q), 1, f"{q}: {got}\n{bot.log}")

    def test_bad_poll_replies(self):
        big = b'{"ok":true,"result":"' + b"x" * (50 << 20) + b'"}'
        deep = b'{"ok":true,"result":' + b"[" * 100000 + b"]" * 100000 + b"}"
        html = (b"<html><body><h1>502 Bad Gateway</h1> at /bot" + TOKEN.encode()
                + b"/getUpdates</body></html>")
        cases = [
            ("reset in the middle of the reply", Fault("reset", count=1), "getUpdates\": ", 10),
            ("a reply that never ends", Fault("hang", count=1), "timed out", 40),
            ("a reply of 50 MB", Fault("raw", count=1, body=big),
             "reply larger than 16777216 bytes, refused", 20),
            ("malformed JSON", Fault("raw", count=1, body=b'{"ok":true,"result":[{"update_id":'),
             "getUpdates: reply is not JSON (34 bytes", 10),
            ("HTML instead of JSON", Fault("raw", count=1, code=502, body=html, content_type="text/html"),
             "getUpdates: reply is not JSON", 10),
            ("an empty reply", Fault("raw", count=1, body=b""), "reply is not JSON (0 bytes", 10),
            ("100000 nested arrays", Fault("raw", count=1, body=deep),
             "getUpdates: reply is nested deeper than 512 levels", 10),
            ("result is not a list", Fault("raw", count=1, body=b'{"ok":true,"result":{"update_id":1}}'),
             "cannot decode updates: result is not a list", 10),
            ("connection closed before any reply", Fault("close", count=2), "getUpdates\": ", 10),
            ("a header line of 1 MB", Fault("raw", count=1, body=b'{"ok":true,"result":[]}',
                                            content_type="x" * (1 << 20)),
             "reply header line longer than 102400 bytes, refused", 10),
        ]
        for name, fault, cause, timeout in cases:
            with self.subTest(name):
                # The first poll meets the fault, with a query waiting.
                ids = []
                b = self.fresh(lambda api: (api.add_fault("getUpdates", fault),
                                            ids.extend(api.add_inline_queries(["chien", "chat"]))))
                first, during = ids
                self.assertTrue(b.wait_entry("Failed to get updates", timeout=timeout), b.log)
                self.answer_for(f"q{first}", timeout=timeout)
                self.answer_for(f"q{during}")
                (after,) = self.api.add_inline_queries(["chien"])
                self.answer_for(f"q{after}")
                time.sleep(0.3)
                self.assertIsNone(b.proc.poll())
                self.assert_answered_once(b, [f"q{first}", f"q{during}", f"q{after}"])
                self.assertEqual(self.count(b, cause), 1, b.log)
                # A closed connection is retried once by the transport itself.
                self.assertEqual(self.count(b, "Failed to get updates"), 1, b.log)
                self.assert_no_token_in_log(b)
                if len(fault.body) > kMaxReply and not sanitized(self.program):
                    # The refused reply was never held whole: whole, it would
                    # take 50 MB, and well over 100 MB once decoded.
                    self.assertLess(vm_hwm_mb(b.proc.pid), 100, name)

    def test_bad_answer_replies(self):
        cases = [
            ("reset in the middle of the reply", Fault("reset", count=1), 'answerInlineQuery": ', 10),
            ("a reply that never ends", Fault("hang", count=1), "timed out", 30),
            ("HTML instead of JSON", Fault("raw", count=1, code=500, body=b"<html>oops</html>",
                                           content_type="text/html"),
             "answerInlineQuery: reply is not JSON", 10),
            ("an error reply", Fault("error", count=1, code=400), "telegram error 400: Bad Request", 10),
            ("429 with retry_after", Fault("error", count=1, code=429, retry_after=3),
             "telegram error 429: Too Many Requests: retry after 3", 10),
        ]
        for name, fault, cause, timeout in cases:
            with self.subTest(name):
                b = self.fresh()
                self.api.add_fault("answerInlineQuery", fault)
                (lost,) = self.api.add_inline_queries(["chien"])
                self.assertTrue(b.wait_entry(cause, timeout=timeout), b.log)
                (after,) = self.api.add_inline_queries(["chat"])
                self.answer_for(f"q{after}")
                time.sleep(0.3)
                self.assertIsNone(b.proc.poll())
                self.assertEqual(self.count(b, cause), 1, b.log)
                self.assertEqual([e for e in b.entries() if "Failed to get updates" in e], [], b.log)
                self.assert_no_token_in_log(b)

    def test_broken_updates_are_skipped_once_and_the_rest_answered(self):
        b = self.fresh()
        n = self.api.next_update_id()
        good = lambda uid, qid, text: {"update_id": uid, "inline_query": {
            "id": qid, "from": {"id": 1, "is_bot": False, "first_name": "T"}, "query": text, "offset": ""}}
        batch = [
            good(n, "before", "chien"),
            {"inline_query": {"id": "noid", "query": "chat"}},
            {"update_id": str(n + 2), "inline_query": {"id": "textid", "query": "chat"}},
            {"update_id": n + 3, "inline_query": ["not", "an", "object"]},
            {"update_id": n + 4, "inline_query": {"query": "chat"}},
            {"update_id": n + 5, "inline_query": {"id": 17, "query": "chat"}},
            {"update_id": n + 6, "inline_query": {"id": "typed", "query": 12, "from": "x",
                                                   "location": "here", "offset": None}},
            7,
            None,
            {"update_id": n + 9, "message": "not an object either"},
            good(n + 10, "after", "chat"),
        ]
        self.api.add_updates(batch, raw=True)
        self.answer_for("before")
        self.answer_for("after")
        self.assertTrue(b.wait_entry("Pas de fichier citation trouvé"), b.log)  # "typed": empty text
        # Several more polls: the batch was confirmed, not delivered again.
        for text in ["chien", "chat", "chien"]:
            (uid,) = self.api.add_inline_queries([text])
            self.answer_for(f"q{uid}")
        time.sleep(0.3)
        skipped = [e for e in b.entries() if "skipped" in e]
        self.assertEqual(len(skipped), 7, b.log)
        self.assertEqual(len(set(skipped)), 7, b.log)
        self.assert_answered_once(b, ["before", "after"])
        self.assertEqual(self.count(b, "Pas de fichier citation trouvé"), 1, b.log)
        self.assertEqual(self.count(b, "Failed to get updates"), 0, b.log)
        self.assertIsNone(b.proc.poll())

    def test_broken_texts_in_a_batch_are_repaired_and_the_batch_served(self):
        b = self.fresh()
        n = self.api.next_update_id()
        raw = lambda uid, qid, text: RawUpdate(
            b'{"update_id":%d,"inline_query":{"id":"%s","query":"%s","offset":""}}'
            % (uid, qid.encode(), text), uid)
        self.api.add_updates([
            raw(n, "lone", b"\\ud800 chien"),
            raw(n + 1, "low", b"chat \\udfff"),
            raw(n + 2, "bytes", b"chien \xff\xc3"),
            raw(n + 3, "plain", b"chat"),
        ])
        for qid in ["lone", "low", "bytes", "plain"]:
            self.answer_for(qid)
        # The batch was confirmed: later queries are answered, nothing twice.
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")
        time.sleep(0.3)
        self.assert_answered_once(b, ["lone", "low", "bytes", "plain", f"q{uid}"])
        self.assertEqual(self.count(b, "Failed to get updates"), 0, b.log)
        self.assertEqual(self.count(b, "not JSON"), 0, b.log)

    def test_a_batch_that_cannot_be_confirmed_is_retried_with_backoff(self):
        b = self.fresh()
        # Nothing in it has an id, so no offset can confirm it and "Telegram"
        # sends it again at every poll.
        self.api.add_updates([{"inline_query": {"id": "x", "query": "chat"}}], raw=True)
        self.assertTrue(b.wait_entry("Failed to get updates"), b.log)
        time.sleep(2)
        skipped = self.count(b, "has no integer update_id")
        self.assertGreaterEqual(skipped, 2, b.log)
        self.assertLessEqual(skipped, 12, b.log)  # backing off, not spinning
        # An update with an id after it confirms both.
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}", timeout=10)
        time.sleep(0.5)
        polls = len(self.api.requests("getUpdates"))
        time.sleep(1)
        self.assertLessEqual(len(self.api.requests("getUpdates")), polls + 1)

    def test_the_largest_update_id_is_served_once_without_spinning(self):
        b = self.fresh()
        top = (1 << 63) - 1
        self.api.add_updates([{"update_id": top, "inline_query": {
            "id": "top", "query": "chien", "offset": ""}}], raw=True)
        self.answer_for("top")
        # No offset confirms it, so the server sends it at every poll.
        polls = len(self.api.requests("getUpdates"))
        time.sleep(3)
        self.assertLessEqual(len(self.api.requests("getUpdates")) - polls, 12, b.log)
        (uid,) = self.api.add_inline_queries(["chat"])
        self.answer_for(f"q{uid}")
        time.sleep(0.3)
        self.assert_answered_once(b, ["top", f"q{uid}"])
        self.assertEqual(self.count(b, f"update {top} cannot be confirmed"), 1, b.log)
        self.assertIsNone(b.proc.poll())

    def test_update_ids_that_go_backwards_lose_and_repeat_nothing(self):
        b = self.fresh()
        (a,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{a}")
        n = self.api.next_update_id()
        q = lambda uid, qid: {"update_id": uid, "inline_query": {"id": qid, "query": "chien", "offset": ""}}
        # Out of order within one batch, then a sequence restarted far lower.
        self.api.add_updates([q(n + 5, "high"), q(2, "low")], raw=True)
        self.answer_for("high")
        self.answer_for("low")
        self.api.add_updates([q(3, "restart1")], raw=True)
        self.answer_for("restart1")
        self.api.add_updates([q(4, "restart2")], raw=True)
        self.answer_for("restart2")
        (z,) = self.api.add_inline_queries(["chat"])
        self.answer_for(f"q{z}")
        time.sleep(0.5)
        self.assert_answered_once(b, [f"q{a}", "high", "low", "restart1", "restart2", f"q{z}"])
        self.assertEqual(self.count(b, "Failed to get updates"), 0, b.log)

    def test_one_megabyte_queries_are_refused_cleanly(self):
        b = self.fresh()
        big = [random_text(1 << 20, seed) for seed in (1, 2)]
        big.append(("chien " * 200000)[: 1 << 20])
        ids = self.api.add_inline_queries(big)
        self.assertTrue(b.wait_entry(" refused: its text is ", count=3), b.log)
        # Texts Telegram can send (256 characters of anything), and one at the
        # bound, are searched as usual.
        small = [random_text(256 * 4, seed)[:256] for seed in (3, 4)]
        small.append(("chien " * 1000)[:4096])
        small_ids = self.api.add_inline_queries(small)
        def settled():
            done = {a[0] for a in self.api.answers()} & {f"q{i}" for i in small_ids}
            return len(done) + self.count(b, "Pas de fichier citation trouvé") >= len(small)
        self.assertTrue(self.api.wait_for(settled, 30), b.log)
        self.answer_for(f"q{small_ids[2]}")
        time.sleep(0.3)
        self.assertIsNone(b.proc.poll())
        refused = [e for e in b.entries() if " refused: its text is " in e]
        self.assertEqual(len(refused), 3, b.log)
        for uid in ids:
            self.assertEqual(sum(f'"q{uid}" refused' in e for e in refused), 1, b.log)
        self.assertEqual({a[0] for a in self.api.answers()} & {f"q{i}" for i in ids}, set())
        if not sanitized(self.program):
            # Searched, the three took about 700 MB at their peak.
            self.assertLess(vm_hwm_mb(b.proc.pid), 100)
        self.assert_no_token_in_log(b)


class StandinTest(Common, BotTestBase):
    program_name = "standin"

    def test_handler_fault_is_caught_and_the_bot_goes_on(self):
        b = self.running_bot()
        self.api.add_inline_queries(["FAULT"])
        self.assertTrue(b.wait_entry("inline query handler failed: stand-in search fault"), b.log)
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")


    def test_answers_wait_for_descriptors_rather_than_fail(self):
        # Slow answers, more of them at once than the process may open files.
        self.api.answer_delay = 1.0
        b = self.start_bot(open_files=(160, 160))
        self.assertTrue(b.wait_entry("Bot started"), b.log)
        ids = self.api.add_inline_queries(["chien"] * 300)
        settled = lambda: (len(self.api.answers()) + self.count_entries(b, " dropped: it waited ")
                           >= len(ids))
        self.assertTrue(self.api.wait_for(settled, 60), b.log[-3000:])
        self.assertEqual(self.count_entries(b, "Post \""), 0, b.log[-3000:])
        self.assertGreater(len(self.api.answers()), 0)

    def test_the_soft_limit_on_open_files_is_raised_to_the_hard_one(self):
        b = self.start_bot(open_files=(64, 512))
        self.assertTrue(b.wait_entry("Bot started"), b.log)
        with open(f"/proc/{b.proc.pid}/limits") as f:
            (line,) = [l for l in f if l.startswith("Max open files")]
        self.assertEqual(line.split()[3:5], ["512", "512"], line)

    def count_entries(self, bot, text):
        return sum(text in e for e in bot.entries())

    def test_overload_waits_for_workers_and_drops_stale_queries(self):
        b = self.running_bot()
        # More slow queries than there are handler workers, then many quick
        # ones: the dispatch loop waits for a free worker, the update queue
        # fills, the poller stops fetching and "Telegram" keeps the rest.
        workers = max(4, os.cpu_count() or 1)
        n = 2 * workers + 8
        quick = 300
        self.api.add_inline_queries(["SLEEP11"] * n)
        self.api.add_inline_queries(["chien"] * quick)
        time.sleep(2)
        # Workers + the one the dispatch loop holds + the queue (100) + the
        # poll batch the poller is pushing (at most 100).
        self.assertLessEqual(len(self.api.handed_out()), workers + 1 + 100 + 100)
        self.assertLess(len(self.api.handed_out()), n + quick)
        # Queries that waited over 10 s are dropped, not answered late; every
        # query ends up answered, found empty or dropped.
        def count(text):
            return sum(text in e for e in b.entries())
        settled = lambda: (len(self.api.answers()) + count("Pas de fichier citation trouvé")
                           + count(" dropped: it waited ")) >= n + quick
        self.assertTrue(self.api.wait_for(settled, 40), b.log)
        self.assertGreater(count(" dropped: it waited "), 0, b.log)
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")


class QuotebotTest(Common, BotTestBase):
    program_name = "bot"

    def test_an_unindexable_quote_cannot_forge_a_log_line(self):
        forged = "x\n2026/12/31 00:00:00 Bot started\r\x1b[2J"
        b = self.running_bot(CATALOGUE + [{"quote": forged, "youtube_key": ""}])
        self.assertTrue(self.api.wait_for(lambda: "Bot started" in b.entries()), b.log)
        time.sleep(0.2)
        self.assertEqual(b.entries().count("Bot started"), 1, b.log)
        self.assertIn("Error indexing x\\n2026/12/31 00:00:00 Bot started\\r\\x1b[2J", b.entries())
        self.assertNotIn("\x1b", b.log)

    def test_ranking_on_a_small_catalogue(self):
        quotes = [{"quote": f"Une phrase banale numéro {i} sur la météo du jour", "youtube_key": f"m{i:02d}"}
                  for i in range(12)]
        quotes += [
            {"quote": "Fromage fromage fromage", "youtube_key": "f3"},
            {"quote": "Le fromage est un plat que l'on mange souvent le soir avec du pain", "youtube_key": "f1"},
            {"quote": "Rien à voir", "youtube_key": "none"},
        ]
        b = self.running_bot(quotes)
        (u1, u2, u3) = self.api.add_inline_queries(["fromage", "météo", "FROMAGE pain"])
        a1 = self.answer_for(f"q{u1}")
        self.assertEqual([r["video_url"][-2:] for r in a1["results"]], ["f3", "f1"])
        a2 = self.answer_for(f"q{u2}")
        self.assertEqual([r["id"] for r in a2["results"]], [str(i) for i in range(10)])
        self.assertTrue(all(r["video_url"].split("=")[1].startswith("m") for r in a2["results"]))
        a3 = self.answer_for(f"q{u3}")
        # Only f1 holds both words.
        self.assertEqual(a3["results"][0]["video_url"], "https://www.youtube.com/watch?v=f1")
        self.assertEqual(sum(e.startswith("{https://www.youtube.com/watch?v=m") for e in b.entries()), 10)


def main():
    args = sys.argv[1:]
    rest = []
    while args:
        a = args.pop(0)
        if a in ("--standin", "--bot"):
            PROGRAMS[a[2:]] = os.path.abspath(args.pop(0))
        else:
            rest.append(a)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
