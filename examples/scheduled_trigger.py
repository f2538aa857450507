"""A trigger on a schedule: a workflow is declared with an interval trigger
and a cron trigger, and each evaluation pass starts the runs that are due
through a host tool. A host calls trigger_run() from its own timer, or from
the heartbeat configuration trigger_render() writes for cron or systemd."""
import json
import os
import sys
import tempfile

import kelno

folder = tempfile.mkdtemp(prefix="kelno-trigger-")
memory = kelno.Kelno(os.path.join(folder, "agent.db"), ns="ops")

memory.add("tool", json.dumps({"tool_name": "digest", "kind": "definition"}))
workflow = memory.add("workflow", json.dumps({"nodes": ["digest"]}))

# The host tool the runs call: reads its input, answers one JSON value.
tool = os.path.join(folder, "digest.py")
with open(tool, "w") as f:
    f.write("import json, sys\nsys.stdin.read()\nprint(json.dumps({'digest': 'sent'}))\n")
tool_cmd = f"{sys.executable} {tool}"

every_5_min = memory.trigger_add(json.dumps({"kind": "interval", "interval_secs": 300, "workflow": workflow}),
                                 "send the digest every five minutes")
weekday_9am = memory.trigger_add(json.dumps({"kind": "schedule", "cron": "0 9 * * 1-5", "workflow": workflow,
                                             "config": {"int:timezone": "Europe/Lisbon"}}),
                                 "morning digest on weekdays")
print("declared:", [t["kind"] for t in json.loads(memory.trigger_list())])

# The first pass: the interval trigger has never fired, so it is due.
report = json.loads(memory.trigger_run(tool_cmd=tool_cmd))
print(f"pass 1: claimed {report['claimed']}, runs started {report['runs_started']}, errors {report['errors']}")

# Straight after, nothing is due.
report = json.loads(memory.trigger_run(tool_cmd=tool_cmd))
print(f"pass 2: runs started {report['runs_started']}, not due {report['skipped_not_due']}")

for row in json.loads(memory.trigger_status()):
    print(f"status: {row['trigger'][:12]} next due at {row['next_due_at']}")

for run_id in json.loads(memory.run_list()):
    print("run:", run_id, json.loads(memory.run_inspect(run_id)).get("phase"))

heartbeat = json.loads(memory.trigger_render("cron", os.path.join(folder, "agent.db")))
print("heartbeat every", heartbeat["heartbeat_secs"], "seconds:")
print(heartbeat["config"].strip())
