"""Agent memory with a Python embedder: a conversation is remembered as
events with the facts drawn from them, and hybrid search (text, structure
and vectors) finds them again."""
import hashlib
import json
import math
import os
import tempfile

import kelno

WIDTH = 64


def embed(text):
    """A small deterministic embedding: hashed word counts, normalized. A host
    would call its embedding model here."""
    vector = [0.0] * WIDTH
    for word in text.lower().split():
        word = word.strip(".,!?")
        bucket = int.from_bytes(hashlib.sha256(word.encode()).digest()[:4], "big") % WIDTH
        vector[bucket] += 1.0
    norm = math.sqrt(sum(v * v for v in vector)) or 1.0
    return [v / norm + 1e-6 for v in vector]


path = os.path.join(tempfile.mkdtemp(prefix="kelno-agent-"), "agent.db")
memory = kelno.Kelno(path, ns="assistant", actor="agent:assistant")
memory.set_embedder(embed, model="hashed-words-64")
print("embedding:", json.loads(memory.declared_embedding()))

turns = [
    ("user", "Hi, I'm Dana and I just moved to Porto.",
     [("dana", "lives_in", "Porto")]),
    ("assistant", "Welcome to Porto, Dana! How can I help?", []),
    ("user", "I'm allergic to peanuts, please remember that for recipes.",
     [("dana", "allergic_to", "peanuts")]),
    ("user", "My favourite cuisine is Japanese.",
     [("dana", "likes_cuisine", "Japanese")]),
]
facts_by_address: dict[str, tuple[str, str, str]] = {}
for role, text, facts in turns:
    stored = json.loads(memory.remember(
        text, facts_json=json.dumps([{"subject": s, "relation": r, "object": o} for s, r, o in facts]),
        observer="agent:assistant", session_id="chat-1", role=role))
    print(f"remembered {role}: {len(stored['facts'])} fact(s)")
    facts_by_address.update(zip(stored["facts"], facts))

# The conversation, oldest first.
for turn in json.loads(memory.thread_tail("chat-1", n=10))["grains"]:
    print("thread:", turn["fields"]["role"], "-", turn["fields"]["content"])

# Hybrid search: the text index, the subject's grains and the vectors, fused.
for hit in json.loads(memory.search("what food should I avoid for dana", subject="dana", k=3)):
    fields = hit["fields"]
    print(f"search: {hit['score']:.3f} {fields.get('subject', '')} {fields.get('relation', '')} "
          f"{fields.get('object', fields.get('content', ''))}")

# Vector recall alone: addresses and similarities.
nearest = json.loads(memory.nearest("peanuts allergy", k=1))
print("nearest:", facts_by_address[nearest[0]["hash"]][2], f"({nearest[0]['similarity']:.3f})")
