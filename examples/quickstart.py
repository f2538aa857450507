"""Kelno quickstart: open a memory file, store facts, supersede one, and read
them back with latest, history and search."""
import json
import os
import tempfile

import kelno

print(f"kelno {kelno.__version__}")

folder = tempfile.mkdtemp(prefix="kelno-quickstart-")
path = os.path.join(folder, "agent.db")
memory = kelno.Kelno(path)
print(f"opened {path}")

memory.add_fact("alice", "works_at", "Acme Corp")
memory.add_fact("alice", "drinks", "green tea")
first = memory.add_fact("alice", "lives_in", "Lisbon")
print(f"stored alice lives_in Lisbon as {first[:12]}...")

moved = memory.supersede(first, "fact", json.dumps(
    {"subject": "alice", "relation": "lives_in", "object": "Porto", "confidence": 0.95}))
print(f"superseded it with {moved[:12]}...")

current = memory.latest("alice", "lives_in")  # JSON text, or None for an unknown pair
assert current is not None
head = json.loads(current)
print("latest:", head["fields"]["object"])

for version in json.loads(memory.history("alice", "lives_in")):
    state = "current" if version["superseded_by"] is None else f"superseded by {version['superseded_by'][:12]}..."
    print(f"history: {version['object']:<8} {state}")

for hit in json.loads(memory.search("where does alice live", k=3)):
    fields = hit["fields"]
    print(f"search: {hit['score']:.3f}  {fields['subject']} {fields['relation']} {fields['object']}")

# The query language: the same memory through CAL.
payload = json.loads(memory.cal('RECALL facts WHERE subject = "alice" LIMIT 5'))
for grain in payload["grains"]:
    fields = grain["fields"]
    print(f"cal: {fields['subject']} {fields['relation']} {fields['object']}")

# FORMAT renders the result for a prompt.
formatted = json.loads(memory.cal('RECALL facts WHERE subject = "alice" FORMAT markdown'))
print("cal FORMAT markdown:")
print(formatted["text"], end="")
