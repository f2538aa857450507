"""A pass of the improvement loop and a review: the loop finds a duplicate
fact and proposes merging it; a reviewer approves the recommendation and
applies it. The merge supersedes the duplicate with a copy of the first
fact's claim, so two current facts remain and both say what the first one
says, in its case and spacing ("Alice likes Tea"); the duplicate's own
wording ("tea ") is only in history."""
import gc
import json
import os
import tempfile
import time

import kelno

path = os.path.join(tempfile.mkdtemp(prefix="kelno-loop-"), "agent.db")

ann = kelno.Kelno(path, actor="user:ann")
ann.add_fact("Alice", "likes", "Tea")
time.sleep(0.01)
ann.add_fact("alice", "likes", "tea ")  # the same claim again, in other case and spacing

outcome = json.loads(ann.loop_run())
print(f"pass: {outcome['outcome']}, {outcome['stored']} recommendation(s) stored")
pending = [r for r in json.loads(ann.recommendations()) if r["analyzer"] == "loop.duplicate_sweep/1"]
finding = pending[0]
print("pending:", finding["analyzer"], "on", finding["target_ref"])

# The reviewer is another actor: a recommendation's creator never approves
# it, nor does whoever ran the pass whose command analyzer or model found it.
del ann
gc.collect()

bob = kelno.Kelno(path, actor="user:bob")
detail = json.loads(bob.recommendation(finding["hash"]))
print("bob reviews:", detail["summary"])
print("  proposal:", detail["cal"])
approved = json.loads(bob.approve_recommendation(finding["hash"], "a case-only duplicate"))
print("approved:", approved["status"])
applied = json.loads(bob.cal(f'APPLY sha256:{finding["hash"]} BECAUSE "merge it"'))
print("applied:", applied["type"])
current = json.loads(bob.cal('RECALL facts WHERE relation = "likes"'))["grains"]
for grain in current:
    fields = grain["fields"]
    print(f"fact now: {fields['subject']} {fields['relation']} {fields['object']!r}")
claims = sorted({(g["fields"]["subject"], g["fields"]["object"]) for g in current})
print(f"current facts: {len(current)}, claims: {claims}")
print("health:", {k: v for k, v in json.loads(bob.loop_health()).items() if k in ("pending", "applied", "stale")})
