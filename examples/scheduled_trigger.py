"""A trigger on a schedule: a workflow is declared with an interval trigger
and a cron trigger, and each evaluation pass starts the runs that are due
through a host tool. A host calls trigger_run() from its own timer, or from
the heartbeat configuration trigger_render() writes for cron or systemd:
that runs `<exe> trigger run --db <memory> --ns <namespace>`, where exe is a
program of the host's. Here it is a small script of this example's, and
the crontab line is run once to show that it works."""
import gc
import json
import os
import shlex
import subprocess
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

# The program the heartbeat runs: it takes the words trigger_render() puts
# after it and runs one evaluation pass with the host's tool.
evaluator = os.path.join(folder, "heartbeat.py")
with open(evaluator, "w") as f:
    f.write("#!" + sys.executable + "\n"
            "import argparse, json, kelno\n"
            "parser = argparse.ArgumentParser()\n"
            "parser.add_argument('words', nargs=2)  # trigger run\n"
            "parser.add_argument('--db', required=True)\n"
            "parser.add_argument('--ns', required=True)\n"
            "args = parser.parse_args()\n"
            f"report = json.loads(kelno.Kelno(args.db, ns=args.ns).trigger_run(tool_cmd={tool_cmd!r}))\n"
            "print(f\"heartbeat pass: runs started {report['runs_started']}, errors {report['errors']}\")\n")
os.chmod(evaluator, 0o755)

heartbeat = json.loads(memory.trigger_render("cron", os.path.join(folder, "agent.db"), exe=evaluator))
print("heartbeat every", heartbeat["heartbeat_secs"], "seconds:")
print(heartbeat["config"].strip())

# The memory file takes one writer at a time: this handle closes before the
# heartbeat's opens. Then the crontab line's command runs as cron would.
del memory
gc.collect()
cron_line = heartbeat["config"].strip().splitlines()[-1]
command = cron_line.split(None, 5)[5]
print("cron would run:", shlex.split(command)[1:])
done = subprocess.run(["/bin/sh", "-c", command], capture_output=True, text=True, check=True)
print(done.stdout.strip())
