"""A run between its start's first records and its first checkpoint, as
another thread of the handle sees it while run_start is still driving."""
import json
import os
import sys
import threading
import time

import kelno


def test_a_run_still_starting_is_listed_and_has_nothing_to_verify_yet(memory_path, tmp_path):
    memory = kelno.Kelno(memory_path, ns="team", actor="agent:me")
    memory.add("tool", json.dumps({"tool_name": "slow", "kind": "definition"}))
    workflow = memory.add("workflow", json.dumps({"nodes": ["slow"]}))
    entered, gate = tmp_path / "entered", tmp_path / "gate"
    tool = tmp_path / "tool.py"
    tool.write_text("import json, os, sys, time\n"
                    "sys.stdin.read()\n"
                    f"open({str(entered)!r}, 'w').close()\n"
                    f"while not os.path.exists({str(gate)!r}): time.sleep(0.01)\n"
                    "print(json.dumps({'ok': True}))\n")
    sessions = []
    start = threading.Thread(target=lambda: sessions.append(
        memory.run_start(workflow, "r1", tool_cmd=f"{sys.executable} {tool}")))
    start.start()
    try:
        # The tool runs inside the first superstep: the run's records are
        # stored, its first checkpoint is not.
        while not entered.exists() and start.is_alive():
            time.sleep(0.01)
        assert entered.exists()
        assert json.loads(memory.run_list()) == ["r1"]
        assert json.loads(memory.run_verify("r1")) == {
            "verified": False,
            "steps": [{"superstep": 0, "verdict": "no checkpoints — nothing to verify", "ok": False}]}
    finally:
        gate.touch()
        start.join()
    assert json.loads(sessions[0])["finished"] == "Completed"
    assert json.loads(memory.run_verify("r1"))["verified"] is True
