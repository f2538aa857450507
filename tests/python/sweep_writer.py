"""What the PostgreSQL sweep test and its benchmark share: the memory's old
and recent facts, a writer process beside the sweeps, and its waits."""
import json

# Old facts' creation time: far enough back for any age sweep to reach.
OLD = 1_600_000_000_000
BATCH = 5_000

# Adds facts of fresh subjects one call at a time until the stop file
# appears, then prints each call's start and end on the machine's one
# monotonic clock (the same for every process).
WRITER = r'''
import json, os, sys, time, kelno
memory = kelno.Kelno(sys.argv[1], ns="team")
stop, calls, i = sys.argv[2], [], 0
while not os.path.exists(stop):
    t0 = time.monotonic()
    memory.add_fact("writer-%d" % i, "wrote", "value %d" % i)
    calls.append((t0, time.monotonic()))
    i += 1
    if i == 20:
        print("ready", flush=True)
print(json.dumps(calls), flush=True)
'''


def facts(prefix, count, at):
    """`count` facts of fresh subjects, created a millisecond apart from `at`."""
    return json.dumps([{"type": "fact", "fields": {"subject": "%s-%d" % (prefix, i), "relation": "%s-rel" % prefix,
                                                   "object": "%s value %d" % (prefix, i), "created_at": at + i}}
                       for i in range(count)])


def add_facts(memory, others, old, now):
    """`others` recent facts in batches, then `old` old ones."""
    for first in range(0, others, BATCH):
        memory.add_batch(facts("recent-%d" % first, min(BATCH, others - first), now))
    memory.add_batch(facts("old", old, OLD))


def longest_overlaps(calls, windows):
    """Per window, the writer's longest call that overlapped it."""
    return [max((end - start for start, end in calls if start < w1 and end > w0), default=0.0) for w0, w1 in windows]
