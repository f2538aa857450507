"""The error tables of the guides: each documented code is provoked the way
its row says, and the refusal's first code is the row's. A code a guide
documents that this table neither provokes nor sets aside fails, so a row
cannot be added, or a code changed, without the guide and the module
agreeing."""
import gc
import json
import os
import re
import sqlite3

import pytest

import kelno

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CODE = re.compile(r"\b[A-Z]{3}-[EW]\d{3}\b")
FACT = json.dumps({"subject": "a", "relation": "b", "object": "c"})


def documented_codes():
    """Every code in the first cell of a row of a guide's tables."""
    pages = ["README.md"] + [os.path.join("docs", n) for n in sorted(os.listdir(os.path.join(ROOT, "docs")))
                             if n.endswith(".md") and n != "architecture.md"]
    found = set()
    for page in pages:
        with open(os.path.join(ROOT, page)) as f:
            for line in f:
                if line.startswith("| "):
                    found |= set(CODE.findall(line.split("|")[1]))
    return found


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "agent.db")


def on_memory(call):
    """A provoker that opens the memory, calls, and lets the handle go."""
    def provoke(path):
        memory = kelno.Kelno(path)
        try:
            call(memory)
        finally:
            del memory
            gc.collect()
    return provoke


def cal(text):
    return on_memory(lambda memory: memory.cal(text))


def with_fact_then(call):
    """Stores a fact in "team", closes, and calls with the fact's address."""
    def provoke(path):
        memory = kelno.Kelno(path)
        grain = memory.add("fact", FACT, ns="team")
        del memory
        gc.collect()
        call(path, grain)
    return provoke


def superseded_twice(memory):
    old = memory.add("fact", FACT)
    memory.supersede(old, "fact", FACT.replace('"c"', '"d"'))
    memory.supersede(old, "fact", FACT.replace('"c"', '"e"'))


def second_handle(path):
    memory = kelno.Kelno(path)
    try:
        kelno.Kelno(path, read_only=True)
    finally:
        del memory
        gc.collect()


def garbage_file(path):
    with open(path, "wb") as f:
        f.write(b"not a database" * 512)
    kelno.Kelno(path)


def held_erasure(path, grain):
    with sqlite3.connect(path) as db:
        db.execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?, ?)",
                   ("hold:team", '{"because":"litigation","placed_by":"ops","at_ms":1}'))
    kelno.Kelno(path).forget(grain)


def tool_with_schema(schema):
    return on_memory(lambda memory: memory.add("tool", json.dumps(
        {"tool_name": "t", "description": "d", "input_schema": schema})))


def failing_decider(memory):
    memory.set_decider(cmd="false", timeout_ms=5000)
    memory.decide(json.dumps({"note": "n"}), json.dumps({"fit": {"type": "noul", "instructions": "fits?"}}))


def trigger_of(fields):
    def add(memory):
        workflow = memory.add("workflow", json.dumps({"nodes": ["digest"]}))
        memory.trigger_add(json.dumps(dict({"workflow": workflow}, **fields)), "test")
    return on_memory(add)


def run_of(workflow_fields, tools=()):
    def start(memory):
        for name in tools:
            memory.add("tool", json.dumps({"tool_name": name, "kind": "definition"}))
        memory.run_start(memory.add("workflow", json.dumps(workflow_fields)), "r1", tool_cmd="echo {}")
    return on_memory(start)


def confirmation_ask_run(memory):
    memory.add("tool", json.dumps({"tool_name": "ask", "kind": "definition", "executor_kind": "client",
                                   "ask_kind": "confirmation"}))
    memory.run_start(memory.add("workflow", json.dumps({"nodes": ["ask"]})), "r1", tool_cmd="echo {}")


# (the code a refusal starts with, the code inside it or None, how a guide's
# row provokes it)
PROVOKED = [
    ("VAL-E001", None, on_memory(lambda memory: memory.add("event", json.dumps({"content": " "})))),
    ("FMT-E001", None, on_memory(lambda memory: memory.supersede("zz", "fact", FACT))),
    ("MEM-E001", None, on_memory(lambda memory: memory.supersede("ab" * 32, "fact", FACT))),
    ("MEM-E002", None, on_memory(superseded_twice)),
    ("VAL-E001", "MEM-E101", tool_with_schema({"type": "string"})),
    ("VAL-E001", "MEM-E102", tool_with_schema({"type": "object", "if": {}})),
    ("VAL-E001", "MEM-E106", tool_with_schema({"type": "object", "properties": {"a": {"pattern": "("}}})),
    ("STO-E001", None, garbage_file),
    ("STO-E002", None, second_handle),
    ("STO-E004", None, with_fact_then(lambda path, grain: kelno.Kelno(path, read_only=True).add("fact", FACT))),
    ("STO-E005", None, lambda path: kelno.Kelno(path, read_only=True)),
    ("STO-E009", None, with_fact_then(held_erasure)),
    ("AUT-E001", None, with_fact_then(lambda path, grain: kelno.Kelno(path, principal="agent:x").add("fact", FACT))),
    ("CAL-E002", None, cal("RECALL facts WHERE")),
    ("CAL-E002", None, cal("HISTORY sha256:" + "a" * 65)),
    ("CAL-E003", None, cal("RECALL fact")),
    ("CAL-E008", None, cal("LET $who = RECALL facts SUBJECTS; RECALL facts WHERE subject = $who")),
    ("CAL-E010", None, cal("RECALL facts LIMIT 1001")),
    ("CAL-E014", None, cal("   ")),
    ("CAL-E015", None, cal("HISTORY sha256:" + "a" * 63)),
    ("CAL-E018", None, cal('ADD fact SET subject = "a" SET relation = "b" SET object = "c"')),
    ("CAL-E020", None, cal("RECALL facts WHERE subject = 3")),
    ("CAL-E033", None, cal("ASSEMBLE t FROM a: (RECALL facts), b: (RECALL events) BUDGET 16001 TOKENS")),
    ("CAL-E051", None, cal('RUN "no_such_query"()')),
    ("CAL-E058", None, cal('DEFINE QUERY "w" () AS { ADD fact SET subject = "a" SET relation = "b" '
                           'SET object = "c" BECAUSE "x" }')),
    ("CAL-E092", None, cal("ASSEMBLE t FROM a: (RECALL facts), b: (RECALL events) BUDGET 5 GRAINS")),
    ("DEC-E001", None, on_memory(lambda memory: memory.decide("{}", json.dumps(
        {"fit": {"type": "noul", "instructions": "?"}})))),
    ("DEC-E005", "DEC-E002", on_memory(failing_decider)),
    ("VAL-E001", "TRG-E002", trigger_of({"kind": "interval", "interval_secs": 60, "workflow": "not-an-address"})),
    ("VAL-E001", "TRG-E006", trigger_of({"kind": "schedule", "cron": "61 * * * *"})),
    ("TRG-E007", None, on_memory(lambda memory: memory.trigger_render("nope", "/srv/agent.db"))),
    ("LOP-E040", None, on_memory(lambda memory: memory.set_analyzer_config("no-such-analyzer", True))),
    ("RUN-E019", None, run_of({"nodes": []})),
    ("RUN-E006", None, run_of({"nodes": ["digest"]})),
    ("RUN-E018", None, on_memory(confirmation_ask_run)),
]

# Codes a guide documents whose cause this suite builds elsewhere: damage,
# a server, a model, or a run or loop state too long to set up here.
ELSEWHERE = {
    "STO-E006", "STO-E007", "STO-E008", "STO-E011", "SYS-E001", "MEM-E110",
    "CRY-E001", "CRY-E002", "CRY-E003", "CRY-E004", "CAL-E121",
    "DEC-E003", "DEC-E004", "DEC-E006", "DEC-E008",
    "LOP-E020", "LOP-E021", "LOP-E022", "LOP-E023", "LOP-E030", "LOP-E031", "LOP-E050", "LOP-E051",
    "PCK-E001", "PCK-E002", "PCK-E003", "PCK-E004", "PCK-E005",
    "RUN-E001", "RUN-E002", "RUN-E011", "RUN-E016", "RUN-E012", "RUN-E020", "RUN-E021", "RUN-E022", "RUN-E025",
    "RUN-E031",
    "TRG-E001", "TRG-E004", "TRG-E008", "TRG-E012",
}


def first_code(text):
    found = CODE.search(text)
    return found.group(0) if found and found.start() == 0 else None


@pytest.mark.parametrize("code,inner,provoke", PROVOKED,
                         ids=[f"{row[0]}-{row[1] or ''}-{i}" for i, row in enumerate(PROVOKED)])
def test_a_documented_refusal_starts_with_its_code(code, inner, provoke, path):
    with pytest.raises(ValueError) as caught:
        provoke(path)
    text = str(caught.value)
    assert first_code(text) == code, text
    assert inner is None or inner in text, text


def test_every_code_of_a_guide_table_is_provoked_or_set_aside():
    provoked = {code for code, _, _ in PROVOKED} | {inner for _, inner, _ in PROVOKED if inner}
    documented = documented_codes()
    assert documented - provoked - ELSEWHERE == set()
    assert provoked & ELSEWHERE == set()
    assert (provoked | ELSEWHERE) - documented == set(), "a code no guide documents"
