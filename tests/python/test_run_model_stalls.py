"""A model provider that stalls or floods never holds a run past its wall
budget or a cancel, and a turn no retry can mend fails at once, naming why."""
import http.server
import json
import socket
import subprocess
import sys
import threading
import time

import pytest

import kelno
import loopback
from run_fixtures import Loopback, grains, results, tool_script

CHUNK = "data: " + json.dumps({"choices": [{"index": 0, "delta": {"content": "x"}}]}) + "\n\n"
OLLAMA_CHUNK = json.dumps({"model": "fake", "message": {"role": "assistant", "content": "x"}, "done": False}) + "\n"

# What each provider's endpoint streams while it stalls, the address the
# client is given, and its streamed content type. (The Anthropic client takes
# no endpoint from its provider string "anthropic:<model>"; the C++ tests
# stall it on a loopback.)
PROVIDERS = {
    "openai": ({"keepalive": b": keepalive\n\n", "data": CHUNK.encode()}, "/v1", "text/event-stream"),
    "ollama": ({"keepalive": b"\n", "data": OLLAMA_CHUNK.encode()}, "", "application/x-ndjson"),
}


class StallingProvider:
    """A provider's endpoint (OpenAI-compatible or Ollama) on a loopback port
    that never finishes an answer: "keepalive" sends a stream's head and then
    only what keeps a stream open (comment lines, blank lines), "data" a
    stream of content chunks that never ends, "head" a JSON head that
    promises a body and sends none. Each answer lasts until the client goes
    (`hung_up` is set then) or, so that a client that never goes fails its
    test instead of hanging it, until GIVE_UP_S have passed (`gave_up`)."""

    GIVE_UP_S = 60

    def __init__(self, mode, provider="openai"):
        pieces, path, stream_type = PROVIDERS[provider]
        self.requests = 0
        self.asked = threading.Event()
        self.hung_up = threading.Event()
        self.gave_up = threading.Event()
        self.answered = threading.Event()
        self.stopped = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                outer.requests += 1
                outer.asked.set()
                try:
                    try:
                        ended = self.stall()
                    except OSError:
                        ended = "hung up"
                    if ended == "hung up":
                        outer.hung_up.set()
                    elif ended == "gave up":
                        outer.gave_up.set()
                finally:
                    outer.answered.set()

            def stall(self):
                """How the answer ended: "hung up", "gave up" or "stopped"."""
                self.send_response(200)
                if mode == "head":
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", "100")
                else:
                    self.send_header("Content-Type", stream_type)
                self.end_headers()
                self.wfile.flush()
                piece = pieces.get(mode, b"")
                self.connection.settimeout(0.05)
                give_up = time.monotonic() + outer.GIVE_UP_S
                while not outer.stopped.is_set():
                    if time.monotonic() > give_up:
                        return "gave up"
                    try:
                        if piece:
                            self.wfile.write(piece)
                            self.wfile.flush()
                        if self.connection.recv(1) == b"":
                            return "hung up"
                    except socket.timeout:
                        continue
                return "stopped"

            def log_message(self, *args):
                pass

        self.server = loopback.http_server(Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def client_hung_up(self):
        """Whether the client ended the answer it asked for (not the give-up):
        asked once the call is over, so the answer ends at once either way."""
        return self.asked.is_set() and self.answered.wait() and self.hung_up.is_set()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def mem(tmp_path, monkeypatch):
    monkeypatch.delenv("OPENAI_BASE_URL", raising=False)
    monkeypatch.setenv("KELNO_T_OPENAI_KEY", "sk-test-key")
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team", actor="agent:me")


def model_plan(mem, tmp_path):
    """A model node, then a tool that marks a file when it runs."""
    mem.add("tool", json.dumps({"tool_name": "lookup", "kind": "definition", "input_schema": {"type": "object"}}))
    wf = mem.add("workflow", json.dumps({"nodes": ["agent", "lookup"], "edges": [{"src": "agent", "dst": "lookup"}]}))
    ran = tmp_path / "ran"
    return wf, ran, tool_script(tmp_path, f"open({str(ran)!r}, 'a').write('ran')\nprint('{{}}')\n")


def start(mem, wf, cmd, url, mode, provider="openai", **options):
    # Only a watched run streams its model turns.
    watch = [] if mode != "head" else None
    return json.loads(mem.run_start(wf, "r1", tool_cmd=cmd, model=provider + ":fake", base_url=url,
                                    key_env="KELNO_T_OPENAI_KEY", on_event=watch.append if watch is not None else None,
                                    **options))


def wait_until_asked(provider, driver):
    """Until the model call is in flight; false when the driver ended first."""
    while not provider.asked.wait(0.05):
        if not driver.is_alive():
            return provider.asked.is_set()
    return True


def model_turns(mem):
    return [r for r in results(mem, "r1") if r["tool_name"] == "mg:llm"]


MODES = ["keepalive", "data", "head"]


@pytest.mark.parametrize("provider_name", list(PROVIDERS))
@pytest.mark.parametrize("mode", MODES)
def test_the_wall_budget_ends_a_stalled_model_call(mem, tmp_path, mode, provider_name):
    wf, ran, cmd = model_plan(mem, tmp_path)
    with StallingProvider(mode, provider_name) as provider:
        began = time.monotonic()
        session = start(mem, wf, cmd, provider.url, mode, provider_name, max_wall_ms=1500)
        took = time.monotonic() - began
        # The client ended the call itself, not the provider's give-up, and
        # not before the budget was spent.
        assert provider.client_hung_up()
    assert session["finished"] == "BudgetExhausted { axis: WallMs }", session
    assert took >= 1.5, took
    assert provider.requests == 1
    turns = model_turns(mem)
    assert [(t["status"], t["failure_cause"]) for t in turns] == [("failed", "timeout")], turns
    assert "wall budget" in turns[0]["failure_detail"], turns[0]
    assert not ran.exists()
    assert json.loads(mem.run_verify("r1"))["verified"] is True


@pytest.mark.parametrize("provider_name", list(PROVIDERS))
@pytest.mark.parametrize("mode", MODES)
def test_a_cancel_from_another_thread_ends_a_model_call_in_flight(mem, tmp_path, mode, provider_name):
    wf, ran, cmd = model_plan(mem, tmp_path)
    with StallingProvider(mode, provider_name) as provider:
        out = {}
        driver = threading.Thread(
            target=lambda: out.update(session=start(mem, wf, cmd, provider.url, mode, provider_name)))
        driver.start()
        assert wait_until_asked(provider, driver), out
        receipt = json.loads(mem.run_cancel("r1", "stop"))
        # The driver ends once the call does, at the cancel or at the provider's give-up.
        driver.join()
        assert provider.client_hung_up()
    assert receipt["canceled"] == "r1" and receipt["status"] == "pending", receipt
    assert "driver" in receipt["detail"], receipt
    assert out["session"]["finished"] == 'Canceled { by: "agent:me", reason: "stop" }', out
    assert provider.requests == 1
    turns = model_turns(mem)
    assert [t["status"] for t in turns] == ["failed"] and "cancel" in turns[0]["failure_detail"], turns
    assert not ran.exists()
    assert json.loads(mem.run_verify("r1"))["verified"] is True


def test_a_cancel_from_another_process_ends_a_model_call_in_flight(memory_path, tmp_path, monkeypatch):
    # One writer per memory file: only a PostgreSQL memory takes a cancel
    # from a second process while its driver runs.
    if "://" not in memory_path:
        pytest.skip("a memory file has one writing process")
    monkeypatch.delenv("OPENAI_BASE_URL", raising=False)
    monkeypatch.setenv("KELNO_T_OPENAI_KEY", "sk-test-key")
    mem = kelno.Kelno(memory_path, ns="team", actor="agent:me")
    wf, ran, cmd = model_plan(mem, tmp_path)
    with StallingProvider("keepalive") as provider:
        out = {}
        driver = threading.Thread(target=lambda: out.update(session=start(mem, wf, cmd, provider.url, "keepalive")))
        driver.start()
        assert wait_until_asked(provider, driver), out
        canceller = subprocess.run([sys.executable, "-c", (
            "import kelno, sys\n"
            f"m = kelno.Kelno({memory_path!r}, ns='team', actor='agent:me')\n"
            "print(m.run_cancel('r1', 'stop'))\n")], capture_output=True, text=True, timeout=60)
        driver.join()
        assert provider.client_hung_up()
    assert canceller.returncode == 0, canceller.stderr
    assert json.loads(canceller.stdout)["status"] == "pending"
    assert out["session"]["finished"] == 'Canceled { by: "agent:me", reason: "stop" }', out
    assert not ran.exists()
    assert json.loads(mem.run_verify("r1"))["verified"] is True


def test_an_answer_over_the_size_cap_is_fetched_once_and_fails_the_run_naming_it(mem, tmp_path):
    wf, ran, cmd = model_plan(mem, tmp_path)
    huge = json.dumps({"choices": [{"index": 0, "message": {"role": "assistant", "content": "x" * (30 << 20)},
                                    "finish_reason": "stop"}], "usage": {"prompt_tokens": 1, "completion_tokens": 1}})
    with Loopback(lambda *_: (200, {"Content-Type": "application/json"}, huge.encode())) as provider:
        session = start(mem, wf, cmd, provider.url + "/v1", "head")
    assert len(provider.seen) == 1
    finished = session["finished"]
    assert finished.startswith("Failed") and "response body exceeds 10485760 bytes" in finished, finished
    assert "max_effects_per_attempt" not in finished
    assert not ran.exists()
    assert json.loads(mem.run_verify("r1"))["verified"] is True


@pytest.mark.parametrize("status", [401, 403])
def test_a_refused_credential_fails_the_turn_at_once(mem, tmp_path, status):
    wf, ran, cmd = model_plan(mem, tmp_path)
    refusal = json.dumps({"error": {"message": "invalid api key"}}).encode()
    with Loopback(lambda *_: (status, {"Content-Type": "application/json"}, refusal)) as provider:
        session = start(mem, wf, cmd, provider.url + "/v1", "head")
    assert len(provider.seen) == 1
    finished = session["finished"]
    assert finished.startswith("Failed") and f"HTTP {status}" in finished and "invalid api key" in finished, finished
    assert "sk-test-key" not in json.dumps(grains(mem, "r1"))
