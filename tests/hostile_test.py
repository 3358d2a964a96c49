"""Browser mode under hostile input, against a real `vellora --serve` process
over raw sockets on 127.0.0.1: slow headers, open event streams, deeply
nested arguments, oversized bodies, malformed requests, and second launches
that spell the data folder differently.

Usage: /usr/bin/python3 hostile_test.py PROGRAM
"""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

PROGRAM = sys.argv[1]
# Guards against a server that stops answering; no result depends on it.
GUARD = 30


def ok(what):
    print("ok:", what, flush=True)


class Server:
    def __init__(self, data_dir, args=()):
        env = dict(os.environ, VELLORA_DATA_DIR=data_dir, DISPLAY="", WAYLAND_DISPLAY="")
        env.pop("VELLORA_TEST_DIALOGS", None)
        self.child = subprocess.Popen([PROGRAM, "--serve", *args], env=env, stdout=subprocess.PIPE)
        line = self.child.stdout.readline().decode()
        m = re.match(r"Vellora is serving http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})\n", line)
        assert m, f"no address announced: {line!r}"
        self.port = int(m.group(1))
        self.token = m.group(2)
        self.host = f"127.0.0.1:{self.port}"
        self.origin = f"http://{self.host}"

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=GUARD)
        return s

    def head(self, method, path, extra=""):
        return (f"{method} {path} HTTP/1.1\r\nHost: {self.host}\r\n"
                f"Cookie: vellora_token={self.token}\r\n{extra}")

    def exchange(self, raw):
        """Sends raw bytes and reads the answer until the server closes."""
        with self.connect() as s:
            s.sendall(raw)
            return read_all(s)

    def call(self, method, args):
        body = json.dumps({"method": method, "args": args}).encode()
        return self.call_raw(body)

    def call_raw(self, body):
        raw = self.head("POST", "/bridge/call",
                        f"Origin: {self.origin}\r\nContent-Type: application/json\r\n"
                        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
        status, headers, answer = parse(self.exchange(raw))
        assert status == 200, (status, answer[:200])
        return json.loads(answer)

    def stop(self):
        self.child.send_signal(signal.SIGTERM)
        return self.child.wait(timeout=GUARD)


def read_all(s):
    chunks = []
    while True:
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        byte = s.recv(1)
        if not byte:
            break
        data += byte
    return data


def parse(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines[0].startswith("HTTP/1.1 ") else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def assert_security_headers(headers, what):
    assert headers.get("content-security-policy"), f"{what}: no Content-Security-Policy"
    assert headers.get("x-content-type-options") == "nosniff", f"{what}: no nosniff"


def slow_headers_do_not_lock_out_the_bridge(server):
    # 64 connections that each send one header line every 2 seconds.
    slow = []
    for i in range(64):
        s = server.connect()
        s.sendall(f"GET / HTTP/1.1\r\nHost: {server.host}\r\n".encode())
        slow.append(s)
    answers = [None] * len(slow)
    failure = []

    def drip():
        line = 0
        while any(a is None for a in answers):
            if line == 30:
                failure.append("the server kept waiting for headers for a minute")
                return
            for i, s in enumerate(slow):
                if answers[i] is None:
                    try:
                        s.sendall(f"X-Line-{line}: {i}\r\n".encode())
                    except OSError:
                        answers[i] = b""
            line += 1
            # Until the next line is due, collect the answers of the
            # connections the server has given up on.
            deadline = time.monotonic() + 2
            while (left := deadline - time.monotonic()) > 0:
                waiting = [s for i, s in enumerate(slow) if answers[i] is None]
                if not waiting:
                    return
                readable, _, _ = select.select(waiting, [], [], left)
                for s in readable:
                    answers[slow.index(s)] = read_all(s)

    dripper = threading.Thread(target=drip)
    dripper.start()
    calls = 0
    while dripper.is_alive():
        assert server.call("LaunchPhoto", []) == {"result": ""}
        calls += 1
        dripper.join(timeout=0.5)
    assert not failure, failure
    assert calls >= 5, calls
    for i, answer in enumerate(answers):
        status, headers, _ = parse(answer or b"")
        assert status == 408, f"slow connection {i}: {answer[:80]!r}"
        assert_security_headers(headers, "408")
        slow[i].close()
    ok(f"64 slow-header connections: {calls} bridge calls answered meanwhile; each ended with 408")


def open_streams_do_not_lock_out_the_bridge(server):
    streams = []
    for _ in range(64):
        s = server.connect()
        s.sendall(server.head("GET", "/bridge/events", "\r\n").encode())
        status, headers, _ = parse(read_head(s))
        assert status == 200 and headers.get("content-type") == "text/event-stream", status
        assert_security_headers(headers, "event stream")
        streams.append(s)
    for i in range(20):
        assert server.call("LaunchPhoto", []) == {"result": ""}
    for s in streams:
        s.close()
    ok("64 open event streams: bridge calls still answered")


def deep_nesting_answers_an_error(server):
    depth = 100_000
    body = b'{"method":"LaunchPhoto","args":' + b"[" * depth + b"]" * depth + b"}"
    assert server.call_raw(body) == {"error": "JSON is nested too deeply"}
    body = b'{"method":"LaunchPhoto","args":[{"a":' * 50_000 + b"1"
    assert server.call_raw(body) == {"error": "JSON is nested too deeply"}
    assert server.child.poll() is None, "the program died"
    assert server.call("LaunchPhoto", []) == {"result": ""}
    ok("arguments nested 100,000 deep answer \"JSON is nested too deeply\"; the program lives on")


def oversized_body_is_refused_unread(server):
    # Four at once, each announcing 100 MB, none of which is sent.
    sockets = []
    for _ in range(4):
        s = server.connect()
        s.sendall(server.head("POST", "/bridge/call",
                              f"Origin: {server.origin}\r\nContent-Length: {100 << 20}\r\n\r\n").encode())
        sockets.append(s)
    for s in sockets:
        status, headers, _ = parse(read_head(s))
        assert status == 413, status
        assert_security_headers(headers, "413")
        s.close()
    ok("a 100 MB body is answered 413 with the security headers before it is sent")


def every_answer_has_the_headers(server):
    photo = str(uuid.uuid4())
    cases = [
        # A POST to an image path with no body at all goes to the request handler.
        (server.head("POST", f"/media/thumb/{photo}", "Connection: close\r\n\r\n"), 404,
         {"cache-control": "no-store"}),
        (server.head("GET", f"/media/thumb/{photo}", "Connection: close\r\n\r\n"), 404,
         {"cache-control": "no-store"}),
        (server.head("GET", "/bundled-packages.json", "Connection: close\r\n\r\n"), 404, {}),
        ("BROKEN\r\n\r\n", 400, {}),
        (f"GET /{'a' * 20000} HTTP/1.1\r\nHost: {server.host}\r\n\r\n", 414, {}),
        (server.head("GET", "/", "X-Big: " + "b" * 40000 + "\r\n\r\n"), 431, {}),
        (f"GET / HTTP/1.1\r\nHost: {server.host}\r\n\r\n", 403, {}),
        (server.head("GET", "/", "Connection: close\r\n\r\n"), 200, {}),
    ]
    for raw, want, extra in cases:
        status, headers, body = parse(server.exchange(raw.encode()))
        assert status == want, (raw[:40], status, body[:80])
        assert_security_headers(headers, str(want))
        for name, value in extra.items():
            assert headers.get(name) == value, (raw[:40], name, headers)
    status, headers, _ = parse(server.exchange(server.head("GET", "/", "Connection: close\r\n\r\n").encode()))
    assert headers["content-security-policy"].startswith("default-src 'self'; script-src 'self';")
    ok("every answer, the server's own 400/403/413/414/431 and a body-less POST to /media/ included, "
       "carries the security headers")


def differently_spelled_data_folder_is_one_instance(server, data, work):
    link = os.path.join(work, "link")
    os.symlink(data, link)
    spellings = [data + "/", data.replace("/", "//"), os.path.join(work, ".", "data"), link, link + "/"]
    for spelling in spellings:
        photo = str(uuid.uuid4())
        env = dict(os.environ, VELLORA_DATA_DIR=spelling, DISPLAY="", WAYLAND_DISPLAY="")
        second = subprocess.run([PROGRAM, "--serve", f"vellora://asset/{photo}"], env=env,
                                capture_output=True, timeout=GUARD)
        assert second.returncode == 0, (spelling, second.stderr.decode())
        # No server of its own: it names the running one's address.
        assert second.stdout.decode() == ("Vellora is already running on this data folder: open "
                                          f"{server.origin}/?token={server.token}\n"), spelling
        assert server.call("LaunchPhoto", []) == {"result": photo}, spelling
    ok("second launches with the data folder spelled as dir/, //, ./ or a symlink hand their link over "
       "and name the running program's address")


def main():
    work = tempfile.mkdtemp(prefix="vellora-hostile-")
    data = os.path.join(work, "data")
    server = Server(data)
    try:
        deep_nesting_answers_an_error(server)
        oversized_body_is_refused_unread(server)
        every_answer_has_the_headers(server)
        open_streams_do_not_lock_out_the_bridge(server)
        slow_headers_do_not_lock_out_the_bridge(server)
        differently_spelled_data_folder_is_one_instance(server, data, work)
        assert server.stop() == 0, "vellora did not shut down cleanly"
        ok("the program shuts down cleanly afterwards")
    finally:
        if server.child.poll() is None:
            server.child.kill()
        shutil.rmtree(work, ignore_errors=True)


main()
