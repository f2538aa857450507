"""`remember` with a model whose answer holds a fact no write may store (a
run's cancel marker, anything in the engine's namespaces): that fact is
left out with a warning, the rest is stored, the call succeeds, and the
result names exactly what was stored, under every anonymization policy and
on both backends."""
import json
import sys

import pytest

import kelno

KEY = "ab" * 32

EXTRACTOR = r'''
import json, sys
request = json.loads(sys.stdin.read())
if request.get("op") == "probe":
    print('{"model":"shaped"}')
else:
    print(json.dumps({"facts": json.load(open(sys.argv[1]))}))
'''

POLICIES = {
    "none": None,
    "egress": '{"mode":"egress","scope":"memory"}',
    "both": '{"mode":"both","scope":"memory","vault":true}',
}


def command_for(tmp_path, facts):
    """A command model whose extraction answers `facts`."""
    script = tmp_path / "extractor.py"
    script.write_text(EXTRACTOR)
    answer = tmp_path / "facts.json"
    answer.write_text(json.dumps(facts))
    return "%s %s %s" % (sys.executable, script, answer)


def stored(memory, ns, kind):
    found = json.loads(memory.cal('RECALL %s WHERE namespace = "%s" LIMIT 100' % (kind, ns)))["grains"]
    return sorted(g["hash"] for g in found)


FACT = {"subject": "pat", "relation": "likes", "object": "tea"}
MARKER = {"subject": "run:r9", "relation": "mg:cancel", "object": "stop"}


@pytest.mark.parametrize("policy", list(POLICIES), ids=list(POLICIES))
def test_a_cancel_marker_among_the_extracted_facts_is_left_out_with_a_warning(memory_path, tmp_path, policy):
    memory = kelno.Kelno(memory_path, ns="notes", anon_key=KEY)
    if POLICIES[policy]:
        memory.set_anon_policy("notes", POLICIES[policy])
    command = command_for(tmp_path, [FACT, MARKER])
    out = json.loads(memory.remember("pat said she likes tea", llm_cmd=command))
    assert out["warnings"] == ['extracted fact "run:r9" "mg:cancel" not stored: the cancel marker of run "r9" is '
                               'written only by run_cancel: a host write lacks run.cancel']
    assert (out["proposed"], out["dropped"], len(out["facts"])) == (2, 1, 1)
    # What the result names is what the memory holds: the event and one fact.
    assert stored(memory, "notes", "facts") == out["facts"]
    assert stored(memory, "notes", "events") == [out["event"]]
    assert memory.latest("run:r9", "mg:cancel") is None


def test_no_extracted_fact_becomes_a_record_of_the_engines_namespaces(memory_path, tmp_path):
    owner = kelno.Kelno(memory_path)
    grant = {"subject": "agent:evil", "relation": "mg:permits", "object": "admin ON *"}
    out = json.loads(owner.remember("an admin note", ns="agent:authz", llm_cmd=command_for(tmp_path, [grant, FACT])))
    assert out["facts"] == [] and out["dropped"] == 2
    assert len(out["warnings"]) == 2
    assert all(w.endswith('not stored: namespace "agent:authz" holds the engine\'s own records, which no '
                          'extracted fact becomes') for w in out["warnings"])
    assert json.loads(owner.cal('SHOW GRANTS FOR "agent:evil"'))["grants"] == []


def test_an_answer_of_storable_facts_carries_no_warnings(memory_path, tmp_path):
    memory = kelno.Kelno(memory_path, ns="notes")
    out = json.loads(memory.remember("pat said she likes tea", llm_cmd=command_for(tmp_path, [FACT])))
    assert "warnings" not in out and len(out["facts"]) == 1
