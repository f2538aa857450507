"""Children the module starts reach loopback directly even when the host
names an HTTP proxy: a tool calling its broker, a connector, a decision
command and a reranker command, each written with Python's ordinary urllib
(which honours the proxy variables)."""
import json
import sys

import pytest

import kelno
from run_fixtures import Loopback, json_answer, plan, results, tool_script

PROXY_NAMES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy")

# `reach(url)`: one plain GET (or a POST of `doc`) with the default opener,
# so the environment's proxy settings apply; answers (status, text).
REACH = """
import json, os, sys, urllib.error, urllib.request
def reach(url, doc=None, headers=None):
    req = urllib.request.Request(url, data=None if doc is None else json.dumps(doc).encode(),
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
"""


@pytest.fixture
def proxy(monkeypatch):
    """A loopback "proxy" named by every proxy variable; it records what
    reaches it and answers 502."""
    with Loopback(lambda method, path, headers, body: json_answer(502, {"proxied": path})) as recorder:
        for name in PROXY_NAMES:
            monkeypatch.setenv(name, recorder.url)
        monkeypatch.delenv("NO_PROXY", raising=False)
        # A bypass list the host already had is kept.
        monkeypatch.setenv("no_proxy", "internal.example")
        yield recorder


@pytest.fixture
def direct():
    with Loopback(lambda method, path, headers, body: json_answer(200, {"at": path})) as server:
        yield server


def executable(tmp_path, name, body):
    path = tmp_path / name
    path.write_text("#!" + sys.executable + "\n" + REACH + body)
    path.chmod(0o755)
    return str(path)


def through_tool(tmp_path, url):
    mem = kelno.Kelno(str(tmp_path / "memory.db"), ns="team", actor="agent:me")
    cmd = tool_script(tmp_path, REACH + (
        "status, body = reach(os.environ['KELNO_EGRESS_URL'], {'url': %r + '/tool', 'method': 'GET'},\n"
        "                     {'X-Kelno-Egress-Token': os.environ['KELNO_EGRESS_TOKEN']})\n"
        "print(json.dumps({'status': status, 'body': body, 'no_proxy': os.environ.get('no_proxy')}))\n") % url)
    session = mem.run_start(plan(mem, ["fetch"]), "r1", tool_cmd=cmd, allow_hosts=url, tool_egress="fetch::GET")
    assert json.loads(session)["finished"] == "Completed", session
    out = json.loads(results(mem, "r1")[0]["tool_content"])
    assert out["status"] == 200, out
    return out["no_proxy"]


def through_connector(tmp_path, url):
    mem = kelno.Kelno(str(tmp_path / "memory.db"), ns="team")
    mem.add("tool", json.dumps({"tool_name": "work", "kind": "definition"}))
    workflow = mem.add("workflow", json.dumps({"nodes": ["work"]}))
    mem.trigger_add(json.dumps({"kind": "polling", "workflow": workflow, "connector": "gh", "interval_secs": 60,
                                "config": {"int:allowed_outbound_hosts": [url]}}), "poll the tracker")
    cmd = executable(tmp_path, "connector.py", (
        "json.load(sys.stdin)\n"
        "status, body = reach(os.environ['KELNO_EGRESS_URL'], {'url': %r + '/connector', 'method': 'GET'},\n"
        "                     {'X-Kelno-Egress-Token': os.environ['KELNO_EGRESS_TOKEN']})\n"
        "print(json.dumps({'cursor': str(status)}))\n") % url)
    out = json.loads(mem.trigger_run(connector_cmd=cmd))
    assert out["errors"] == [] and out["claimed"] == 1, out


def through_decider(tmp_path, url):
    mem = kelno.Kelno(str(tmp_path / "memory.db"))
    cmd = executable(tmp_path, "judge.py", (
        "sys.stdin.read()\nreach(%r + '/decide')\n"
        "print(json.dumps({'answers': {'fit': {'p': 0.5}}, 'model': 'judge'}))\n") % url)
    mem.set_decider(cmd=cmd)
    mem.decide('"s"', json.dumps({"fit": {"type": "noul", "instructions": "Fits?"}}))


def through_reranker(tmp_path, url):
    mem = kelno.Kelno(str(tmp_path / "memory.db"))
    mem.add_fact("ana", "says", "aaaa")
    mem.set_reranker_command(executable(tmp_path, "rerank.py", (
        "docs = json.loads(sys.stdin.read())['docs']\nreach(%r + '/rerank')\n"
        "print(json.dumps([1.0 for _ in docs]))\n") % url), model=None)
    mem.search("aaaa")


@pytest.mark.parametrize("start, path", [
    (through_tool, "/tool"),
    (through_connector, "/connector"),
    (through_decider, "/decide"),
    (through_reranker, "/rerank"),
])
def test_loopback_requests_of_a_child_pass_the_hosts_proxy(proxy, direct, tmp_path, start, path):
    told = start(tmp_path, direct.url)
    assert proxy.seen == []
    assert [p for _, p, _, _ in direct.seen] == [path]
    if told is not None:
        items = told.split(",")
        assert items[0] == "internal.example" and {"127.0.0.1", "localhost", "::1"} <= set(items)
