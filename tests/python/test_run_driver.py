"""Governed runs through run_start and run_resume: tools are scripts behind
tool_cmd, the journal is read back with run_grains, events with on_event."""
import json
import sys

import pytest

import kelno
import loopback


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team", actor="agent:me")


def tool_script(tmp_path, body, name="tool.py"):
    path = tmp_path / name
    path.write_text("import json, os, sys\nargs = json.loads(sys.stdin.read())\n" + body)
    return f"{sys.executable} {path}"


def plan(mem, nodes, edges=(), **extra):
    for node in nodes:
        mem.add("tool", json.dumps({"tool_name": node, "kind": "definition"}))
    fields = {"nodes": list(nodes), "edges": [{"src": a, "dst": b} for a, b in edges]}
    fields.update(extra)
    return mem.add("workflow", json.dumps(fields))


def test_a_two_node_run_completes_and_journals_its_effects(mem, tmp_path):
    wf = plan(mem, ["fetch", "write"], [("fetch", "write")])
    log = tmp_path / "calls.log"
    cmd = tool_script(tmp_path, f"open({str(log)!r}, 'a').write(os.environ['KELNO_TOOL_NAME'] + ' ' "
                                f"+ os.environ['KELNO_IDEMPOTENCY_KEY'] + '\\n')\nprint(json.dumps({{'ok': 1}}))\n")
    events = []
    session = mem.run_start(wf, "r1", input_json='{"q": "tea"}', tool_cmd=cmd, on_event=events.append)
    assert session == '{"finished":"Completed","run_id":"r1"}'
    calls = log.read_text().split()
    assert calls[0::2] == ["fetch", "write"]
    assert all(len(key) == 64 for key in calls[1::2])
    kinds = [json.loads(e)["event"] for e in events]
    assert kinds[0] == "RunStarted" and kinds[-1] == "RunFinished"
    assert kinds.count("NodeDispatched") == 2 and kinds.count("EffectSettled") == 2
    assert "CheckpointWritten" in kinds
    assert all(list(json.loads(e))[0] == "event" for e in events)
    finished = json.loads(events[-1])
    assert finished["outcome"] == "Completed" and finished["dropped_events"] == 0
    page = json.loads(mem.run_grains("r1"))
    grains = [e["grain"] for e in page["entries"]]
    assert grains and all(set(g) == {"fields", "grain_type", "hash", "header", "type"} for g in grains)
    assert [g["fields"]["status"] for g in grains if g["type"] == "tool"] == ["pending", "completed"] * 2
    assert sum(1 for g in grains if g["fields"].get("checkpoint") is True) >= 2
    # A finished run resumes to its outcome and writes nothing.
    before = mem.stats()
    assert mem.run_resume("r1") == '{"finished":"Completed","run_id":"r1"}'
    assert mem.stats() == before


def test_refusals_before_anything_is_written(mem, tmp_path):
    wf = plan(mem, ["a"])
    before = mem.stats()
    cases = [
        ((wf[:63], "r"), "FMT-E001: format error: invalid hex hash"),
        ((wf[:62], "r"), "FMT-E001: format error: hash must be 32 bytes, got 31"),
        ((wf, " "), "RUN-E020: store failure: VAL-E001: validation error: run_id must be non-empty"),
        ((wf, "x" * 129), "RUN-E020: store failure: VAL-E001: validation error: run_id exceeds 128 bytes (129 bytes)"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as caught:
            mem.run_start(*args)
        assert str(caught.value).startswith(text), str(caught.value)
    with pytest.raises(ValueError) as caught:
        mem.run_start(wf, "r", input_json="{nope")
    assert str(caught.value).startswith("input_json: ")
    assert mem.stats() == before
    with pytest.raises(TypeError):
        mem.run_resume("r", max_tokens=5)


def test_a_run_id_is_taken_once(mem, tmp_path):
    wf = plan(mem, ["a"])
    cmd = tool_script(tmp_path, "print('{}')\n")
    mem.run_start(wf, "r1", tool_cmd=cmd)
    with pytest.raises(ValueError) as caught:
        mem.run_start(wf, "r1", tool_cmd=cmd)
    assert str(caught.value) == "RUN-E016: journal tainted: run 'r1' already exists — resume it or fork"


def test_a_failing_tool_fails_the_run_with_its_text(mem, tmp_path):
    wf = plan(mem, ["a"])
    cmd = tool_script(tmp_path, "sys.stderr.write('boom'); sys.exit(3)\n")
    session = json.loads(mem.run_start(wf, "r1", tool_cmd=cmd))
    assert session["finished"].startswith('Failed { node: "a", detail: ')
    without = json.loads(mem.run_start(wf, "r2"))
    assert "no tool_cmd given; cannot execute host tool 'a'" in without["finished"]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_an_observer_that_raises_changes_nothing(mem, tmp_path):
    wf = plan(mem, ["a"])
    cmd = tool_script(tmp_path, "print('{}')\n")

    def boom(line):
        raise RuntimeError("observer down")

    assert mem.run_start(wf, "r1", tool_cmd=cmd, on_event=boom) == '{"finished":"Completed","run_id":"r1"}'


def test_a_client_ask_parks_and_the_envelope_names_it(mem, tmp_path):
    mem.add("tool", json.dumps({"tool_name": "approve", "kind": "definition", "executor_kind": "client"}))
    wf = mem.add("workflow", json.dumps({"nodes": ["approve"]}))
    events = []
    session = json.loads(mem.run_start(wf, "r1", on_event=events.append))
    parked = session["parked"]
    assert list(parked) == ["asks", "checkpoint", "kind", "run_id"]
    assert parked["kind"] == "requires_action" and parked["run_id"] == "r1"
    assert len(parked["asks"]) == 1
    assert json.loads(events[-1])["event"] == "AskRaised"
    again = json.loads(mem.run_resume("r1"))
    assert again["parked"]["asks"] == parked["asks"]


class FakeOllama:
    """A loopback Ollama chat endpoint answering from a script of replies;
    records every request body."""

    def __init__(self, replies, stream=False):
        import http.server
        import threading
        self.replies = list(replies)
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
                fake.requests.append(body)
                reply = fake.replies.pop(0)
                if body.get("stream"):
                    lines = [{"model": "fake", "message": {"role": "assistant", "content": piece}, "done": False}
                             for piece in reply["message"].get("content", "")]
                    last = dict(reply)
                    last["message"] = dict(reply["message"], content="")
                    lines.append(last)
                    data = "".join(json.dumps(line) + "\n" for line in lines).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/x-ndjson")
                else:
                    data = json.dumps(reply).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = loopback.http_server(Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def reply(content="", tool_calls=None):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = tool_calls
    return {"model": "fake", "message": message, "done": True, "done_reason": "stop",
            "prompt_eval_count": 7, "eval_count": 3}


@pytest.mark.parametrize("watch", [False, True])
def test_a_model_node_calls_a_tool_and_finishes(mem, tmp_path, watch):
    mem.add("tool", json.dumps({"tool_name": "lookup", "kind": "definition",
                                "input_schema": {"type": "object"}}))
    # The model node is offered the plan's host tools.
    wf = mem.add("workflow", json.dumps({"nodes": ["agent", "lookup"], "edges": [{"src": "agent", "dst": "lookup"}]}))
    fake = FakeOllama([
        reply(tool_calls=[{"id": "c1", "function": {"name": "lookup", "arguments": {"q": "tea"}}}]),
        reply(content="done"),
    ])
    cmd = tool_script(tmp_path, "print(json.dumps({'found': args}))\n")
    events = []
    try:
        session = mem.run_start(wf, "r-%s" % watch, tool_cmd=cmd, model="ollama:fake", base_url=fake.url,
                                on_event=events.append if watch else None)
    finally:
        fake.close()
    assert json.loads(session)["finished"] == "Completed"
    assert len(fake.requests) == 2
    assert [t["function"]["name"] for t in fake.requests[0].get("tools", [])] == ["lookup"]
    assert bool(fake.requests[0].get("stream")) == watch
    kinds = [json.loads(e)["event"] for e in events]
    if watch:
        assert "TokenChunk" in kinds
        turn = next(json.loads(e) for e in events if json.loads(e)["event"] == "NodeDispatched"
                    and json.loads(e)["effect_kind"] == "llm")
        assert turn["model"] == "fake" and turn["provider"] == "ollama" and turn["max_tokens"] == 1024
    # The journal is the same whether or not the run was watched.
    page = json.loads(mem.run_grains("r-%s" % watch))
    statuses = [e["grain"]["fields"].get("status") for e in page["entries"] if e["grain"]["type"] == "tool"]
    assert statuses.count("completed") == 4  # two model turns, the model's call, the lookup node


def approval_plan(mem):
    mem.add("tool", json.dumps({"tool_name": "approve", "kind": "definition", "executor_kind": "client"}))
    return mem.add("workflow", json.dumps({"nodes": ["approve"]}))


def test_respond_then_resume_finishes_and_a_second_answer_is_refused(mem):
    wf = approval_plan(mem)
    parked = json.loads(mem.run_start(wf, "r1"))["parked"]
    ask = parked["asks"][0]["tool_call_id"]
    # The run's own principal may not approve what it asked for.
    with pytest.raises(ValueError) as caught:
        mem.run_respond("r1", ask, '{"ok": true}', "agent:me")
    assert str(caught.value) == (f"RUN-E012: not authorized: approval ask {ask} requires a responder other than "
                                 "the triggering principal 'agent:me'")
    mem.run_respond("r1", ask, '{"ok": true}', "bob")
    with pytest.raises(ValueError) as caught:
        mem.run_respond("r1", ask, '{"ok": false}', "carol")
    assert str(caught.value) == (f"RUN-E011: no pending Client ask with tool_call_id '{ask}' (already settled, "
                                 "expired, or never asked)")
    assert json.loads(mem.run_resume("r1"))["finished"] == "Completed"
    with pytest.raises(ValueError) as caught:
        mem.run_respond("r1", ask, '{"ok": false}', "carol")
    assert str(caught.value).startswith("RUN-E011: ")
    rejections = [e["grain"]["fields"]["object"] for e in json.loads(mem.run_grains("r1", ns="agent:harness"))["entries"]
                  if e["grain"]["fields"].get("object", "").startswith("rejected response")]
    assert [r.split(": ", 1)[1] for r in rejections] == [
        "approval by the triggering principal 'agent:me'", "already settled — first commit won",
        "no such pending ask (settled, expired, or never asked)"]


def test_pause_receipts_and_cancel(mem, tmp_path):
    wf = approval_plan(mem)
    mem.run_start(wf, "r1")
    first = json.loads(mem.run_pause("r1", because="lunch"))
    assert list(first) == ["run_id", "status", "already", "request", "paused_by", "because", "requested_at"]
    assert first["status"] == "requested" and first["already"] is False and first["paused_by"] == "agent:me"
    again = json.loads(mem.run_pause("r1", because="other"))
    assert again["already"] is True and again["request"] == first["request"] and again["because"] == "lunch"
    with pytest.raises(ValueError) as caught:
        mem.run_cancel("never")
    assert str(caught.value) == "RUN-E010: checkpoint does not match the run manifest: no manifest link for run 'never'"
    # The run was parked on its ask: the cancel drains it at once.
    mem.run_cancel("r1")
    with pytest.raises(ValueError) as caught:
        mem.run_pause("r1")
    assert str(caught.value) == ("RUN-E029: run 'r1' cannot be paused: it already finished (canceled). A pause only "
                                 "applies to a run that can still advance")
    with pytest.raises(TypeError):
        mem.run_pause("r1", because=None)


def test_a_paused_run_parks_at_its_boundary_and_cancel_drains_it(mem, tmp_path):
    wf = plan(mem, ["a", "b"], [("a", "b")])
    cmd = tool_script(tmp_path, "print('{}')\n")

    def on_event(line):
        if json.loads(line)["event"] == "RunStarted":
            mem.run_pause("r1", because="hold")

    parked = json.loads(mem.run_start(wf, "r1", tool_cmd=cmd, on_event=on_event))["parked"]
    assert parked["kind"] == "paused" and parked["reason"] == "paused" and parked["asks"] == []
    assert parked["because"] == "hold" and parked["paused_by"] == "agent:me"
    assert json.loads(mem.run_pause("r1"))["status"] == "paused"
    # Cancel of a paused run answers once the run has drained to its end.
    assert mem.run_cancel("r1", because="stop") == '{"canceled":"r1","outcome":"canceled","status":"drained"}'
    assert json.loads(mem.run_resume("r1"))["finished"] == 'Canceled { by: "agent:me", reason: "stop" }'


def test_input_reaches_the_next_superstep(mem, tmp_path):
    wf = plan(mem, ["a", "b"], [("a", "b")])
    seen = tmp_path / "seen.json"
    cmd = tool_script(tmp_path, f"open({str(seen)!r}, 'a').write(json.dumps(args) + '\\n')\nprint('{{}}')\n")

    # Input for a run id not started yet is kept and read by its first drive;
    # the receipt says the run has not started.
    assert mem.run_input("r1", "steer left") == '{"by":"agent:me","queued":"r1","started":false}'
    assert json.loads(mem.run_start(wf, "r1", tool_cmd=cmd))["finished"] == "Completed"
    assert "steer left" in seen.read_text()


def test_a_bound_handle_answers_only_as_itself(tmp_path):
    import gc
    path = str(tmp_path / "m.db")
    owner = kelno.Kelno(path, ns="team", actor="agent:me")
    wf = approval_plan(owner)
    ask = json.loads(owner.run_start(wf, "r1"))["parked"]["asks"][0]["tool_call_id"]
    owner.cal('GRANT run.respond ON "team" TO "agent:eve"')
    del owner
    gc.collect()
    eve = kelno.Kelno(path, ns="team", principal="agent:eve")
    with pytest.raises(ValueError) as caught:
        eve.run_respond("r1", ask, "{}", "agent:bob")
    assert str(caught.value) == ("RUN-E012: not authorized: responder 'agent:bob' is not this handle's identity "
                                 "'agent:eve'")
    eve.run_respond("r1", ask, "{}", "agent:eve")


def test_egress_options_are_checked_before_anything_runs(mem, tmp_path):
    wf = plan(mem, ["a"])
    cmd = tool_script(tmp_path, "print(json.dumps({'url': os.environ.get('KELNO_EGRESS_URL'), "
                                "'token': bool(os.environ.get('KELNO_EGRESS_TOKEN'))}))\n")
    before = mem.stats()
    for options, start in [({"credentials": "gh"}, "credentials: expected name=ENV_VAR"),
                           ({"allow_hosts": "example.com"}, 'allowed_outbound_hosts entry "example.com": must be a URL')]:
        with pytest.raises(ValueError) as caught:
            mem.run_start(wf, "r1", tool_cmd=cmd, **options)
        assert str(caught.value).startswith(start), str(caught.value)
    assert mem.stats() == before
    # Blank options start no broker: the tool sees no broker address.
    assert json.loads(mem.run_start(wf, "r1", tool_cmd=cmd, credentials="   "))["finished"] == "Completed"
    results = [json.loads(e["grain"]["fields"]["tool_content"]) for e in json.loads(mem.run_grains("r1"))["entries"]
               if e["grain"]["fields"].get("status") == "completed"]
    assert results == [{"url": None, "token": False}]


def test_run_shadow_replays_from_the_journal(mem, tmp_path):
    wf = plan(mem, ["a", "b"], [("a", "b")])
    cmd = tool_script(tmp_path, "print('{}')\n")
    mem.run_start(wf, "r1", tool_cmd=cmd)
    before = mem.stats()
    report = json.loads(mem.run_shadow(["r1"]))
    assert list(report) == ["runs", "all_consistent", "effect_dispatches"]
    assert report["all_consistent"] is True and report["runs"][0]["effects_replayed"] == 2
    rehearsal = json.loads(mem.run_shadow(("r1",), plan=wf))
    assert rehearsal["runs"][0]["verdict"] == "same" and rehearsal["no_worse"] is True
    assert rehearsal["effect_dispatches"] == 0 and rehearsal["writes"] == 0
    unknown = json.loads(mem.run_shadow(["nope"]))
    assert unknown["all_consistent"] is False
    assert unknown["runs"][0]["steps"][0]["verdict"].startswith("shadow load failed: ")
    assert mem.stats() == before
    cases = [
        (dict(options="[]"), "options must be a JSON object"),
        (dict(options='{"reexecute": "Pure"}'), "options.reexecute takes 'pure' or 'off', not \"Pure\""),
        (dict(options='{"sandboxCmd": 5}'), "options.sandbox_cmd must be a string"),
        (dict(options='{"executor_timeout_secs": 1.5}'), "options.executor_timeout_secs must be a whole number"),
        (dict(plan=wf, plan_body="{}"), "give plan or plan_body, not both"),
        (dict(plan_body="[1]"), "plan_body must be a JSON object"),
        (dict(options='{"reexecute": "pure"}'), "options.reexecute needs a candidate: pass plan or plan_body"),
    ]
    for kwargs, text in cases:
        with pytest.raises(ValueError) as caught:
            mem.run_shadow(["r1"], **kwargs)
        assert str(caught.value) == text
    with pytest.raises(TypeError):
        mem.run_shadow("r1")
