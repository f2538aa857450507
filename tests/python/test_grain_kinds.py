"""Every host-addable grain kind end to end: add and add_batch, the address
of a fixed grain, the reads that return it, and the kinds' refusal texts."""
import json

import pytest

import kelno

T = 1700000000000
# The workflow the trigger below starts; its address is fixed like the rest.
WORKFLOW_FIELDS = {"nodes": ["a"], "created_at": T}
WORKFLOW = "b2abedd650e3027a9f55d8bfaf4c36f00fec482e13ac7f9e8aae68d897eb136e"

# kind, plural for RECALL, fields (created_at added), expected address, and
# fields the stored grain must show.
KINDS = [
    ("fact", "facts", {"subject": "ada", "relation": "likes", "object": "tea"},
     "59d9989fbd5661f2bcbc1a4603bfc695dfc9d6749e88c08b21df41d32bd5253d", {"object": "tea"}),
    ("event", "events",
     {"content": "hello there", "role": "user", "session_id": "s1",
      "token_usage": {"input_tokens": 3, "output_tokens": 4}},
     "d546772537ba7ecf7ecc7dc0ef72eb3faa30656e138e421af9d3a7a16abe4e12",
     {"role": "user", "token_usage": {"input_tokens": 3, "output_tokens": 4}}),
    ("state", "states", {"context": {"step": 2}, "plan": ["a", "b"]},
     "375f4ecf4cdd47a0fbc8beb0cb44966147b0e8079371532d83a0bbef4d4ca56b",
     {"context": {"step": 2}, "plan": ["a", "b"]}),
    ("workflow", "workflows", {"nodes": ["a", "b"], "edges": [{"src": "a", "dst": "b"}]},
     "c5a1f6a7d6f27665c63cfcf6ad165dc614f5c1d5139159a30bd6746b95d16e33", {"nodes": ["a", "b"]}),
    ("tool", "tools", {"tool_name": "search", "kind": "definition"},
     "d2e8b51576d5180144c6bd519941623d39eb1e6c22986410d2dd179b54ab1fa8", {"tool_name": "search"}),
    ("observation", "observations", {"content": "it rained", "observer_id": "sensor-1", "subject": "weather"},
     "cdae76f58a6fe3e1d726265742d33a90d4e843bc4f98ed710a1e78b4b3800e21",
     {"object": "it rained", "observer_id": "sensor-1", "observer_type": "agent"}),
    ("goal", "goals", {"description": "ship the release", "subject": "team"},
     "680bfaa9a2d2f21ffd3239291b25f00f78d5bef97d244468514829988a9c1c0d",
     {"description": "ship the release", "goal_state": "active"}),
    ("reasoning", "reasonings", {"conclusion": "tea is hot", "inference_method": "deduction"},
     "b19d7791dafbfe4d49b563e73ebed95f5b9ad77ab5fcb1106e964d2cfea72d1f", {"conclusion": "tea is hot"}),
    ("consensus", "consensuses", {"participating_observers": ["a", "b"], "threshold": 0.5, "agreed_content": "yes"},
     "ab81117f7070fae1b0b44521d859977822e1952605b64d462222f00651a400b4",
     {"participating_observers": ["a", "b"], "threshold": 0.5}),
    ("consent", "consents", {"subject_did": "did:ex:ada", "user_id": "ada", "scope": "email"},
     "8cf16013a63970771b9e2b8303cab9050076face235da7e481b8f79a1ec0396f",
     {"subject_did": "did:ex:ada", "user_id": "ada"}),
    ("skill", "skills",
     {"name": "brew", "description": "brews tea", "practice_count": 3, "strategies": [["cold", "wf-ice", None]]},
     "c4dbba03655ef02173c96bda89a2514a076b249d4d2675cf4f48e4c637a69a9f",
     {"proficiency": 1.0, "practice_count": 3, "strategies": [{"condition": "cold", "workflow": "wf-ice"}]}),
    ("trigger", "triggers", {"kind": "webhook", "workflow": WORKFLOW},
     "be65ee50ad81d45cfdc2d33d07d2bdbeb7ce715bbc4a7b975296f06036c337ba", {"workflow": WORKFLOW}),
]


@pytest.fixture
def mem(memory_path):
    return kelno.Kelno(memory_path)


def with_time(fields):
    return dict(fields, created_at=T)


def test_every_kind_adds_at_its_fixed_address_and_reads_back(mem):
    assert mem.add("workflow", json.dumps(WORKFLOW_FIELDS)) == WORKFLOW
    for kind, plural, fields, address, shown in KINDS:
        assert mem.add(kind, json.dumps(with_time(fields))) == address, kind
        grains = json.loads(mem.cal(f"RECALL {plural}"))["grains"]
        found = [g for g in grains if g["hash"] == address]
        assert len(found) == 1, kind
        stored = found[0]["fields"]
        assert stored["created_at"] == T
        for key, value in shown.items():
            assert stored[key] == value, (kind, key)
    head = json.loads(mem.latest("ada", "likes"))
    assert head["hash"] == KINDS[0][3]
    assert [v["hash"] for v in json.loads(mem.history("ada", "likes"))] == [KINDS[0][3]]


def test_add_batch_takes_every_kind_at_the_same_addresses(mem):
    items = [{"grain_type": "workflow", "fields": WORKFLOW_FIELDS}]
    items += [{"grain_type": kind, "fields": with_time(fields)} for kind, _, fields, _, _ in KINDS]
    addresses = json.loads(mem.add_batch(json.dumps(items)))
    assert addresses == [WORKFLOW] + [address for *_, address, _ in KINDS]


def v(message):
    return "VAL-E001: validation error: " + message


@pytest.mark.parametrize(
    "kind, fields, message",
    [
        ("event", {"content": "  "}, v("event requires non-empty 'content'")),
        ("event", {"content": "hi", "role": "Assistant"},
         v("event 'role' must be user, assistant, system, or tool, got \"Assistant\"")),
        ("skill", {"name": "n", "description": "d", "proficiency": 1.5},
         v("proficiency must be between 0.0 and 1.0, got 1.5")),
        ("skill", {"name": "n", "description": "d", "strategies": [["c", "w"]]},
         v("skill 'strategies' invalid: invalid length 2, expected struct SkillStrategy with 3 elements")),
        ("skill", {"name": "n", "description": "d", "strategies": [{"workflow": "w"}]},
         v("skill 'strategies' invalid: missing field `condition`")),
        ("skill", {"name": "n", "description": "d", "practice_count": 4294967296},
         v("skill practice_count 4294967296 is out of range (0 to 4294967295)")),
        ("consent", {"user_id": "  "}, v("consent requires non-empty 'subject_did'")),
        ("consent", {"subject_did": "did:x"}, v("consent grains require a non-empty 'user_id' field")),
        ("observation", {"content": "", "confidence": 2}, v("observation requires non-empty 'content'")),
        ("goal", {"description": " ", "object": "x"},
         v("goal requires non-empty 'description' (or 'object' as fallback)")),
        ("fact", {"subject": "a", "relation": "b", "object": "c", "created_at": 2**63},
         v("created_at must be an integer between -9223372036854775808 and 9223372036854775807, got "
           "9223372036854775808")),
        ("fact", {"subject": "a", "relation": "b", "object": "c", "created_at": 1e300},
         v("created_at must be an integer between -9223372036854775808 and 9223372036854775807, got 1e+300")),
        ("event", {"content": "hi", "valid_from": 1.5},
         v("valid_from must be an integer between -9223372036854775808 and 9223372036854775807, got 1.5")),
        ("recommendation", {},
         v("grain type 'recommendation' is engine-authored and cannot be created by a host. It is emitted by "
           "an analyzer and moved through review by the audit path \u2014 query it with RECALL recommendations. "
           "Host-addable types: fact, event, state, workflow, tool, observation, goal, reasoning, consensus, "
           "consent, skill, trigger.")),
    ],
)
def test_refusals_keep_their_exact_text(mem, kind, fields, message):
    with pytest.raises(ValueError) as caught:
        mem.add(kind, json.dumps(fields))
    assert str(caught.value) == message
    with pytest.raises(ValueError) as caught:
        mem.add_batch(json.dumps([{"grain_type": kind, "fields": fields}]))
    assert str(caught.value) == message


def test_a_batch_refuses_an_unusable_trigger_as_add_does_and_stores_nothing(mem):
    trigger = {"kind": "schedule", "cron": "not a cron", "workflow": WORKFLOW}
    with pytest.raises(ValueError) as by_add:
        mem.add("trigger", json.dumps(trigger))
    assert "TRG-E006" in str(by_add.value)
    batch = [{"grain_type": "fact", "fields": {"subject": "a", "relation": "b", "object": "c"}},
             {"grain_type": "trigger", "fields": trigger}]
    with pytest.raises(ValueError) as by_batch:
        mem.add_batch(json.dumps(batch))
    assert str(by_batch.value) == str(by_add.value)
    assert json.loads(mem.cal("RECALL facts"))["grains"] == []


def test_a_goal_keeps_its_progress(mem):
    mem.add("goal", json.dumps({"description": "ship", "progress": 0.5}))
    [goal] = json.loads(mem.cal("RECALL goals"))["grains"]
    assert goal["fields"]["progress"] == 0.5


def test_cal_add_takes_its_kinds_and_refuses_the_others(mem):
    added = json.loads(mem.cal('ADD observation SET content = "it rained" BECAUSE "seen"'))
    assert (added["type"], added["grain_type"]) == ("added", "observation")
    [grain] = json.loads(mem.cal("RECALL observations"))["grains"]
    assert (grain["hash"], grain["fields"]["object"]) == (added["hash"], "it rained")
    refused = json.loads(mem.cal('ADD event SET content = "hi" BECAUSE "x"'))
    assert refused == {"message": "Grain type 'event' cannot be created via ADD. Addable types: fact, observation, "
                                  "goal, skill.", "statement": "add", "type": "unsupported"}
