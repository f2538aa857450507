"""Host tools of governed runs through run_start: tool commands with their
environment and ceiling, the pool running one superstep's tools at once, and
code modules run from the private cache, natively or by a sandbox program."""
import json
import os
import stat
import sys

import pytest

import kelno


@pytest.fixture
def mem(tmp_path):
    return kelno.Kelno(str(tmp_path / "memory.db"), ns="team", actor="agent:me")


def script(tmp_path, name, body):
    path = tmp_path / name
    path.write_text(body)
    path.chmod(0o700)
    return path


def tool(tmp_path, body):
    path = script(tmp_path, "tool.py", "import json, os, sys, time\nargs = json.loads(sys.stdin.read())\n" + body)
    return f"{sys.executable} {path}"


def plan(mem, nodes, edges=(), defs=None):
    for node in nodes:
        fields = {"tool_name": node, "kind": "definition"}
        fields.update((defs or {}).get(node, {}))
        mem.add("tool", json.dumps(fields))
    return mem.add("workflow", json.dumps({"nodes": list(nodes), "edges": [{"src": a, "dst": b} for a, b in edges]}))


def results(mem, run_id):
    page = json.loads(mem.run_grains(run_id))
    out = {}
    for entry in page["entries"]:
        fields = entry["grain"]["fields"]
        if entry["grain"]["type"] == "tool" and fields.get("status") in ("completed", "failed"):
            out[fields["tool_name"]] = fields
    return out


def test_two_tools_of_one_superstep_run_at_the_same_time(mem, tmp_path):
    wf = plan(mem, ["s", "a", "b"], [("s", "a"), ("s", "b")])
    log = tmp_path / "spans"
    cmd = tool(tmp_path, f"if os.environ['KELNO_TOOL_NAME'] == 's':\n    print('{{}}')\n    sys.exit(0)\n"
                         f"start = time.time()\ntime.sleep(1)\n"
                         f"open({str(log)!r}, 'a').write(f\"{{os.environ['KELNO_TOOL_NAME']}} {{start}} {{time.time()}}\\n\")\n"
                         "print('{}')\n")
    assert mem.run_start(wf, "r1", tool_cmd=cmd) == '{"finished":"Completed","run_id":"r1"}'
    spans = {name: (float(s), float(e)) for name, s, e in (line.split() for line in log.read_text().splitlines())}
    assert set(spans) == {"a", "b"}
    # Each started before the other ended: they overlapped.
    assert spans["a"][0] < spans["b"][1] and spans["b"][0] < spans["a"][1]


def test_tool_env_and_the_ceiling(mem, tmp_path, monkeypatch):
    monkeypatch.setenv("KELNO_PY_SEEN", "yes")
    monkeypatch.setenv("KELNO_PY_HIDDEN", "no")
    wf = plan(mem, ["probe"])
    cmd = tool(tmp_path, "print(json.dumps({k: os.environ.get(k) for k in "
                         "('KELNO_PY_SEEN', 'KELNO_PY_HIDDEN', 'KELNO_TOOL_NAME')}))\n")
    assert json.loads(mem.run_start(wf, "r1", tool_cmd=cmd))["finished"] == "Completed"
    assert json.loads(mem.run_start(wf, "r2", tool_cmd=cmd, tool_env=" KELNO_PY_SEEN ,,"))["finished"] == "Completed"
    seen = {run: json.loads(results(mem, run)["probe"]["tool_content"]) for run in ("r1", "r2")}
    assert seen["r1"] == {"KELNO_PY_SEEN": "yes", "KELNO_PY_HIDDEN": "no", "KELNO_TOOL_NAME": "probe"}
    assert seen["r2"] == {"KELNO_PY_SEEN": "yes", "KELNO_PY_HIDDEN": None, "KELNO_TOOL_NAME": "probe"}

    slow = tool(tmp_path, "time.sleep(30)\n")
    finished = json.loads(mem.run_start(wf, "r3", tool_cmd=slow, executor_timeout_secs=1))["finished"]
    assert "tool command exceeded its 1s ceiling and was killed" in finished


def test_code_modules_run_natively_and_through_the_sandbox(mem, tmp_path):
    native = b"#!/bin/sh\nprintf '{\"native\":\"%s\"}' \"$KELNO_TOOL_NAME\"\n"
    native_uri = mem.put_blob(native)
    wasm_uri = mem.put_blob(b"\0asm module bytes")
    wf = plan(mem, ["n", "w"], [("n", "w")], defs={"n": {"executor_uri": native_uri},
                                     "w": {"executor_uri": wasm_uri, "runtime": "wasm32-kelno"}})
    argv_log = tmp_path / "sbx.args"
    sandbox = script(tmp_path, "sbx", f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{argv_log}'\ncat > /dev/null\n"
                                      "printf '{\"sandboxed\":true}'\n")
    cache = tmp_path / "cache"
    session = mem.run_start(wf, "r1", allow_executor=f" {native_uri} , {wasm_uri} ", sandbox_cmd=f"{sandbox} --strict",
                            executor_cache=str(cache))
    assert json.loads(session)["finished"] == "Completed", session
    done = results(mem, "r1")
    assert json.loads(done["n"]["tool_content"]) == {"native": "n"}
    assert json.loads(done["w"]["tool_content"]) == {"sandboxed": True}
    wasm_digest = wasm_uri.removeprefix("cas://sha256:")
    assert argv_log.read_text().split("\n")[:3] == ["--strict", "--module", str(cache / wasm_digest)]
    assert stat.S_IMODE(os.stat(cache).st_mode) == 0o700
    assert sorted(os.listdir(cache)) == sorted([native_uri.removeprefix("cas://sha256:"), wasm_digest])


def test_a_cache_open_to_others_is_refused(mem, tmp_path):
    uri = mem.put_blob(b"#!/bin/sh\nprintf '{}'\n")
    wf = plan(mem, ["n"], defs={"n": {"executor_uri": uri}})
    cache = tmp_path / "shared"
    cache.mkdir()
    cache.chmod(0o777)
    finished = json.loads(mem.run_start(wf, "r1", allow_executor=uri, executor_cache=str(cache)))["finished"]
    assert f"could not materialize {uri}: cache directory {cache} is not private to this user" in finished
    assert os.listdir(cache) == []


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# Starts 20 background children in the tool's group and a daemon that left
# it (fork, setsid, fork), writes their pids, then ends as `finish` says.
# The children are `sleep`, not interpreters: twenty interpreters starting
# one after another can outlast the 2 s ceiling on a loaded machine (each
# loads the sanitizer's runtime under ThreadSanitizer), and the pids would
# never be written.
DAEMONIZING = """import subprocess
kids = [subprocess.Popen(['sleep', '120']).pid for _ in range(20)]
r, w = os.pipe()
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        os.write(w, str(os.getpid()).encode())
        os.close(w)
        time.sleep(120)
        os._exit(0)
    os._exit(0)
os.close(w)
daemon = int(os.read(r, 32))
open(PIDS, 'w').write(json.dumps(kids + [daemon]))
"""


@pytest.mark.parametrize("finish, ceiling", [("print('{}')\n", None), ("time.sleep(60)\n", 2)])
def test_nothing_a_tool_starts_outlives_it(mem, tmp_path, finish, ceiling):
    pids_file = tmp_path / "pids.json"
    wf = plan(mem, ["spawner"])
    cmd = tool(tmp_path, f"PIDS = {str(pids_file)!r}\n" + DAEMONIZING + finish)
    options = {"executor_timeout_secs": ceiling} if ceiling else {}
    try:
        finished = json.loads(mem.run_start(wf, "r1", tool_cmd=cmd, **options))["finished"]
        assert finished == "Completed" if ceiling is None else "exceeded its 2s ceiling" in finished, finished
        pids = json.loads(pids_file.read_text())
        assert len(pids) == 21
        left = [pid for pid in pids if alive(pid)]
        assert left == [], f"{len(left)} of the tool's processes outlived it"
    finally:
        for pid in json.loads(pids_file.read_text()) if pids_file.exists() else []:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
