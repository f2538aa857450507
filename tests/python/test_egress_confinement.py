"""What a tool can reach and leave behind: brokered requests against real
loopback upstreams (one that keeps connections alive and counts what it
parsed, one that trickles), a loopback proxy named by the environment that
must see nothing, and tools that start children meant to outlive them."""
import json
import os
import select
import signal
import socket
import sys
import threading
import time

import pytest

import kelno
import loopback

# A tool posts each request document to the broker and prints the answers.
# It goes to the broker directly, whatever proxy the environment names.
BROKER_CLIENT = """import json, os, sys, threading, urllib.error, urllib.request
direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
def broker(doc):
    req = urllib.request.Request(os.environ['KELNO_EGRESS_URL'], data=json.dumps(doc).encode(),
                                 headers={'X-Kelno-Egress-Token': os.environ['KELNO_EGRESS_TOKEN']})
    try:
        with direct.open(req, timeout=600) as r:
            return [r.status, json.loads(r.read())]
    except urllib.error.HTTPError as e:
        return [e.code, json.loads(e.read())]
"""


class Upstream:
    """A raw loopback HTTP server: `serve(conn)` runs per connection on a
    thread of its own until `close`."""

    def __init__(self, serve):
        self.sock = loopback.listening_socket()
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.stop = threading.Event()
        self.serve = serve
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with conn:
            try:
                self.serve(conn)
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.sock.close()


def read_request(conn, buffered):
    """(method, path, body, rest) of the next request in the stream, or None at its end."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, data = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path = lines[0].split(" ")[:2]
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(data) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return method, path, data[:length], data[length:]


@pytest.fixture
def upstreams():
    made = []

    def make(serve):
        made.append(Upstream(serve))
        return made[-1]

    yield make
    for u in made:
        u.close()


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team", actor="agent:me")


def one_tool_plan(mem, name="a"):
    mem.add("tool", json.dumps({"tool_name": name, "kind": "definition"}))
    return mem.add("workflow", json.dumps({"nodes": [name], "edges": []}))


def tool(tmp_path, body, name="tool.py"):
    path = tmp_path / name
    path.write_text(BROKER_CLIENT + "args = json.loads(sys.stdin.read())\n" + body)
    return f"{sys.executable} {path}"


def tool_output(mem, run_id):
    for entry in json.loads(mem.run_grains(run_id))["entries"]:
        fields = entry["grain"]["fields"]
        if entry["grain"]["type"] == "tool" and fields.get("status") == "completed":
            return json.loads(fields["tool_content"])
    return None


def refusal_reasons(mem, run_id):
    """Reasons of the run's journalled egress refusals."""
    entries = json.loads(mem.run_grains(run_id, ns="agent:harness"))["entries"]
    return [e["grain"]["fields"]["reason"] for e in entries
            if e["grain"]["fields"].get("observation_kind") == "egress_refusal"]


def test_a_tool_cannot_set_framing_headers_on_a_brokered_request(mem, tmp_path, upstreams):
    parsed = []

    def keep_alive(conn):
        rest = b""
        while True:
            got = read_request(conn, rest)
            if got is None:
                return
            method, path, body, rest = got
            parsed.append((method, path, body))
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")

    up = upstreams(keep_alive)
    smuggled = "DELETE /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
    framing = [("Content-Length", "0"), ("transfer-encoding", "chunked"), ("Connection", "keep-alive"),
               ("Keep-Alive", "timeout=5"), ("Upgrade", "h2c"), ("TE", "trailers"), ("Trailer", "X-T"),
               ("Expect", "100-continue"), ("Proxy-Connection", "keep-alive"), ("PROXY-Foo", "1")]
    docs = [{"url": up.url + "/framed", "method": "POST", "headers": {name: value}, "body": smuggled}
            for name, value in framing]
    docs.append({"url": up.url + "/clean", "method": "POST", "headers": {"X-Ok": "1"}, "body": smuggled})
    docs.append({"url": up.url + "/bad", "method": "POST", "headers": {"X-Split": "a\r\nDELETE /x"}, "body": ""})
    cmd = tool(tmp_path, f"print(json.dumps([broker(d) for d in {docs!r}]))\n")
    wf = one_tool_plan(mem)
    out = mem.run_start(wf, "r1", tool_cmd=cmd, allow_hosts=up.url, tool_egress="a::GET+POST")
    assert json.loads(out)["finished"] == "Completed", out
    answers = tool_output(mem, "r1")
    for (name, _), (status, answer) in zip(framing, answers):
        assert status == 403 and answer["code"] == "RUN-E022", (name, answer)
        assert f"tried to set header '{name}', which frames the HTTP message" in answer["error"]
    assert answers[-2] == [200, {"body": "ok", "status": 200}]
    assert answers[-1][0] == 400 and "X-Split" in answers[-1][1]["error"]
    # The upstream parsed one request: the clean one, its body whole.
    assert parsed == [("POST", "/clean", smuggled.encode())]
    framed = sorted(r for r in refusal_reasons(mem, "r1") if r.startswith("tried to set the framing header"))
    assert framed == sorted(f"tried to set the framing header '{name}'" for name, _ in framing)


def test_a_trickling_upstream_meets_the_head_and_body_deadlines(mem, tmp_path, upstreams):
    hung_up = {"/head": threading.Event(), "/body": threading.Event()}

    def trickle(conn):
        got = read_request(conn, b"")
        if got is None:
            return
        path = got[1]
        try:
            if path == "/body":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\n")
            # A byte every second: never idle, never done.
            while not up.stop.is_set():
                conn.sendall(b"x" if path == "/body" else b"X-Drip: 1\r\n")
                # The broker sends nothing more, so a readable socket is its hang-up.
                if select.select([conn], [], [], 1)[0]:
                    conn.recv(1)
                    break
            else:
                return
        except OSError:
            pass
        hung_up[path].set()

    up = upstreams(trickle)
    body = ("out = {}\n"
            "def call(path):\n"
            "    out[path] = broker({'url': %r + path, 'method': 'GET'})\n"
            "threads = [threading.Thread(target=call, args=(p,)) for p in ('/head', '/body')]\n"
            "[t.start() for t in threads]\n[t.join() for t in threads]\n"
            "print(json.dumps(out))\n") % up.url
    cmd = tool(tmp_path, body)
    wf = one_tool_plan(mem)
    result = {}
    started = time.monotonic()
    runner = threading.Thread(target=lambda: result.setdefault(
        "out", mem.run_start(wf, "r1", tool_cmd=cmd, allow_hosts=up.url, tool_egress="a::GET")), daemon=True)
    runner.start()
    # The deadlines are 60 s each; the bound is generous.
    runner.join(180)
    assert not runner.is_alive(), "run_start did not return within 3x the deadline"
    ended = time.monotonic()
    assert json.loads(result["out"])["finished"] == "Completed"
    answers = tool_output(mem, "r1")
    assert answers["/head"] == [502, {"error": "upstream: the response head did not arrive within 60 s"}]
    assert answers["/body"] == [502, {"error": "upstream: the response body did not complete within 60 s"}]
    # No exchange outlived the run: the broker hung up on both.
    assert all(event.wait(10) for event in hung_up.values()), {p: e.is_set() for p, e in hung_up.items()}
    assert ended - started >= 55
    reasons = set(refusal_reasons(mem, "r1"))
    assert {"upstream exchange ended: the response head did not arrive within 60 s",
            "upstream exchange ended: the response body did not complete within 60 s"} <= reasons


def test_an_exchange_ends_with_the_run_whose_tool_was_killed(mem, tmp_path, upstreams):
    # The tool is killed once its exchange is in flight (the upstream holds
    # its request), not at a ceiling that a slow start could reach first.
    asked, closed = threading.Event(), threading.Event()

    def trickle(conn):
        if read_request(conn, b"") is None:
            return
        asked.set()
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
            while not up.stop.is_set():
                conn.sendall(b"x")
                # The broker sends nothing more, so a readable socket is its hang-up.
                if select.select([conn], [], [], 0.5)[0]:
                    conn.recv(1)
                    break
        except OSError:
            pass
        closed.set()

    up = upstreams(trickle)
    pid_file = tmp_path / "tool.pid"
    cmd = tool(tmp_path, f"open({str(pid_file)!r}, 'w').write(str(os.getpid()))\n"
                         f"broker({{'url': {up.url + '/slow'!r}}})\n")
    wf = one_tool_plan(mem)
    result = {}
    runner = threading.Thread(target=lambda: result.setdefault("out", mem.run_start(
        wf, "r1", tool_cmd=cmd, allow_hosts=up.url, tool_egress="a::GET")), daemon=True)
    runner.start()
    while not asked.wait(0.05):
        assert runner.is_alive(), ("the run ended before the tool's request reached the upstream", result)
    os.kill(int(pid_file.read_text()), signal.SIGKILL)
    runner.join(45)
    assert not runner.is_alive(), "run_start waited for an exchange whose tool was killed"
    finished = json.loads(result["out"])["finished"]
    assert "tool command exited with exit status: 137" in finished, finished
    assert closed.wait(10), "the broker kept reading after the tool was gone"


def test_no_client_takes_a_proxy_from_the_environment(mem, tmp_path, upstreams, monkeypatch):
    proxied = []

    def proxy(conn):
        got = read_request(conn, b"")
        if got is not None:
            proxied.append(got[:2])
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")

    served = []

    def direct(conn):
        got = read_request(conn, b"")
        if got is None:
            return
        served.append(got[1])
        if got[1] == "/v1/chat/completions":
            facts = {"facts": [{"subject": "ada", "relation": "likes", "object": "tea", "confidence": 0.9}]}
            answer = {"choices": [{"message": {"content": json.dumps(facts)}}]}
        elif got[1] == "/v1/vozuzovov":
            answer = {"answers": {"fit": {"p": 0.9}}, "model": "m"}
        else:
            answer = {"ok": True}
        data = json.dumps(answer).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                     % (len(data), data))

    proxy_up = upstreams(proxy)
    up = upstreams(direct)
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.setenv(name, proxy_up.url)
    for name in ("no_proxy", "NO_PROXY", "KELNO_DECIDE", "KELNO_DECIDE_CMD", "ANTHROPIC_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OPENAI_BASE_URL", up.url + "/v1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-key")
    monkeypatch.setenv("KELNO_DECIDE_API_KEY", "decide-key")
    # A model provider, a decision endpoint and the broker.
    out = json.loads(mem.remember("Ada likes tea.", model="openai:gpt-4o-mini"))
    assert out["proposed"] == 1
    mem.set_decider(spec=f"vozuzovov:{up.url}/v1#judge")
    questions = json.dumps({"fit": {"type": "noul", "instructions": "Does it fit?"}})
    assert json.loads(mem.decide('{"note": "x"}', questions))["answers"]["fit"]["noul"] == 0.9
    cmd = tool(tmp_path, f"print(json.dumps(broker({{'url': {up.url + '/brokered'!r}}})))\n")
    wf = one_tool_plan(mem)
    assert json.loads(mem.run_start(wf, "r1", tool_cmd=cmd, allow_hosts=up.url,
                                    tool_egress="a::GET"))["finished"] == "Completed"
    assert tool_output(mem, "r1")[0] == 200
    assert proxied == []
    assert served == ["/v1/chat/completions", "/v1/vozuzovov", "/brokered"]
