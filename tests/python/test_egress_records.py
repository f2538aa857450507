"""Every exchange a tool makes through the broker is on record: across a
driver killed at any point of a brokered call, for identical refusals, for
framing headers spelled with stray blanks, and for headers that name a
method other than the one granted."""
import gc
import json
import os
import signal
import sqlite3
import sys
import threading
import time

import pytest

import kelno
from run_fixtures import (BROKER_CLIENT, Loopback, driver_process, json_answer, observations, plan, results,
                          tool_script)


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team", actor="agent:me")


def answers_of(mem, run_id):
    return json.loads(results(mem, run_id)[0]["tool_content"])


def probe(tmp_path, docs):
    """A tool that sends each document to the broker and prints the answers."""
    return tool_script(tmp_path, BROKER_CLIENT + f"print(json.dumps([list(broker(d)) for d in {docs!r}]))\n")


# ---- a driver killed mid-exchange ----

class HeldUpstream(Loopback):
    """Counts every request it reads; while `hold` is set, keeps the first
    one's response back until `release`."""

    def __init__(self, hold):
        self.arrived = threading.Event()
        self.released = threading.Event()
        self.hold = hold

        def answer(method, path, headers, body):
            if self.hold and not self.arrived.is_set():
                self.arrived.set()
                self.released.wait(30)
            return json_answer(200, {"path": path})

        super().__init__(answer)


def wait_for(predicate, what, driver):
    for _ in range(600):
        if predicate():
            return
        assert driver.poll() is None, f"the driver ended before {what}"
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


@pytest.mark.parametrize("moment", ["before the request leaves", "while the upstream holds the response",
                                    "after the response returned"])
def test_a_killed_driver_leaves_every_served_exchange_on_record(tmp_path, moment):
    path = str(tmp_path / "memory.db")
    first, pidfile = tmp_path / "first-leg", tmp_path / "tool-pid"
    with HeldUpstream(hold=moment == "while the upstream holds the response") as upstream:
        # The first leg's tool stops where the driver is to be killed (its
        # pid tells the test which process to end with it); the resumed
        # leg's tool makes its call and finishes.
        stop_before = "before" in moment
        stop_after = "after" in moment
        body = BROKER_CLIENT + (
            f"first = not os.path.exists({str(first)!r})\n"
            f"open({str(first)!r}, 'a').close()\n"
            f"open({str(pidfile)!r}, 'w').write(str(os.getpid()) + (' before' if first and {stop_before} else ''))\n"
            f"if first and {stop_before}:\n    time.sleep(60)\n"
            f"answer = broker({{'url': {upstream.url + '/x'!r}}})\n"
            f"if first and {stop_after}:\n    open({str(pidfile)!r}, 'a').write(' after')\n    time.sleep(60)\n"
            "print(json.dumps(answer[1]))\n")
        cmd = tool_script(tmp_path, "import time\n" + body)
        owner = kelno.Kelno(path, ns="team", actor="agent:me")
        wf = plan(owner, ["fetch"])
        del owner
        gc.collect()
        options = f"tool_cmd={cmd!r}, allow_hosts={upstream.url!r}, tool_egress='fetch::GET'"
        driver = driver_process(path, f"run_start({wf!r}, 'r1', {options})")
        tool_pid = None
        try:
            if moment == "before the request leaves":
                ready = lambda: pidfile.exists() and pidfile.read_text().endswith(" before")
            elif moment == "while the upstream holds the response":
                ready = upstream.arrived.is_set
            else:
                ready = lambda: pidfile.exists() and pidfile.read_text().endswith(" after")
            wait_for(ready, moment, driver)
            tool_pid = int(pidfile.read_text().split()[0])
            driver.send_signal(signal.SIGKILL)
            driver.wait()
        finally:
            if driver.poll() is None:
                driver.kill()
                driver.wait()
            if tool_pid is not None:
                kill(tool_pid)
            upstream.released.set()
        # The killed driver's lease would hold the run for its whole term;
        # the test lets it lapse at once.
        with sqlite3.connect(path) as db:
            db.execute("UPDATE meta SET v = json_set(v, '$.until_ms', 0) WHERE k = 'runlease:r1'")
        mem = kelno.Kelno(path, ns="team", actor="agent:me")
        session = mem.run_resume("r1", tool_cmd=cmd, allow_hosts=upstream.url, tool_egress="fetch::GET")
        assert json.loads(session)["finished"] == "Completed", session
        served = len(upstream.seen)
    assert served == (1 if moment == "before the request leaves" else 2)
    calls = observations(mem, "r1", "egress_call")
    cut = [r for r in observations(mem, "r1", "egress_refusal")
           if r["reason"] == "upstream exchange ended: in flight when the driver stopped"]
    assert len(calls) + len(cut) == served, (calls, cut)
    # Only the exchange whose answer never came back is marked cut short.
    assert len(cut) == (1 if moment == "while the upstream holds the response" else 0)
    assert all(c["destination"] == upstream.url + "/x" and c["status"] == 200 for c in calls)
    # Every exchange the upstream read was announced before it left.
    assert len(observations(mem, "r1", "egress_attempt")) == served
    assert json.loads(mem.run_verify("r1"))["verified"] is True


# ---- identical exchanges, identical refusals ----

def test_identical_refusals_and_calls_each_keep_their_own_record(mem, tmp_path):
    with Loopback(lambda *a: json_answer(403, {"no": True})) as upstream:
        outside = {"url": "http://outside.invalid/x"}
        denied = {"url": upstream.url + "/y", "method": "DELETE"}
        forbidden = {"url": upstream.url + "/z"}
        docs = [outside] * 6 + [denied] * 6 + [forbidden] * 6
        session = mem.run_start(plan(mem, ["fetch"]), "r1", tool_cmd=probe(tmp_path, docs),
                                allow_hosts=upstream.url, tool_egress="fetch::GET")
        assert json.loads(session)["finished"] == "Completed", session
    answers = answers_of(mem, "r1")
    assert [status for status, _ in answers] == [403] * 12 + [200] * 6
    assert all(answer["status"] == 403 for _, answer in answers[12:])
    refusals = observations(mem, "r1", "egress_refusal")
    by_destination = {}
    for r in refusals:
        by_destination.setdefault(r["destination"], []).append(r)
    assert len(by_destination["http://outside.invalid/x"]) == 6
    assert len(by_destination[upstream.url + "/y"]) == 6
    calls = observations(mem, "r1", "egress_call")
    assert [c["status"] for c in calls] == [403] * 6
    # Each record carries its own ordinal, as calls do.
    assert sorted(r["refusal_seq"] for r in refusals) == list(range(12))
    assert sorted(c["call_seq"] for c in calls) == list(range(6))


# ---- framing headers and method overrides ----

def test_framing_headers_with_stray_blanks_are_refused_and_recorded(mem, tmp_path):
    with Loopback(lambda *a: json_answer(200, {})) as upstream:
        names = ["content-length ", "Transfer-Encoding ", "connection\t", "expect  "]
        docs = [{"url": upstream.url + "/x", "method": "POST", "headers": {name: "5"}, "body": "hello"}
                for name in names]
        session = mem.run_start(plan(mem, ["fetch"]), "r1", tool_cmd=probe(tmp_path, docs),
                                allow_hosts=upstream.url, tool_egress="fetch::GET+POST")
        assert json.loads(session)["finished"] == "Completed", session
        assert upstream.seen == []
    for name, (status, answer) in zip(names, answers_of(mem, "r1")):
        assert status == 403 and answer["code"] == "RUN-E022", (name, answer)
        assert f"tried to set header '{name}', which frames the HTTP message" in answer["error"]
    reasons = sorted(r["reason"] for r in observations(mem, "r1", "egress_refusal"))
    assert reasons == sorted(f"tried to set the framing header '{name}'" for name in names)


def test_a_method_override_header_is_held_to_the_grant(mem, tmp_path):
    # (header, value, the caller's granted methods, whether it is forwarded)
    cases = [
        ("X-HTTP-Method-Override", "DELETE", "GET", False),
        ("x-http-method", " delete ", "GET", False),
        ("X-Method-Override", "PUT", "GET", False),
        ("X-HTTP-Method-Override", "GET", "GET", True),
        ("X-HTTP-Method-Override", "DELETE", "GET+DELETE", True),
        ("X-Http-Method", "PURGE", "GET+DELETE", False),
    ]
    with Loopback(lambda *a: json_answer(200, {"ok": 1})) as upstream:
        for i, (header, value, methods, forwarded) in enumerate(cases):
            run_id = f"r{i}"
            doc = {"url": upstream.url + f"/{i}", "headers": {header: value}}
            tool = f"t{i}"
            session = mem.run_start(plan(mem, [tool]), run_id, tool_cmd=probe(tmp_path, [doc]),
                                    allow_hosts=upstream.url, tool_egress=f"{tool}::{methods}")
            assert json.loads(session)["finished"] == "Completed", session
            [(status, answer)] = answers_of(mem, run_id)
            reached = any(path == f"/{i}" for _, path, _, _ in upstream.seen)
            assert reached == forwarded, (header, value, methods)
            refusals = observations(mem, run_id, "egress_refusal")
            if forwarded:
                assert status == 200 and refusals == [], (header, answer)
            else:
                assert status == 403 and answer["code"] == "RUN-E022", (header, answer)
                named = value.strip().upper()
                assert f"method {named} named by header" in refusals[0]["reason"], refusals
