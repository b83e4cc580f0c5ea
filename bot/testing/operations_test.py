#!/usr/bin/env python3
"""End-to-end tests of the bot as operators run it: stopping on a signal,
reloading the catalogue, metrics and health, service-manager notices, the
settings, paging, and the systemd unit in packaging/.

usage: operations_test.py [--standin PATH] [--bot PATH] [--unit PATH] [unittest args]

Tests of a program that was not given are skipped, and so are those that
need a tool (promtool, systemd-analyze) that is not installed.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import CATALOGUE, TOKEN, Bot, BotTestBase  # noqa: E402
from fake_bot_api import Fault, FakeBotAPI  # noqa: E402

UNIT = None

RELOADED = re.compile(r"^Catalogue reloaded: (\d+) quotes in (\d+) ms$")
RELOAD_FAILED = re.compile(r"^Catalogue reload failed after (\d+) ms, still serving (\d+) quotes: (.*)$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_atomically(path, quotes):
    """Replaces the file as an operator should: a new file renamed over it."""
    tmp = path + ".new"
    with open(tmp, "w") as f:
        json.dump(quotes, f, ensure_ascii=False)
    os.replace(tmp, path)


def write_raw(path, data):
    with open(path, "wb") as f:
        f.write(data)


def http_get(url):
    """(status, body) of a GET; errors that carry a status are returned too."""
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def inline_update(qid, text, offset=""):
    return {"inline_query": {"id": qid, "from": {"id": 1, "is_bot": False, "first_name": "T"},
                             "query": text, "offset": offset}}


class OperationsBase(BotTestBase):
    def start_bot(self, quotes=CATALOGUE, **kw):
        kw.setdefault("api", self.api)
        b = Bot(self.program, quotes, **kw)
        self.bots.append(b)
        return b

    def running(self, quotes=CATALOGUE, env=None, **kw):
        b = self.start_bot(quotes, env=env, **kw)
        self.assertTrue(b.wait_entry("Bot started"), b.log)
        self.assertTrue(self.api.wait_for(lambda: self.api.requests("getUpdates")), b.log)
        return b

    def stop(self, b, sig=signal.SIGTERM, within=6.0):
        """Signals `b` and returns its exit status, failing past `within` s."""
        sent = time.monotonic()
        b.proc.send_signal(sig)
        try:
            rc = b.wait_exit(within + 1)
        except subprocess.TimeoutExpired:
            self.fail("still running after the signal\n" + b.log)
        self.assertLess(time.monotonic() - sent, within, b.log)
        return rc

    def reload(self, b, count=1):
        """SIGHUP, then the reload's outcome line (its `count`-th)."""
        b.proc.send_signal(signal.SIGHUP)
        self.assertTrue(b.wait_entry("Catalogue reload", count=count, timeout=30), b.log)
        return [e for e in b.entries() if e.startswith("Catalogue reload")][count - 1]

    def answered_ids(self):
        return [a[0] for a in self.api.answers()]

    def results_of(self, qid):
        # The address carries the key percent-encoded.
        return [urllib.parse.unquote(r["video_url"].split("=", 1)[1])
                for r in self.answer_for(qid)["results"]]


class StopTest(OperationsBase):
    program_name = "standin"

    def test_default_run_keeps_its_wire_bytes_and_log_lines(self):
        # No new setting: the polls, the answer and the log are the bot's
        # usual ones; the stop adds the final confirming poll and one line.
        b = self.running()
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")
        self.assertEqual(self.stop(b), 0)
        polls = [r.body for r in self.api.requests("getUpdates")]
        self.assertEqual(polls[0], b'{"offset":"1","timeout":"10"}\n')
        self.assertTrue(all(p == b'{"offset":"%d","timeout":"10"}\n' % (uid + 1) for p in polls[1:-1]),
                        polls)
        self.assertEqual(polls[-1], b'{"offset":"%d","timeout":"0"}\n' % (uid + 1))
        self.assertEqual(b.entries(), [
            "Bot started",
            "{https://www.youtube.com/watch?v=kchien02, https://i.ytimg.com/vi/kchien02/0.jpg}",
            "Bot stopped"])
        body = self.api.requests("answerInlineQuery")[0].json()
        self.assertNotIn("cache_time", body)
        self.assertEqual(body["next_offset"], "")

    def test_stop_signals_end_an_idle_bot_at_once(self):
        for sig in [signal.SIGTERM, signal.SIGINT]:
            with self.subTest(sig=sig.name):
                b = self.running()
                time.sleep(0.3)  # a long poll is waiting at the server
                self.assertEqual(self.stop(b, sig, within=3), 0)
                self.assertEqual(b.entries()[-1], "Bot stopped")
                self.assertEqual(self.api.requests("getUpdates")[-1].json()["timeout"], "0")
                b.close()

    def test_answers_in_flight_finish_and_the_last_batch_is_confirmed(self):
        self.api.answer_delay = 1.5
        b = self.running()
        ids = self.api.add_inline_queries(["chien", "chat", "chien", "chat", "zzz"])
        # Answers have reached the server and wait there for their reply.
        self.assertTrue(self.api.wait_for(lambda: len(self.api.requests("answerInlineQuery")) == 4), b.log)
        self.assertEqual(self.stop(b), 0)
        self.assertEqual(sorted(self.answered_ids()), sorted(f"q{i}" for i in ids[:4]))
        entries = b.entries()
        self.assertEqual(entries.count("Pas de fichier citation trouvé"), 1, b.log)
        self.assertEqual(entries[-1], "Bot stopped", b.log)
        last = self.api.requests("getUpdates")[-1]
        self.assertEqual(last.json(), {"offset": str(ids[-1] + 1), "timeout": "0"})
        # Every answer's reply was read before the bot stopped.
        self.assertGreater(last.at, max(r.at for r in self.api.requests("answerInlineQuery")) + 1.4)

    def test_queued_queries_are_handled_and_a_slow_one_is_accounted_for(self):
        b = self.running()
        slow, = self.api.add_inline_queries(["SLEEP30 chien"])
        time.sleep(0.3)
        quick = self.api.add_inline_queries(["chien", "chat"])
        for q in quick:
            self.answer_for(f"q{q}")
        self.assertEqual(self.stop(b), 0)
        entries = b.entries()
        self.assertIn("1 inline queries were still being handled after 5 s", entries, b.log)
        self.assertEqual(entries[-1], "Bot stopped")
        self.assertNotIn(f"q{slow}", self.answered_ids())

    def test_a_second_signal_exits_at_once(self):
        self.api.add_fault("answerInlineQuery", Fault("hang"))
        b = self.running()
        self.api.add_inline_queries(["chien"])
        self.assertTrue(self.api.wait_for(lambda: self.api.requests("answerInlineQuery")), b.log)
        b.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        self.assertIsNone(b.proc.poll(), "the first signal waits for the answer")
        self.assertEqual(self.stop(b, signal.SIGINT, within=1), 1)
        self.assertEqual(b.entries()[-1], "Second stop signal (INT): exiting at once")

    def test_as_process_1_of_a_namespace_it_stops_too(self):
        # The kernel spares process 1 from default signal actions: only a
        # handled SIGTERM stops it.
        unshare = shutil.which("unshare")
        if not unshare or subprocess.run([unshare, "--pid", "--fork", "true"],
                                          capture_output=True).returncode != 0:
            self.skipTest("cannot make a process namespace here")
        where = tempfile.mkdtemp(prefix="quotebot_pid1.")
        self.addCleanup(shutil.rmtree, where, ignore_errors=True)
        write_atomically(os.path.join(where, "quotes.json"), CATALOGUE)
        env = dict(os.environ, TELEGRAM_TOKEN=TOKEN, TELEGRAM_API_URL=self.api.base_url)
        outer = subprocess.Popen([unshare, "--pid", "--fork", self.program], cwd=where, env=env,
                                 stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: outer.poll() is None and outer.kill())
        self.assertTrue(self.api.wait_for(lambda: self.api.requests("getUpdates")))
        (bot,) = subprocess.run(["pgrep", "-P", str(outer.pid)], capture_output=True,
                                text=True).stdout.split()
        with open(f"/proc/{bot}/status") as f:
            self.assertIn("\t1\n", [line for line in f if line.startswith("NSpid:")][0])
        os.kill(int(bot), signal.SIGTERM)
        _, err = outer.communicate(timeout=6)
        self.assertEqual(outer.returncode, 0, err)
        self.assertTrue(err.decode().endswith("Bot stopped\n"), err)

    def test_a_stop_during_start_up_ends_the_bot(self):
        # Start-up waits for getMe, which hangs.
        self.api.add_fault("getMe", Fault("hang"))
        b = self.start_bot()
        self.assertTrue(self.api.wait_for(lambda: self.api.requests("getMe")))
        self.assertEqual(self.stop(b, within=2), 0)
        self.assertEqual(b.entries(), ["Bot stopped"])


class ReloadTest(OperationsBase):
    program_name = "bot"

    def catalogue(self, b):
        return os.path.join(b.dir, "quotes.json")

    def test_good_catalogue_replaces_the_old_one(self):
        b = self.running()
        write_atomically(self.catalogue(b), [
            {"quote": "Un hibou nouveau", "youtube_key": "khibou01"},
            {"quote": "Le chien revient", "youtube_key": "kchien02"}])
        m = RELOADED.match(self.reload(b))
        self.assertTrue(m, b.log)
        self.assertEqual(m.group(1), "2")
        q_new, q_old, q_kept = self.api.add_inline_queries(["hibou", "chat", "chien"])
        self.assertEqual(self.results_of(f"q{q_new}"), ["khibou01"])
        self.assertEqual(self.results_of(f"q{q_kept}"), ["kchien02"])
        self.assertTrue(b.wait_entry("Pas de fichier citation trouvé"), b.log)
        self.assertNotIn(f"q{q_old}", self.answered_ids())

    def test_broken_catalogue_keeps_the_old_one(self):
        b = self.running()
        path = self.catalogue(b)
        cases = [
            ("malformed", lambda: write_raw(path, b"[{"), "Could not Unmarshal  quote file: "),
            ("missing", lambda: os.remove(path),
             "Could not open quote file: open quotes.json: No such file or directory"),
            ("a directory", lambda: (os.remove(path), os.mkdir(path)),
             "Could not read quote file: read quotes.json: Is a directory"),
        ]
        for n, (name, damage, why) in enumerate(cases, 1):
            with self.subTest(name):
                damage()
                m = RELOAD_FAILED.match(self.reload(b, count=n))
                self.assertTrue(m, b.log)
                self.assertEqual(m.group(2), "3")
                self.assertTrue(m.group(3).startswith(why), m.group(3))
                (uid,) = self.api.add_inline_queries(["chat"])
                self.assertEqual(set(self.results_of(f"q{uid}")), {"k&chat/1", "kchat003"})
                if os.path.isdir(path):
                    os.rmdir(path)
                write_atomically(path, CATALOGUE)
        self.assertIsNone(b.proc.poll())

    def test_queries_are_answered_during_the_swap(self):
        # Big enough that a reload takes a while, with a word in every quote.
        big = [{"quote": f"citation commune numéro {i} mot{i}", "youtube_key": f"k{i}"}
               for i in range(30000)]
        b = self.start_bot(big)
        self.assertTrue(b.wait_entry("Bot started", timeout=60), b.log)
        write_atomically(self.catalogue(b), big[:20000])
        sent = []
        done = threading.Event()

        def ask():
            while not done.is_set():
                sent.extend(self.api.add_inline_queries(["commune"]))
                time.sleep(0.02)
        asker = threading.Thread(target=ask)
        asker.start()
        try:
            b.proc.send_signal(signal.SIGHUP)
            self.assertTrue(b.wait_entry("Catalogue reloaded: 20000 quotes", timeout=60), b.log)
            time.sleep(0.3)
        finally:
            done.set()
            asker.join()
        want = {f"q{i}" for i in sent}
        self.assertTrue(self.api.wait_for(lambda: want <= set(self.answered_ids()), 20),
                        f"{len(want - set(self.answered_ids()))} of {len(want)} unanswered\n{b.log[-2000:]}")
        self.assertNotIn("Pas de fichier citation trouvé", b.log)
        self.assertGreater(len(sent), 5)

    def test_a_catalogue_written_while_it_is_read(self):
        b = self.running()
        path = self.catalogue(b)
        versions = []
        for v in range(2):
            quotes = [{"quote": f"version{v} citation {i} " + "x" * 200, "youtube_key": f"v{v}k{i}"}
                      for i in range(20000)]
            versions.append(json.dumps(quotes).encode())
        self.assertEqual(len(versions[0]), len(versions[1]))
        stop = threading.Event()

        def rewrite():
            # In place, in pieces, as a careless copy over the file would.
            n = 0
            while not stop.is_set():
                data = versions[n % 2]
                with open(path, "r+b" if os.path.exists(path) else "wb") as f:
                    for at in range(0, len(data), 1 << 16):
                        f.write(data[at:at + (1 << 16)])
                        f.flush()
                n += 1
        open(path, "wb").write(versions[0])
        writer = threading.Thread(target=rewrite)
        writer.start()
        try:
            outcomes = [self.reload(b, count=n) for n in range(1, 6)]
        finally:
            stop.set()
            writer.join()
        for line in outcomes:
            ok, failed = RELOADED.match(line), RELOAD_FAILED.match(line)
            self.assertTrue(ok or failed, line)
            if ok:
                self.assertEqual(ok.group(1), "20000", line)
        # A read that meets the rewrite is refused: the file's times move in
        # steps of the clock tick, so the bot also reads the bytes again and
        # compares. (A writer paused in the middle leaves a mixed file that
        # any reader sees as it is; that is why the README says to rename.)
        # Once the writer is done, a reload serves the version on disk, whole.
        m = RELOADED.match(self.reload(b, count=6))
        self.assertTrue(m, b.log)
        self.assertEqual(m.group(1), "20000")
        with open(path, "rb") as f:
            on_disk = versions.index(f.read())
        (uid,) = self.api.add_inline_queries([f"version{on_disk} citation"])
        keys = self.results_of(f"q{uid}")
        self.assertTrue(keys and all(k.startswith(f"v{on_disk}k") for k in keys), keys)

    def test_catalogue_setting(self):
        where = tempfile.mkdtemp(prefix="quotebot_catalogue.")
        self.addCleanup(shutil.rmtree, where, ignore_errors=True)
        path = os.path.join(where, "mine.json")
        write_atomically(path, [{"quote": "Ailleurs un hibou", "youtube_key": "kailleurs"}])
        b = self.running(None, env={"QUOTEBOT_CATALOGUE": path})
        (uid,) = self.api.add_inline_queries(["hibou"])
        self.assertEqual(self.results_of(f"q{uid}"), ["kailleurs"])
        write_atomically(path, [{"quote": "Ailleurs un hibou", "youtube_key": "kailleurs"},
                                {"quote": "Un autre hibou", "youtube_key": "kautre"}])
        self.assertTrue(RELOADED.match(self.reload(b)), b.log)
        os.remove(path)
        m = RELOAD_FAILED.match(self.reload(b, count=2))
        self.assertTrue(m and m.group(3) == f"Could not open quote file: open {path}: No such file or directory",
                        b.log)
        b2 = self.start_bot(None, env={"QUOTEBOT_CATALOGUE": path})
        self.assertEqual(b2.wait_exit(), 1)
        self.assertEqual(b2.entries(), [f"Could not open quote file: open {path}: No such file or directory"])


class SettingsTest(OperationsBase):
    program_name = "standin"

    def test_bad_settings_stop_the_start_up(self):
        cases = [
            ({"QUOTEBOT_MAX_RESULTS": "9"}, "QUOTEBOT_MAX_RESULTS must be a whole number from 10 to 50"),
            ({"QUOTEBOT_MAX_RESULTS": "51"}, "QUOTEBOT_MAX_RESULTS must be a whole number from 10 to 50"),
            ({"QUOTEBOT_MAX_RESULTS": "20 "}, "QUOTEBOT_MAX_RESULTS must be a whole number from 10 to 50"),
            ({"QUOTEBOT_CACHE_TIME": "-1"}, "QUOTEBOT_CACHE_TIME must be a whole number from 0 to 86400"),
            ({"QUOTEBOT_CACHE_TIME": "1e3"}, "QUOTEBOT_CACHE_TIME must be a whole number from 0 to 86400"),
            ({"QUOTEBOT_METRICS_ADDR": "9464"}, "QUOTEBOT_METRICS_ADDR must be host:port"),
        ]
        for env, message in cases:
            with self.subTest(env=env):
                b = self.start_bot(env=env)
                self.assertEqual(b.wait_exit(), 1)
                (entry,) = b.entries()
                self.assertTrue(entry.startswith("Bad setting: " + message), entry)
        self.assertEqual(self.api.requests(), [])

    def test_metrics_address_in_use_stops_the_start_up(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            b = self.start_bot(env={"QUOTEBOT_METRICS_ADDR": f"127.0.0.1:{port}"})
            self.assertEqual(b.wait_exit(), 1)
        (entry,) = b.entries()
        self.assertTrue(entry.startswith(f"Could not serve metrics: listen on 127.0.0.1:{port}: "), entry)

    def test_token_file(self):
        where = tempfile.mkdtemp(prefix="quotebot_token.")
        self.addCleanup(shutil.rmtree, where, ignore_errors=True)
        path = os.path.join(where, "token")
        with open(path, "w") as f:
            f.write(TOKEN + "\n")
        b = self.running(token=None, env={"TELEGRAM_TOKEN_FILE": path})
        self.assertEqual(self.api.requests("getMe")[0].path, f"/bot{TOKEN}/getMe")
        (uid,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{uid}")
        self.assert_no_token_in_log(b)
        # The file wins over the variable; a file that cannot be read stops
        # the start-up before Telegram is contacted.
        missing = os.path.join(where, "nothing")
        b2 = self.start_bot(env={"TELEGRAM_TOKEN_FILE": missing})
        self.assertEqual(b2.wait_exit(), 1)
        self.assertEqual(b2.entries(), [f"Could not read token file: open {missing}: No such file or directory"])
        self.assertEqual(len(self.api.requests("getMe")), 1)

    def test_service_manager_notices(self):
        where = tempfile.mkdtemp(prefix="quotebot_notify.")
        self.addCleanup(shutil.rmtree, where, ignore_errors=True)
        sock_path = os.path.join(where, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(sock_path)
        sock.settimeout(10)
        self.addCleanup(sock.close)
        b = self.running(env={"NOTIFY_SOCKET": sock_path})
        self.assertEqual(sock.recv(4096), b"READY=1")
        b.proc.send_signal(signal.SIGHUP)
        self.assertTrue(sock.recv(4096).startswith(b"RELOADING=1\nMONOTONIC_USEC="))
        self.assertEqual(sock.recv(4096), b"READY=1")
        self.assertEqual(self.stop(b), 0)
        self.assertEqual(sock.recv(4096), b"STOPPING=1")


class PagingTest(OperationsBase):
    program_name = "standin"

    def test_pages_of_ten_through_next_offset(self):
        quotes = [{"quote": f"page chat {i}", "youtube_key": f"p{i:02d}"} for i in range(25)]
        b = self.running(quotes, env={"QUOTEBOT_MAX_RESULTS": "30", "QUOTEBOT_CACHE_TIME": "300"})
        offset, seen = "", []
        for page in range(3):
            self.api.add_updates([inline_update(f"page{page}", "chat", offset)])
            a = self.answer_for(f"page{page}")
            seen += [r["video_url"].split("=")[1] for r in a["results"]]
            self.assertEqual([r["id"] for r in a["results"]],
                             [str(i) for i in range(10 * page, min(10 * page + 10, 25))])
            self.assertEqual(a["cache_time"], 300)
            offset = a["next_offset"]
            self.assertLessEqual(len(offset.encode()), 64)
        self.assertEqual(offset, "")
        # Every result once, across the pages.
        self.assertEqual(sorted(seen), [f"p{i:02d}" for i in range(25)])
        # Offsets we did not make, or past the results, answer the first page.
        for bad in ["x", "p5", "p30", "p20000000000000000000", "p-10", "p010", "é" * 40]:
            self.api.add_updates([inline_update(f"bad{bad}", "chat", bad)])
            a = self.answer_for(f"bad{bad}")
            self.assertEqual([r["id"] for r in a["results"]], [str(i) for i in range(10)], bad)
            self.assertEqual(a["next_offset"], "p10", bad)
        # Only the page sent is logged.
        self.assertEqual(sum(e.startswith("{") for e in b.entries()), 25 + 7 * 10)

    def test_the_last_page_is_exactly_the_results_allowed(self):
        quotes = [{"quote": f"page chat {i}", "youtube_key": f"p{i:02d}"} for i in range(40)]
        b = self.running(quotes, env={"QUOTEBOT_MAX_RESULTS": "20"})
        self.api.add_updates([inline_update("first", "chat")])
        a = self.answer_for("first")
        self.assertEqual(a["next_offset"], "p10")
        self.assertNotIn("cache_time", self.raw_answer_for("first").decode())
        self.api.add_updates([inline_update("second", "chat", "p10")])
        a = self.answer_for("second")
        self.assertEqual(len(a["results"]), 10)
        self.assertEqual(a["next_offset"], "")


class QuotebotPagingTest(PagingTest):
    """The same pages from the search engine."""
    program_name = "bot"


class MetricsTest(OperationsBase):
    program_name = "standin"

    def scrape(self):
        status, body = http_get(f"{self.url}/metrics")
        self.assertEqual(status, 200)
        return body

    def value(self, exposition, series):
        for line in exposition.splitlines():
            if line.startswith(series + " "):
                return float(line.split()[-1])
        self.fail(f"no {series} in\n{exposition}")

    def test_metrics_and_health_through_answers_refusals_and_an_outage(self):
        port = free_port()
        self.url = f"http://127.0.0.1:{port}"
        b = self.running(env={"QUOTEBOT_METRICS_ADDR": f"127.0.0.1:{port}",
                              "QUOTEBOT_HEALTH_FAILURE_SECONDS": "1"})
        self.assertEqual(http_get(f"{self.url}/healthz")[0], 200)
        self.api.add_fault("answerInlineQuery", Fault("error", count=1, code=400))
        ids = self.api.add_inline_queries(["chien", "chat", "zzz", "x" * 5000, "chien"])
        self.assertTrue(self.api.wait_for(lambda: len(self.api.requests("answerInlineQuery")) == 3), b.log)
        self.assertTrue(b.wait_entry("telegram error 400"), b.log)
        self.assertTrue(b.wait_entry(" refused: its text is "), b.log)
        self.api.outage(4)
        self.assertTrue(b.wait_entry("Failed to get updates", timeout=5), b.log)
        self.assertTrue(self.api.wait_for(lambda: http_get(f"{self.url}/healthz")[0] == 503, 5), b.log)
        during = self.scrape()
        self.assertEqual(self.value(during, "quotebot_healthy"), 0)
        # Healthy again at the first poll that succeeds, which a query makes
        # return at once.
        (after,) = self.api.add_inline_queries(["chien"])
        self.answer_for(f"q{after}", timeout=15)
        self.assertEqual(http_get(f"{self.url}/healthz")[0], 200)
        time.sleep(0.2)
        text = self.scrape()
        self.assertNotIn(TOKEN, text)
        self.assertNotIn(TOKEN.split(":")[1], text)
        for series, want in [
            ("quotebot_inline_queries_received_total", 6),
            ("quotebot_inline_queries_answered_total", 3),
            ("quotebot_inline_queries_not_found_total", 1),
            ("quotebot_inline_queries_refused_total", 1),
            ("quotebot_inline_queries_stale_total", 0),
            ('quotebot_answer_errors_total{code="400"}', 1),
            ("quotebot_search_duration_seconds_count", 5),
            ("quotebot_handling_duration_seconds_count", 3),
            ("quotebot_catalogue_quotes", 3),
            ("quotebot_catalogue_load_success", 1),
            ('quotebot_catalogue_loads_total{outcome="success"}', 1),
            ("quotebot_healthy", 1),
        ]:
            self.assertEqual(self.value(text, series), want, series)
        self.assertGreaterEqual(self.value(text, "quotebot_poll_failures_total"), 1)
        self.assertGreater(self.value(text, "process_resident_memory_bytes"), 1 << 20)
        # A failed reload shows in the load metrics, the size stays.
        os.remove(os.path.join(b.dir, "quotes.json"))
        b.proc.send_signal(signal.SIGHUP)
        self.assertTrue(b.wait_entry("Catalogue reload failed"), b.log)
        text = self.scrape()
        self.assertEqual(self.value(text, "quotebot_catalogue_load_success"), 0)
        self.assertEqual(self.value(text, 'quotebot_catalogue_loads_total{outcome="failure"}'), 1)
        self.assertEqual(self.value(text, "quotebot_catalogue_quotes"), 3)
        self.assertEqual(http_get(f"{self.url}/nothing")[0], 404)
        promtool = shutil.which("promtool")
        if promtool:
            check = subprocess.run([promtool, "check", "metrics"], input=text.encode(),
                                   capture_output=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # The stop also stops the metrics server.
        self.assertEqual(self.stop(b), 0)

    @unittest.skipUnless(shutil.which("promtool"), "promtool is not installed")
    def test_exposition_is_valid_before_any_query(self):
        port = free_port()
        self.url = f"http://127.0.0.1:{port}"
        self.running(env={"QUOTEBOT_METRICS_ADDR": f"localhost:{port}"})
        check = subprocess.run(["promtool", "check", "metrics"], input=self.scrape().encode(),
                               capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)


class UnitFileTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_unit_verifies(self):
        if not UNIT:
            self.skipTest("no unit file given")
        where = tempfile.mkdtemp(prefix="quotebot_unit.")
        self.addCleanup(shutil.rmtree, where, ignore_errors=True)
        program = e2e_test.PROGRAMS.get("bot") or e2e_test.PROGRAMS.get("standin") or "/bin/true"
        with open(UNIT) as f:
            text = f.read()
        exec_start = re.search(r"^ExecStart=(\S+)", text, re.M)
        self.assertTrue(exec_start, "the unit has an ExecStart")
        # Where the program is installed on this machine.
        text = text.replace(exec_start.group(1), os.path.abspath(program))
        unit = os.path.join(where, "quotebot.service")
        with open(unit, "w") as f:
            f.write(text)
        check = subprocess.run(["systemd-analyze", "verify", "--man=no", unit],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stderr.strip(), "", check.stderr)
        for line in ["Type=notify", "DynamicUser=yes", "ProtectSystem=strict", "PrivateDevices=yes",
                     "ProtectKernelTunables=yes", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
                     "SystemCallFilter=@system-service", "CapabilityBoundingSet=",
                     "NoNewPrivileges=yes"]:
            self.assertIn(line + "\n", text)
        self.assertRegex(text, r"LoadCredential=\S+")
        self.assertRegex(text, r"TELEGRAM_TOKEN_FILE=%d/\S+")


def main():
    global UNIT
    args = sys.argv[1:]
    rest = []
    while args:
        a = args.pop(0)
        if a in ("--standin", "--bot"):
            e2e_test.PROGRAMS[a[2:]] = os.path.abspath(args.pop(0))
        elif a == "--unit":
            UNIT = os.path.abspath(args.pop(0))
        else:
            rest.append(a)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
