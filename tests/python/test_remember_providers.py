"""`remember` with model providers, `llm:` decision entries and CAL REMEMBER,
against fake providers served on loopback: an OpenAI-compatible endpoint
reached through OPENAI_BASE_URL and an Ollama server through OLLAMA_HOST."""
import http.server
import json
import threading

import pytest

import kelno
import loopback

EXTRACTION_BYTES = 985
ENTAILMENT_BYTES = 480


class FakeProvider:
    """Answers each POST with `reply(path, body)` -> (status, object or text)
    and records every request."""

    def __init__(self, reply):
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                fake.requests.append({"path": self.path, "headers": dict(self.headers), "body": body})
                status, answer = reply(self.path, body)
                data = (answer if isinstance(answer, str) else json.dumps(answer)).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = loopback.http_server(Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def provider(monkeypatch):
    made = []

    def make(reply):
        fake = FakeProvider(reply)
        made.append(fake)
        monkeypatch.setenv("OPENAI_BASE_URL", fake.base + "/v1")
        monkeypatch.setenv("OPENAI_API_KEY", "sk-test-key")
        monkeypatch.setenv("OLLAMA_HOST", fake.base)
        monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
        return fake

    yield make
    for fake in made:
        fake.close()


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"))


def facts(*rows):
    return {"facts": [dict(zip(("subject", "relation", "object", "confidence"), r)) for r in rows]}


def openai_answer(content):
    return 200, {"choices": [{"message": {"content": content}}]}


def ollama_answer(content):
    return 200, {"message": {"content": content}, "done": True}


def test_openai_extraction_sends_the_instruction_and_schema_and_cleans_the_reply(provider, mem):
    reply = facts([" Ada ", "works_at", "Acme"], ["ada", "likes", "tea", 1.7], ["ada", "fears", "bees", -0.2],
                  ["", "x", "y", 0.9])
    fake = provider(lambda path, body: openai_answer("```json\n" + json.dumps(reply) + "\n```"))
    out = json.loads(mem.remember("Ada works at Acme and likes tea.", model="openai:gpt-4o-mini",
                                  min_confidence=0.5))
    assert sorted(out) == ["dropped", "event", "facts", "model", "proposed", "verification_status"]
    assert (out["model"], out["proposed"], out["dropped"], out["verification_status"]) == \
        ("gpt-4o-mini", 3, 1, "unverified")
    assert len(out["facts"]) == 2
    assert json.loads(mem.latest("Ada", "works_at"))["fields"]["confidence"] == pytest.approx(0.8)
    assert json.loads(mem.latest("ada", "likes"))["fields"]["confidence"] == 1.0
    assert mem.latest("ada", "fears") is None

    (req,) = fake.requests
    assert req["path"] == "/v1/chat/completions"
    assert req["headers"]["Authorization"] == "Bearer sk-test-key"
    body = req["body"]
    system, user = body["messages"]
    assert len(system["content"].encode()) == EXTRACTION_BYTES
    assert system["content"].startswith("You extract durable memory from raw text")
    assert user["content"] == '{"content":"Ada works at Acme and likes tea.","loop":1,"op":"extract"}'
    assert body["temperature"] == 0
    schema = body["response_format"]["json_schema"]
    assert (body["response_format"]["type"], schema["name"], schema["strict"]) == ("json_schema", "loop", True)
    inner = schema["schema"]["properties"]["facts"]["items"]
    assert inner["required"] == ["subject", "relation", "object", "confidence"]


def test_grounding_asks_a_second_model_and_keeps_only_supported_facts(provider, mem):
    def reply(path, body):
        user = json.loads(body["messages"][1]["content"])
        if body["model"] == "extractor":
            assert body["format"]["required"] == ["facts"]
            return ollama_answer(json.dumps(facts(["ada", "works_at", "acme", 0.9], ["ada", "lives_in", "paris"],
                                                  ["ada", "owns", "cat"])))
        assert user["op"] == "ground"
        return ollama_answer(json.dumps({"results": [{"id": 0, "supported": True, "reason": ""},
                                                     {"id": 7, "supported": True, "reason": ""},
                                                     {"id": 2, "supported": False, "reason": ""}]}))

    fake = provider(reply)
    content = "Ada works at Acme."
    out = json.loads(mem.remember(content, model="ollama:extractor", ground_model="ollama:grounder",
                                  extract_hint="  prefer employers  "))
    assert (out["proposed"], len(out["facts"]), out["dropped"], out["verification_status"]) == (3, 1, 2, "verified")
    extract, ground = fake.requests
    assert extract["path"] == "/api/chat"
    assert extract["body"]["messages"][0]["content"].endswith(
        "\n\nAdditional guidance from the operator:\nprefer employers")
    system = ground["body"]["messages"][0]["content"]
    assert len(system.encode()) == ENTAILMENT_BYTES
    assert system.startswith("You check entailment for an agent's memory store.")
    sent = ground["body"]["messages"][1]["content"]
    # The model leg drops the instructions and writes the rest in key order.
    assert sent.startswith('{"claims":[{"claim":"ada works_at acme","evidence":[{"grain_type":"event","hash":"%s",'
                           '"id":"e1","text":"Ada works at Acme."}],"id":0},' % out["event"])
    assert sent.endswith('"loop":1,"op":"ground"}')
    assert ground["body"]["format"]["properties"]["results"]["items"]["required"] == ["id", "supported", "reason"]


def test_a_grounder_that_drops_everything_still_verifies(provider, mem):
    answers = iter([ollama_answer(json.dumps(facts(["a", "b", "c"]))), ollama_answer("not json")])
    provider(lambda path, body: next(answers))
    out = json.loads(mem.remember("a b c", model="ollama:x", ground_model="ollama:y"))
    assert (out["facts"], out["proposed"], out["dropped"], out["verification_status"]) == ([], 1, 1, "verified")


def test_at_most_64_facts_and_unreadable_replies_yield_none(provider, mem):
    many = facts(*[["s%d" % i, "r", "o"] for i in range(70)])
    replies = iter([ollama_answer(json.dumps(many)), ollama_answer('{"facts":[{"subject":"a","confidence":"0.9"}]}'),
                    ollama_answer('```json{"facts":[{"subject":"a","relation":"b","object":"c"}]}```')])
    provider(lambda path, body: next(replies))
    out = json.loads(mem.remember("many", model="ollama:x"))
    assert (out["proposed"], len(out["facts"])) == (64, 64)
    for content in ("typed wrong", "fence without a line feed"):
        out = json.loads(mem.remember(content, model="ollama:x"))
        assert (out["proposed"], out["facts"]) == (0, [])


def test_blank_content_asks_no_model(provider, mem):
    fake = provider(lambda path, body: ollama_answer("{}"))
    out = json.loads(mem.remember("   ", model="ollama:x", ground_model="ollama:y"))
    assert (out["proposed"], out["verification_status"]) == (0, "verified")
    assert fake.requests == []


def test_failures_after_the_event_name_it_and_failures_before_store_nothing(provider, mem):
    fake = provider(lambda path, body: (500, {"error": {"message": "down"}}))
    empty = json.loads(mem.stats())
    with pytest.raises(ValueError) as caught:
        mem.remember("keep me", model="openai:gpt-x")
    text = str(caught.value)
    assert text.startswith("LOP-E050 LLM backend error: %s/v1/chat/completions: HTTP status 500 (event " % fake.base)
    event = text[-len("0" * 64 + " was stored)"):-len(" was stored)")]
    assert text.endswith(" was stored)") and len(event) == 64
    assert json.loads(mem.stats())["grains"] == empty["grains"] + 1
    assert len(fake.requests) == 1  # a 500 earns no second attempt

    before = json.loads(mem.stats())
    with pytest.raises(ValueError, match=r'^LOP-E050 LLM backend error: unknown provider "nosuch" \(use '):
        mem.remember("lost", model="nosuch:x")
    with pytest.raises(ValueError, match=r"^LOP-E050 LLM backend error: model: empty model name$"):
        mem.remember("lost", model="openai:")
    assert json.loads(mem.stats()) == before


def test_the_key_never_travels_in_clear_to_another_host(monkeypatch, mem):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-key")
    monkeypatch.setenv("OPENAI_BASE_URL", "http://192.0.2.1/v1")
    with pytest.raises(ValueError) as caught:
        mem.remember("x", model="openai:gpt-x")
    assert str(caught.value) == ("LOP-E050 LLM backend error: refusing to send $OPENAI_API_KEY over plain http to a "
                                 "non-loopback host (http://192.0.2.1/v1) \u2014 use https")


def test_models_see_pseudonyms_where_egress_anonymization_applies(provider, mem):
    def reply(path, body):
        user = json.loads(body["messages"][1]["content"])
        token = user["content"].split()[-1]
        return ollama_answer(json.dumps(facts([token, "has_email", token])))

    fake = provider(reply)
    mem.set_anonymize_egress_floor(True)
    out = json.loads(mem.remember("write to ada@example.com", model="ollama:x"))
    sent = fake.requests[0]["body"]["messages"][1]["content"]
    assert "ada@example.com" not in sent
    mem.set_anonymize_egress_floor(False)
    assert len(out["facts"]) == 1
    assert json.loads(mem.latest("ada@example.com", "has_email"))["fields"]["object"] == "ada@example.com"


def test_cal_remember_stores_an_event_observed_by_the_principal(mem):
    out = json.loads(mem.cal('REMEMBER "pat likes tea" WITH session("s1"), role("user")'))
    assert out["type"] == "remembered" and len(out["hash"]) == 64


def test_llm_decision_entries_use_the_provider_clients(provider, monkeypatch, mem):
    fake = provider(lambda path, body: ollama_answer('{"answers":{"fit":{"type":"noul","noul":0.75}}}'))
    mem.set_decider(spec="llm:ollama:judge")
    decision = json.loads(mem.decide('{"x":1}', '{"fit":{"type":"noul","instructions":"is it?"}}'))
    assert decision["answers"]["fit"]["noul"] == 0.75
    assert decision["model"] == "judge"
    assert json.loads(fake.requests[0]["body"]["messages"][1]["content"])["op"] == "decide"
