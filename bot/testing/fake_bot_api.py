#!/usr/bin/env python3
"""A fake Telegram Bot API server for tests, the demo and the load benchmark.

Listens on 127.0.0.1 only and speaks just enough HTTP/1.1 (keep-alive,
Content-Length bodies) for the bot: getMe, getUpdates with real long polling
and offset semantics, answerInlineQuery. Every request is recorded raw.
Webhooks too: after setWebhook the updates are POSTed to the registered
address with the secret token header, over up to max_connections kept-alive
connections, and a delivery that fails (no connection, no reply, a status
other than 2xx) is delivered again later, as Telegram does; a method call in
a delivery's reply counts as that call.
Fault modes: error replies, closed connections and delays per method, and
outages (the listening socket and every connection go away for a while).

Use it from Python (FakeBotAPI runs its own event loop on a thread), or run
it alone: `fake_bot_api.py --port 8081 --token T` serves until interrupted
(port 0 picks a free one; the first line printed names the address), with
test controls under /_control/.

Python standard library only.
"""

import argparse
import asyncio
import collections
import json
import os
import random
import re
import signal
import sys
import threading
import time
import urllib.parse

_QUERY_ID = re.compile(rb'"inline_query_id":"([^"]*)"')

ERROR_REPLIES = {
    401: "Unauthorized",
    400: "Bad Request: query is too old and response timeout expired or query ID is invalid",
    429: "Too Many Requests: retry after {retry_after}",
    502: "Bad Gateway",
}


class Request:
    """One recorded request: method, path, headers (lower-case names), body bytes."""

    def __init__(self, method, path, headers, body, at):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.at = at

    @property
    def api_method(self):
        return self.path.rsplit("/", 1)[-1]

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Request({self.method} {self.path} {self.body[:80]!r})"


class Fault:
    """What to do to the next `count` calls of one API method (None: all).

    kinds: "error" (Telegram's error form with `code`), "close" (the
    connection closed before any reply), "delay" (only the delay), "reset"
    (a reply head and part of its body, then the connection reset), "hang"
    (a reply head and part of its body, then nothing until the client gives
    up), "raw" (`body` bytes sent as the reply, with status `code` and
    `content_type`). `delay` seconds pass first in every kind."""

    def __init__(self, kind, count=None, code=400, retry_after=None, delay=0.0, body=b"",
                 content_type="application/json"):
        self.kind = kind
        self.count = count
        self.code = code
        self.retry_after = retry_after
        self.delay = delay
        self.body = body
        self.content_type = content_type


class RawUpdate:
    """An update handed out as exactly these bytes (which need not be valid
    JSON or UTF-8); an offset confirms it by `update_id`."""

    def __init__(self, data, update_id):
        self.data = data
        self.update_id = update_id


class FakeBotAPI:
    def __init__(self, token="123456:TEST-token_secret", port=0, max_per_poll=100,
                 answer_delay=0.0, record_bodies=True, answer_failure_rate=0.0,
                 keep_history=True, seed=1):
        """answer_failure_rate: share of answerInlineQuery calls refused with a
        400 error, at random. keep_history=False keeps only the last 1000
        requests and no per-answer or per-update records, only the counters
        (for runs of hours, whose records would otherwise fill the memory)."""
        self.token = token
        self.port = port
        # Telegram's own default limit per poll; None hands out everything.
        self.max_per_poll = max_per_poll
        self.answer_delay = answer_delay
        self.record_bodies = record_bodies
        self.answer_failure_rate = answer_failure_rate
        self.keep_history = keep_history
        self._random = random.Random(seed)
        self._lock = threading.Lock()
        self._requests = [] if keep_history else collections.deque(maxlen=1000)
        # Counters, kept in every mode: answers replied to with success, and
        # answers refused by answer_failure_rate or an "error" fault.
        self.answers_ok = 0
        self.answers_failed = 0
        self._answers = []          # (inline_query_id, body dict, time received)
        self._handed_out = {}       # update_id -> first time handed out
        self._faults = {}           # method -> [Fault]
        self._updates = []          # pending [key, update, handed out], in queue order
        self._next_update_id = 1
        self._loop = None
        self._server = None
        self._writers = set()
        self._waiters = set()       # futures of long polls waiting for updates
        self._thread = None
        self.getupdates_offsets = []
        # Webhook mode: the registration (None: updates wait for getUpdates),
        # the updates not delivered yet, one task per connection.
        self._webhook = None
        self._deliveries = collections.deque()  # [update, attempts], oldest first
        self._delivery_wake = None              # asyncio.Event, loop thread only
        self._deliverers = []
        self._in_flight = 0
        # Seconds before a failed delivery is tried again: Telegram waits
        # longer each time; tests want it short.
        self.webhook_retry_delay = 0.5
        self.deliveries_ok = 0
        self.delivery_failures = 0
        self._delivery_log = []  # (update_id, status or error text, time) per attempt
        self._delivery_replies = []  # (update_id, reply body bytes) per delivery that succeeded

    # ----- lifecycle (any thread) -----

    def start(self):
        ready = threading.Event()

        def run():
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(self._listen())
            ready.set()
            self._loop.run_forever()
            tasks = asyncio.all_tasks(self._loop)
            for t in tasks:
                t.cancel()
            self._loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
            self._loop.close()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        ready.wait()
        return self

    def stop(self):
        if self._loop is None:
            return
        self._call(self._close_everything())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(5)

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def outage(self, seconds):
        """Closes the listening socket and every connection; serves again after `seconds`."""
        self._call(self._outage(seconds))

    # ----- test controls (any thread) -----

    def add_updates(self, updates, raw=False):
        """Queues updates (dicts without update_id); returns the ids given.

        raw=True queues the values exactly as given (any JSON value, with or
        without an update_id of any type): an offset confirms one of them by
        its own integer update_id, or else by the id it was given here."""
        ids = []
        with self._lock:
            for u in updates:
                seq = self._next_update_id
                self._next_update_id += 1
                if isinstance(u, RawUpdate):
                    key = u.update_id
                elif raw:
                    own = u.get("update_id") if isinstance(u, dict) else None
                    key = own if type(own) is int else seq
                else:
                    u = dict(u)
                    u["update_id"] = key = seq
                ids.append(seq)
                if self._webhook is not None:
                    self._deliveries.append([u, 0])
                else:
                    # [confirmation key, update, handed out yet]
                    self._updates.append([key, u, False])
        self._loop.call_soon_threadsafe(lambda: asyncio.ensure_future(self._notify()))
        return ids

    def add_inline_queries(self, texts, id_prefix="q"):
        updates = []
        with self._lock:
            first = self._next_update_id
        for i, text in enumerate(texts):
            updates.append({"inline_query": {
                "id": f"{id_prefix}{first + i}",
                "from": {"id": 1000 + i, "is_bot": False, "first_name": "Test"},
                "query": text, "offset": ""}})
        return self.add_updates(updates)

    def next_update_id(self):
        """The id the next queued update will get."""
        with self._lock:
            return self._next_update_id

    def expire_pending(self):
        """Drops the updates not handed out yet, as Telegram does with stale
        inline queries; returns how many."""
        with self._lock:
            keep = [u for u in self._updates if u[2]]
            n = len(self._updates) - len(keep)
            self._updates = keep
        return n

    def add_fault(self, method, fault):
        with self._lock:
            self._faults.setdefault(method, []).append(fault)

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def requests(self, method=None):
        with self._lock:
            rs = list(self._requests)
        return [r for r in rs if method is None or r.api_method == method]

    def answers(self):
        with self._lock:
            return list(self._answers)

    def handed_out(self):
        with self._lock:
            return dict(self._handed_out)

    def webhook(self):
        """The registration in force: {"url", "secret_token", "max_connections",
        "allowed_updates"}, or None."""
        with self._lock:
            return dict(self._webhook) if self._webhook else None

    def delivery_log(self):
        """Every delivery attempt: (update_id, HTTP status or error text, time)."""
        with self._lock:
            return list(self._delivery_log)

    def delivery_replies(self):
        """(update_id, reply body bytes) of every delivery that succeeded."""
        with self._lock:
            return list(self._delivery_replies)

    def pending_deliveries(self):
        """Updates not delivered yet, with those being delivered now."""
        with self._lock:
            return len(self._deliveries) + self._in_flight

    def wait_for(self, predicate, timeout=10.0, interval=0.01):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(interval)
        return predicate()

    # ----- server (event loop thread) -----

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(30)

    async def _listen(self):
        self._server = await asyncio.start_server(
            self._serve, "127.0.0.1", self.port, reuse_address=True, backlog=1024)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _close_everything(self):
        if self._server is not None:
            self._server.close()
            self._server = None
        for w in list(self._writers):
            w.transport.abort()
        self._writers.clear()

    async def _outage(self, seconds):
        await self._close_everything()

        async def back():
            await asyncio.sleep(seconds)
            await self._listen()
        asyncio.ensure_future(back())

    async def _notify(self):
        if self._delivery_wake is not None:
            self._delivery_wake.set()
        for f in self._waiters:
            if not f.done():
                f.set_result(None)

    def _take_fault(self, method):
        with self._lock:
            faults = self._faults.get(method)
            if not faults:
                return None
            f = faults[0]
            if f.count is not None:
                f.count -= 1
                if f.count <= 0:
                    faults.pop(0)
            return f

    async def _serve(self, reader, writer):
        self._writers.add(writer)
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers[k.strip().lower()] = v.strip()
                n = int(headers.get("content-length", "0"))
                body = await reader.readexactly(n) if n else b""
                req = Request(method, path, headers, body if self.record_bodies else b"",
                              time.monotonic())
                with self._lock:
                    self._requests.append(req)
                keep = await self._respond(req, body, reader, writer)
                if not keep:
                    break
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError,
                asyncio.CancelledError):
            pass
        finally:
            self._writers.discard(writer)
            writer.transport.abort()

    async def _respond(self, req, body, reader, writer):
        prefix = f"/bot{self.token}/"
        api = req.api_method
        fault = self._take_fault(api)
        if fault is not None and fault.delay:
            await asyncio.sleep(fault.delay)
        if fault is not None and fault.kind == "close":
            return False
        if fault is not None and fault.kind in ("reset", "hang"):
            part = b'{"ok":true,"result":[{"update_id":'
            head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(part) + 1000}\r\n\r\n").encode()
            writer.write(head + part)
            await writer.drain()
            if fault.kind == "hang":
                # Until the client closes (or two minutes, a bound for tests).
                try:
                    await asyncio.wait_for(reader.read(), 120)
                except asyncio.TimeoutError:
                    pass
            return False
        if fault is not None and fault.kind == "raw":
            head = (f"HTTP/1.1 {fault.code} X\r\nContent-Type: {fault.content_type}\r\n"
                    f"Content-Length: {len(fault.body)}\r\nConnection: keep-alive\r\n\r\n")
            writer.write(head.encode() + fault.body)
            await writer.drain()
            return True
        if fault is not None and fault.kind == "error":
            desc = ERROR_REPLIES.get(fault.code, "Error").format(retry_after=fault.retry_after)
            reply = {"ok": False, "error_code": fault.code, "description": desc}
            if fault.retry_after is not None:
                reply["parameters"] = {"retry_after": fault.retry_after}
            if api == "answerInlineQuery":
                with self._lock:
                    self.answers_failed += 1
            self._write(writer, fault.code, reply)
            return True
        if req.path.startswith("/_control/"):
            self._control(req, body, writer)
            return True
        if req.method != "POST" or not req.path.startswith(prefix):
            self._write(writer, 401 if req.path.startswith("/bot") else 404,
                        {"ok": False, "error_code": 401 if req.path.startswith("/bot") else 404,
                         "description": "Unauthorized" if req.path.startswith("/bot") else "Not Found"})
            return True
        try:
            if api == "answerInlineQuery" and not self.record_bodies:
                # Load runs: only the identifier is needed, and a full decode
                # would make this process the bottleneck.
                m = _QUERY_ID.search(body)
                params = {"inline_query_id": m.group(1).decode() if m else None}
            else:
                params = json.loads(body) if body else None
        except ValueError:
            self._write(writer, 400, {"ok": False, "error_code": 400,
                                      "description": "Bad Request: invalid JSON"})
            return True
        if api == "getMe":
            self._write(writer, 200, {"ok": True, "result": {
                "id": 4242, "is_bot": True, "first_name": "Quotebot test",
                "username": "quotebot_test_bot"}})
        elif api == "getUpdates":
            if self._webhook is not None:
                self._write(writer, 409, {"ok": False, "error_code": 409, "description":
                                          "Conflict: can't use getUpdates method while webhook "
                                          "is active; use deleteWebhook to delete the webhook first"})
            else:
                await self._get_updates(params or {}, writer)
        elif api == "setWebhook":
            self._set_webhook(params or {}, writer)
        elif api == "deleteWebhook":
            self._delete_webhook(writer)
        elif api == "getWebhookInfo":
            hook = self.webhook() or {}
            self._write(writer, 200, {"ok": True, "result": {
                "url": hook.get("url", ""), "has_custom_certificate": False,
                "pending_update_count": self.pending_deliveries(),
                "max_connections": hook.get("max_connections", 40)}})
        elif api == "answerInlineQuery":
            received = time.monotonic()
            qid = (params or {}).get("inline_query_id")
            with self._lock:
                fail = self.answer_failure_rate > 0 and self._random.random() < self.answer_failure_rate
            if self.answer_delay:
                await asyncio.sleep(self.answer_delay)
            if writer.transport.is_closing():
                return False  # an outage took the connection: nothing was answered
            with self._lock:
                if fail:
                    self.answers_failed += 1
                else:
                    self.answers_ok += 1
                    if self.keep_history:
                        self._answers.append((qid, params, received))
            if fail:
                self._write(writer, 400, {"ok": False, "error_code": 400,
                                          "description": ERROR_REPLIES[400]})
            else:
                self._write(writer, 200, {"ok": True, "result": True})
        else:
            self._write(writer, 404, {"ok": False, "error_code": 404, "description": "Not Found"})
        return True

    # ----- webhook delivery (event loop thread) -----

    def _set_webhook(self, params, writer):
        url = params.get("url")
        if not isinstance(url, str) or not url:
            self._delete_webhook(writer)
            return
        parts = urllib.parse.urlsplit(url)
        connections = params.get("max_connections", 40)
        secret = params.get("secret_token", "")
        if (parts.scheme not in ("http", "https") or not parts.hostname
                or type(connections) is not int or not 1 <= connections <= 100
                or not isinstance(secret, str)
                or not re.fullmatch(r"[A-Za-z0-9_-]{0,256}", secret)):
            self._write(writer, 400, {"ok": False, "error_code": 400,
                                      "description": "Bad Request: bad webhook parameters"})
            return
        hook = {"url": url, "secret_token": secret, "max_connections": connections,
                "allowed_updates": params.get("allowed_updates")}
        with self._lock:
            same = self._webhook == hook
            if not same:
                self._webhook = hook
                # Updates waiting for getUpdates are posted instead.
                self._deliveries.extend([u[1], 0] for u in self._updates if not u[2])
                self._updates = [u for u in self._updates if u[2]]
        if not same:
            for t in self._deliverers:
                t.cancel()
            if self._delivery_wake is None:
                self._delivery_wake = asyncio.Event()
            self._deliverers = [asyncio.ensure_future(self._deliver(hook))
                                for _ in range(connections)]
            self._delivery_wake.set()
        self._write(writer, 200, {"ok": True, "result": True, "description":
                                  "Webhook is already set" if same else "Webhook was set"})

    def _delete_webhook(self, writer):
        with self._lock:
            had = self._webhook is not None
            self._webhook = None
            for u, _ in self._deliveries:
                self._updates.append([u.get("update_id"), u, False])
            self._deliveries.clear()
        for t in self._deliverers:
            t.cancel()
        self._deliverers = []
        self._write(writer, 200, {"ok": True, "result": True, "description":
                                  "Webhook was deleted" if had else "Webhook is already deleted"})

    async def _deliver(self, hook):
        """One connection's worth of deliveries while `hook` is in force."""
        parts = urllib.parse.urlsplit(hook["url"])
        port = parts.port or (443 if parts.scheme == "https" else 80)
        target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        head_rest = (f"Host: {parts.netloc}\r\nContent-Type: application/json\r\n"
                     + (f"X-Telegram-Bot-Api-Secret-Token: {hook['secret_token']}\r\n"
                        if hook["secret_token"] else ""))
        reader = writer = None
        try:
            while True:
                with self._lock:
                    if self._webhook is not hook:
                        return
                    item = self._deliveries.popleft() if self._deliveries else None
                    if item is not None:
                        self._in_flight += 1
                if item is None:
                    self._delivery_wake.clear()
                    await self._delivery_wake.wait()
                    continue
                update, attempts = item
                uid = update.get("update_id")
                sent = time.monotonic()
                if self.keep_history:
                    with self._lock:
                        self._handed_out.setdefault(uid, sent)
                payload = json.dumps(update, ensure_ascii=False, separators=(",", ":")).encode()
                status, reply = None, b""
                try:
                    if writer is None:
                        reader, writer = await asyncio.open_connection(parts.hostname, port)
                    writer.write((f"POST {target} HTTP/1.1\r\n{head_rest}"
                                  f"Content-Length: {len(payload)}\r\n\r\n").encode() + payload)
                    await writer.drain()
                    status, close, reply = await _read_response(reader)
                    if close:
                        writer.transport.abort()
                        reader = writer = None
                except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                        ValueError) as e:
                    status = f"{type(e).__name__}"
                    if writer is not None:
                        writer.transport.abort()
                    reader = writer = None
                received = time.monotonic()
                ok = isinstance(status, int) and 200 <= status < 300
                with self._lock:
                    self._in_flight -= 1
                    if self.keep_history:
                        self._delivery_log.append((uid, status, sent))
                    if ok:
                        self.deliveries_ok += 1
                        if self.keep_history:
                            self._delivery_replies.append((uid, reply))
                    else:
                        self.delivery_failures += 1
                if ok:
                    self._reply_call(reply, received)
                else:
                    self._loop.call_later(self.webhook_retry_delay, self._redeliver, hook,
                                          [update, attempts + 1])
        finally:
            if writer is not None:
                writer.transport.abort()

    def _redeliver(self, hook, item):
        with self._lock:
            if self._webhook is not hook:
                self._updates.append([item[0].get("update_id"), item[0], False])
                return
            self._deliveries.append(item)
        self._delivery_wake.set()

    def _reply_call(self, reply, received):
        """A method call in a delivery's reply: only answerInlineQuery counts."""
        if not reply.strip():
            return
        try:
            if self.record_bodies:
                params = json.loads(reply)
            else:
                m = _QUERY_ID.search(reply)
                params = {"method": "answerInlineQuery" if b'"method":"answerInlineQuery"' in reply
                          else None, "inline_query_id": m.group(1).decode() if m else None}
        except ValueError:
            return
        if not isinstance(params, dict) or params.get("method") != "answerInlineQuery":
            return
        with self._lock:
            self.answers_ok += 1
            if self.keep_history:
                self._answers.append((params.get("inline_query_id"), params, received))

    def _control(self, req, body, writer):
        """Test controls over HTTP, for programs that drive a separate server
        process: POST /_control/updates with a JSON list of updates (without
        update_id) queues them; GET /_control/answers lists the answers as
        [inline_query_id, body] pairs."""
        if req.path == "/_control/updates" and req.method == "POST":
            ids = self.add_updates(json.loads(body))
            self._write(writer, 200, {"ok": True, "result": ids})
        elif req.path == "/_control/answers":
            self._write(writer, 200, {"ok": True, "result": [[a[0], a[1]] for a in self.answers()]})
        else:
            self._write(writer, 404, {"ok": False, "error_code": 404, "description": "Not Found"})

    async def _get_updates(self, params, writer):
        offset = int(params.get("offset", 0) or 0)
        timeout = float(params.get("timeout", 0) or 0)
        limit = int(params.get("limit", 0) or 0) or self.max_per_poll
        with self._lock:
            self.getupdates_offsets.append(offset)
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                # An offset confirms every update before it.
                # An offset confirms every update before it that was handed
                # out (an update whose id is below the offset but that was
                # never handed out is new: ids that go backwards).
                if offset > 0:
                    self._updates = [u for u in self._updates if u[0] >= offset or not u[2]]
                batch = self._updates if limit is None else self._updates[:limit]
                batch = list(batch)
                for u in batch:
                    u[2] = True
                if batch and self.keep_history:
                    now = time.monotonic()
                    for key, _, _ in batch:
                        self._handed_out.setdefault(key, now)
            if batch or time.monotonic() >= deadline:
                break
            waiter = asyncio.get_running_loop().create_future()
            self._waiters.add(waiter)
            try:
                await asyncio.wait([waiter], timeout=max(0.0, deadline - time.monotonic()))
            finally:
                self._waiters.discard(waiter)
        if any(isinstance(u[1], RawUpdate) for u in batch):
            parts = [u[1].data if isinstance(u[1], RawUpdate)
                     else json.dumps(u[1], ensure_ascii=False, separators=(",", ":")).encode()
                     for u in batch]
            self._write_bytes(writer, 200, b'{"ok":true,"result":[' + b",".join(parts) + b"]}")
            return
        self._write(writer, 200, {"ok": True, "result": [u[1] for u in batch]})

    @staticmethod
    def _write(writer, status, obj):
        FakeBotAPI._write_bytes(
            writer, status, json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode())

    @staticmethod
    def _write_bytes(writer, status, payload):
        head = (f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(payload)}\r\nConnection: keep-alive\r\n\r\n")
        writer.write(head.encode() + payload)


async def _read_response(reader):
    """Status, whether the server closes the connection, and the body of one
    HTTP/1.1 response (Content-Length or chunked)."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            chunk = await reader.readexactly(size + 2)
            if size == 0:
                break
            body += chunk[:-2]
    else:
        n = int(headers.get("content-length", "0"))
        body = await reader.readexactly(n) if n else b""
    return status, headers.get("connection", "").lower() == "close", body


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=8081)
    p.add_argument("--token", default="123456:TEST-token_secret")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (when the parent process ends)")
    args = p.parse_args()
    api = FakeBotAPI(token=args.token, port=args.port).start()
    if args.exit_on_stdin_eof:
        def watch():
            sys.stdin.buffer.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    print(f"fake Bot API on {api.base_url}", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        api.stop()


if __name__ == "__main__":
    main()
