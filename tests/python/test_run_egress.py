"""Brokered calls of a run's tools through the module: credentials from the
environment, a resolver command and a secret store attached by the broker,
redirects followed or refused, refusals journaled, and blob reads."""
import json

import pytest

import kelno
from run_fixtures import BROKER_CLIENT, Loopback, json_answer, observations, plan, results, tool_script


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team", actor="agent:me")


def probe_tool(tmp_path, requests):
    """A tool that makes each (label, request document) through the broker and
    answers {label: [status, body]}."""
    return tool_script(tmp_path, BROKER_CLIENT + f"out = {{}}\nfor label, doc in {requests!r}:\n"
                                                 "    out[label] = list(broker(doc))\nprint(json.dumps(out))\n")


def test_credentials_from_env_command_and_secret_store_ride_only_upstream(mem, tmp_path, monkeypatch):
    def upstream_answer(method, path, headers, body):
        # Echoes what it was sent, credentials included: the broker must not
        # hand them back to the tool.
        return json_answer(200, {"path": path, "authorization": headers.get("authorization"),
                                 "api_key": headers.get("x-api-key")})

    def vault_answer(method, path, headers, body):
        if path == "/v1/secret/data/app" and headers.get("x-vault-token") == "vault-login":
            return json_answer(200, {"data": {"data": {"token": "from-the-vault"}}})
        return json_answer(403, {"errors": ["permission denied"]})

    with Loopback(upstream_answer) as upstream, Loopback(vault_answer) as vault:
        monkeypatch.setenv("KELNO_T_BEARER", "from-the-env")
        monkeypatch.setenv("VAULT_ADDR", vault.url + "//")
        monkeypatch.setenv("VAULT_TOKEN", "vault-login")
        monkeypatch.delenv("VAULT_NAMESPACE", raising=False)
        base = upstream.url
        cmd = probe_tool(tmp_path, [
            ("env", {"url": base + "/env", "credential": "e"}),
            ("cmd", {"url": base + "/cmd", "credential": "c"}),
            ("vault", {"url": base + "/vault", "credential": "v"}),
            ("none", {"url": base + "/none"}),
            ("unknown", {"url": base + "/x", "credential": "nope"}),
        ])
        wf = plan(mem, ["fetch"])
        session = mem.run_start(wf, "r1", tool_cmd=cmd, allow_hosts=base,
                                credentials="e=KELNO_T_BEARER, c=header:X-Api-Key=cmd:printf from-the-command, "
                                            "v=vault:secret/data/app#token",
                                tool_egress="fetch:e+c+v:GET")
        assert json.loads(session)["finished"] == "Completed", session
        sent = {p: (h.get("authorization"), h.get("x-api-key")) for _, p, h, _ in upstream.seen}
        assert [p for _, p, _, _ in vault.seen] == ["/v1/secret/data/app"]
    assert sent == {"/env": ("Bearer from-the-env", None), "/cmd": (None, "from-the-command"),
                    "/vault": ("Bearer from-the-vault", None), "/none": (None, None)}
    out = json.loads(results(mem, "r1")[0]["tool_content"])
    told = {label: json.loads(body["body"]) for label, (status, body) in out.items() if label != "unknown"}
    assert told["env"]["authorization"] == told["vault"]["authorization"] == "[redacted-credential]"
    assert told["cmd"]["api_key"] == "[redacted-credential]"
    assert told["none"] == {"path": "/none", "authorization": None, "api_key": None}
    # A credential outside the caller's grant is a refusal of policy.
    assert out["unknown"][0] == 403 and out["unknown"][1]["code"] == "RUN-E022"
    calls = observations(mem, "r1", "egress_call")
    assert [(c["destination"].rsplit("/", 1)[1], c.get("credential")) for c in calls] == [
        ("env", "e"), ("cmd", "c"), ("vault", "v"), ("none", None)]
    journal = mem.run_grains("r1") + mem.run_grains("r1", ns="agent:harness")
    for secret in ("from-the-env", "from-the-command", "from-the-vault", "vault-login"):
        assert secret not in journal


def test_redirects_and_refusals_are_answered_and_journaled(mem, tmp_path):
    def answer(method, path, headers, body):
        if path == "/hop":
            return 302, {"Location": "/final"}, b""
        if path == "/away":
            return 302, {"Location": "http://example.invalid/elsewhere"}, b""
        return json_answer(200, {"at": path})

    with Loopback(answer) as upstream:
        base = upstream.url
        cmd = probe_tool(tmp_path, [
            ("hop", {"url": base + "/hop"}),
            ("away", {"url": base + "/away"}),
            ("host", {"url": "http://example.invalid/x"}),
            ("method", {"url": base + "/final", "method": "DELETE"}),
        ])
        wf = plan(mem, ["fetch"])
        session = mem.run_start(wf, "r1", tool_cmd=cmd, allow_hosts=base, tool_egress="fetch::GET")
        assert json.loads(session)["finished"] == "Completed", session
        assert [p for _, p, _, _ in upstream.seen] == ["/hop", "/final", "/away"]
    out = json.loads(results(mem, "r1")[0]["tool_content"])
    assert out["hop"][0] == 200 and json.loads(out["hop"][1]["body"]) == {"at": "/final"}
    for label in ("away", "host", "method"):
        status, body = out[label]
        assert status == 403 and body["code"] == "RUN-E022", (label, out[label])
    calls = observations(mem, "r1", "egress_call")
    # The call is recorded where it ended, with the hops it took.
    assert [(c["destination"], c.get("redirects", 0)) for c in calls] == [(base + "/final", 1)]
    refusals = observations(mem, "r1", "egress_refusal")
    assert {r["destination"] for r in refusals} >= {"http://example.invalid/x", base + "/final"}
    assert all(r["caller"] == "fetch" and r["reason"] for r in refusals)


def module_bytes(requests):
    """A code module (Python source here, run by the test's sandbox) making
    each (label, path, document) through the broker and answering
    {label: [status, body]}."""
    return ("import json, os, sys\nargs = json.loads(sys.stdin.read())\n" + BROKER_CLIENT +
            f"out = {{}}\nfor label, path, doc in {requests!r}:\n"
            "    out[label] = list(broker(doc, path))\nprint(json.dumps(out))\n").encode()


def test_blob_reads_need_a_declaration_and_a_declared_caller_reaches_no_private_address(mem, tmp_path):
    import sys
    blob = mem.put_blob(b"seventeen bytes!!")
    # The sandbox runs the module file it is handed with this interpreter.
    sandbox = tmp_path / "sbx"
    sandbox.write_text("#!/bin/sh\nwhile [ \"$1\" != --module ]; do shift; done\n"
                       f"exec {sys.executable} \"$2\"\n")
    sandbox.chmod(0o700)
    with Loopback(lambda *request: json_answer(200, {})) as upstream:
        asks = [("blob", "/blob", {"uri": blob}), ("again", "/blob", {"uri": blob}),
                ("private", "/", {"url": upstream.url + "/x"})]
        declared = mem.put_blob(module_bytes(asks))
        plain = mem.put_blob(module_bytes(asks[:1]))
        io = "wasm32-kelno-io"
        wf = plan(mem, ["reader", "plain"], [("reader", "plain")],
                  defs={"reader": {"executor_uri": declared, "runtime": io,
                                   "capabilities": [{"blob": {"read": True}}, {"http": {"hosts": [upstream.url]}}]},
                        "plain": {"executor_uri": plain, "runtime": io,
                                  "capabilities": [{"http": {"hosts": [upstream.url]}}]}})
        session = mem.run_start(wf, "r1", allow_executor=f"{declared},{plain}", executor_cache=str(tmp_path / "c"),
                                sandbox_cmd=str(sandbox), tool_egress="reader::GET,plain::GET")
        assert json.loads(session)["finished"] == "Completed", session
        # Not even a declaration lets a call reach a loopback address that
        # the host did not name.
        assert upstream.seen == []
    done = {r["tool_name"]: json.loads(r["tool_content"]) for r in results(mem, "r1")}
    assert done["reader"]["blob"] == [200, "seventeen bytes!!"]
    assert done["reader"]["private"][0] == 403 and done["reader"]["private"][1]["code"] == "RUN-E022"
    assert "private or loopback destination" in done["reader"]["private"][1]["error"]
    assert done["plain"]["blob"][0] == 403 and done["plain"]["blob"][1]["code"] == "RUN-E022"
    reads = observations(mem, "r1", "blob_read")
    assert [(r["caller"], r["blob"], r["bytes"], r["read_seq"]) for r in reads] == [
        ("reader", blob, 17, 0), ("reader", blob, 17, 1)]
    refusals = {(r["caller"], r["reason"]) for r in observations(mem, "r1", "egress_refusal")}
    assert ("plain", "read a CAS blob without declaring the 'blob' capability") in refusals
    assert ("reader", "private or loopback destination without an explicit allow_hosts entry") in refusals
