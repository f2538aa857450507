"""Decisions asked of decision endpoints over HTTP: loopback servers that
answer by script, and the chain's fall-through between them."""
import http.server
import json
import threading
import time

import pytest

import kelno
import loopback

QUESTIONS = json.dumps({"fit": {"type": "noul", "instructions": "Does it fit?"}})
GOOD = json.dumps({"answers": {"fit": {"p": 0.9}}, "model": "served-model"})


class Endpoint:
    """A loopback HTTP server replying with (status, headers, body, pause) by script."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.seen = []
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                endpoint.seen.append((self.path, dict(self.headers), body))
                status, headers, reply, pause = endpoint.replies[min(len(endpoint.seen), len(endpoint.replies)) - 1]
                time.sleep(pause)
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                data = reply.encode()
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = loopback.http_server(Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def reply(status=200, body=GOOD, headers=None, pause=0.0):
    return (status, headers or {}, body, pause)


@pytest.fixture
def mem(tmp_path, monkeypatch):
    for name in ("KELNO_DECIDE", "KELNO_DECIDE_CMD", "KELNO_DECIDE_TIMEOUT_MS", "KELNO_DECIDE_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    return kelno.Kelno(str(tmp_path / "memory.db"))


@pytest.fixture
def endpoints():
    made = []

    def make(*replies):
        made.append(Endpoint(*replies))
        return made[-1]

    yield make
    for e in made:
        e.close()


def test_an_endpoint_gets_the_wire_request_and_its_answer_comes_back(mem, endpoints, monkeypatch):
    monkeypatch.setenv("KELNO_DECIDE_API_KEY", "secret-key")
    e = endpoints(reply())
    mem.set_decider(spec=f"vozuzovov:{e.url}/v1#judge-7")
    decision = json.loads(mem.decide('{"note": "x"}', QUESTIONS))
    assert decision["answers"] == {"fit": {"noul": 0.9, "type": "noul"}}
    assert (decision["provider"], decision["model"], decision["calibrated"]) == ("vozuzovov", "served-model", True)
    path, headers, body = e.seen[0]
    assert path == "/v1/vozuzovov"
    assert headers["Content-Type"] == "application/json"
    assert headers["Authorization"] == "Bearer secret-key"
    assert body == b'{"model":"judge-7","questions":{"fit":{"instructions":"Does it fit?","type":"noul"}},"state":{"note":"x"}}'
    # Many calls, one process-wide client.
    for _ in range(5):
        mem.decide('"s"', QUESTIONS)


@pytest.mark.parametrize(
    "served, expected",
    [
        (reply(429, "", {"Retry-After": "7"}), "DEC-E007: decision provider vozuzovov rate limited (retry after 7s)"),
        (reply(429, "", {"Retry-After": "Wed, 21 Oct 2015 07:28:00 GMT"}), "DEC-E007: decision provider vozuzovov rate limited"),
        (reply(503, json.dumps({"error": {"message": "overloaded"}})),
         "DEC-E002: decision provider vozuzovov HTTP 503 (retryable): overloaded"),
        (reply(404, ""), "DEC-E002: decision provider vozuzovov HTTP 404: (empty body)"),
        (reply(500, "x" * 2000), "DEC-E002: decision provider vozuzovov HTTP 500 (retryable): " + "x" * 500),
        (reply(502, json.dumps({"errors": [{"code": 7003, "message": "M"}, "x"]})),
         'DEC-E002: decision provider vozuzovov HTTP 502 (retryable): 7003: M; "x"'),
        (reply(200, "not json"), "DEC-E003: malformed decision answer: vozuzovov: response is not JSON: "),
        (reply(200, GOOD, pause=1.0), "DEC-E004: decision deadline exceeded: vozuzovov: no answer within "),
    ],
)
def test_endpoint_failures_are_coded(mem, endpoints, served, expected):
    e = endpoints(served)
    mem.set_decider(spec=f"vozuzovov:{e.url}", timeout_ms=300)
    with pytest.raises(ValueError) as caught:
        mem.decide('"s"', QUESTIONS)
    text = str(caught.value)
    assert text.startswith("DEC-E005: every decision backend failed: vozuzovov:zunel-latest \u2192 ")
    assert text.split(" \u2192 ", 1)[1].startswith(expected)


def test_the_chain_moves_on_after_a_503_and_stops_at_a_422(mem, endpoints):
    busy, good = endpoints(reply(503, "busy")), endpoints(reply())
    mem.set_decider(spec=f"vozuzovov:{busy.url}, vozuzovov:{good.url}")
    assert json.loads(mem.decide('"s"', QUESTIONS))["answers"]["fit"]["noul"] == 0.9
    assert len(good.seen) == 1

    refusing, unused = endpoints(reply(422, json.dumps({"detail": "state too large"}))), endpoints(reply())
    mem.set_decider(spec=f"vozuzovov:{refusing.url},vozuzovov:{unused.url}")
    with pytest.raises(ValueError) as caught:
        mem.decide('"s"', QUESTIONS)
    assert str(caught.value) == "DEC-E002: decision provider vozuzovov HTTP 422: state too large"
    assert unused.seen == []


def test_a_bearer_key_is_never_sent_over_plain_http_to_another_host(mem, monkeypatch):
    monkeypatch.setenv("KELNO_DECIDE_API_KEY", "secret-key")
    with pytest.raises(ValueError) as caught:
        mem.set_decider(spec="vozuzovov:http://decide.example.com:8080#m")
    assert str(caught.value) == (
        "DEC-E001: decision backend not configured: vozuzovov: refusing to send $KELNO_DECIDE_API_KEY over plain "
        "http to a non-loopback host (http://decide.example.com:8080/v1/vozuzovov) \u2014 use https")
    for url in ("https://decide.example.com", "http://127.0.0.1:9", "http://localhost:9", "http://[::1]:9"):
        mem.set_decider(spec=f"vozuzovov:{url}")
    monkeypatch.delenv("KELNO_DECIDE_API_KEY")
    mem.set_decider(spec="vozuzovov:http://decide.example.com:8080")  # no key, nothing to leak


def test_provider_entries_need_their_keys(mem, monkeypatch):
    for name in ("VARDOMEK_API_KEY", "CLOUDFLARE_API_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(ValueError) as caught:
        mem.set_decider(spec=" Vardomek : Zunel-X")
    assert str(caught.value) == ("DEC-E001: decision backend not configured: vardomek: $VARDOMEK_API_KEY is not set "
                                 "\u2014 export the provider's key")
    with pytest.raises(ValueError, match=r"^DEC-E001: .*vozuzovov: \"ftp://x\" is not an http\(s\) URL$"):
        mem.set_decider(spec="vozuzovov:ftp://x")
