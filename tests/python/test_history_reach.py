"""Version chains that cross namespaces: every history and knowledge-axis
read shows only the versions the reader may read in their own namespace,
each under its own namespace's egress policy."""
import gc
import json
import time

import pytest

import kelno

CLINIC_TEXT = "Zyxwa Qorvath, HIV clinic"


def cal(memory, text):
    return json.loads(memory.cal(text))


def fact(subject, obj):
    return json.dumps({"subject": subject, "relation": "occupant", "object": obj})


def now_ms():
    time.sleep(0.005)
    at = int(time.time() * 1000)
    time.sleep(0.005)
    return at


@pytest.fixture
def chain(memory_path):
    """bed-7: a clinic version superseded by an ops one; `known` is an
    instant at which only the clinic version was known. agent:o may read
    "ops" only."""
    owner = kelno.Kelno(memory_path)
    clinic = owner.add("fact", fact("bed-7", CLINIC_TEXT), ns="clinic")
    known = now_ms()
    ops = owner.supersede(clinic, "fact", fact("bed-7", "vacant"), ns="ops")
    cal(owner, 'GRANT read ON "ops" TO "agent:o"')
    del owner
    gc.collect()
    return {"path": memory_path, "clinic": clinic, "ops": ops, "known": known}


def every_read(reader, ops_hash, known):
    """What each history and knowledge-axis form answers, as JSON text."""
    return {
        "history": reader.history("bed-7", "occupant", ns="ops"),
        "entity_at": reader.entity_at("bed-7", "occupant", known, axis="knowledge", ns="ops"),
        "HISTORY hash": reader.cal(f"HISTORY sha256:{ops_hash}"),
        "HISTORY WHERE": reader.cal('HISTORY WHERE subject = "bed-7"'),
        "ENTITY AXIS KNOWLEDGE": reader.cal(f'ENTITY "bed-7" RELATION "occupant" AT {known} AXIS KNOWLEDGE'),
    }


def test_a_reader_of_one_namespace_sees_no_version_of_another(chain):
    reader = kelno.Kelno(chain["path"], principal="agent:o", ns="ops")
    with pytest.raises(ValueError, match="^AUT-E001"):
        reader.latest("bed-7", "occupant", ns="clinic")
    answers = every_read(reader, chain["ops"], chain["known"])
    for form, text in answers.items():
        assert CLINIC_TEXT not in text and chain["clinic"] not in text, (form, text)
    # The ops version alone, in every history form.
    assert [v["hash"] for v in json.loads(answers["history"])] == [chain["ops"]]
    for form in ("HISTORY hash", "HISTORY WHERE"):
        assert [v["object"] for v in json.loads(answers[form])["versions"]] == ["vacant"], form
    # What was known then is a version the reader may not read: no answer.
    assert json.loads(answers["entity_at"]) == {"found": False}
    assert CLINIC_TEXT not in answers["ENTITY AXIS KNOWLEDGE"]
    del reader
    gc.collect()

    # A reader of both namespaces sees the whole chain, as before.
    owner = kelno.Kelno(chain["path"], ns="ops")
    full = every_read(owner, chain["ops"], chain["known"])
    assert [v["object"] for v in json.loads(full["history"])] == ["vacant", CLINIC_TEXT]
    for form in ("HISTORY hash", "HISTORY WHERE"):
        assert [v["object"] for v in json.loads(full[form])["versions"]] == ["vacant", CLINIC_TEXT], form
    assert json.loads(full["entity_at"])["grain"]["fields"]["object"] == CLINIC_TEXT
    assert CLINIC_TEXT in full["ENTITY AXIS KNOWLEDGE"]


def test_a_supersede_right_grants_no_read(memory_path):
    owner = kelno.Kelno(memory_path)
    clinic = owner.add("fact", fact("bed-8", "Brunhilde Maple, oncology"), ns="clinic")
    cal(owner, 'GRANT supersede ON "clinic" TO "agent:mv"')
    cal(owner, 'GRANT read, write, supersede ON "ops" TO "agent:mv"')
    del owner
    gc.collect()
    mover = kelno.Kelno(memory_path, principal="agent:mv", ns="ops")
    moved = mover.supersede(clinic, "fact", fact("bed-8", "discharged"), ns="ops")
    with pytest.raises(ValueError, match="^AUT-E001"):
        mover.latest("bed-8", "occupant", ns="clinic")
    versions = json.loads(mover.history("bed-8", "occupant", ns="ops"))
    assert [(v["hash"], v["object"]) for v in versions] == [(moved, "discharged")]
    assert "Brunhilde" not in mover.cal('HISTORY WHERE subject = "bed-8"')
    assert "Brunhilde" not in mover.cal(f"HISTORY sha256:{moved}")


CLEAR = "call +1 415 555 0134 or jane.roe@example.com"


def test_each_version_passes_its_own_namespaces_egress(memory_path):
    owner = kelno.Kelno(memory_path, ns="ops")
    owner.set_anon_policy("clinic", json.dumps({"mode": "egress"}))
    clinic = owner.add("fact", fact("bed-9", CLEAR), ns="clinic")
    assert "[EMAIL_" in owner.latest("bed-9", "occupant", ns="clinic")
    known = now_ms()
    ops = owner.supersede(clinic, "fact", fact("bed-9", "vacant"), ns="ops")
    # The clinic version of the ops chain is rewritten as a clinic read is,
    # to a reader of every namespace too.
    seen = {
        "history": owner.history("bed-9", "occupant", ns="ops"),
        "entity_at": owner.entity_at("bed-9", "occupant", known, axis="knowledge", ns="ops"),
        "HISTORY hash": owner.cal(f"HISTORY sha256:{ops}"),
        "HISTORY WHERE": owner.cal('HISTORY WHERE subject = "bed-9"'),
        "ENTITY AXIS KNOWLEDGE": owner.cal(f'ENTITY "bed-9" RELATION "occupant" AT {known} AXIS KNOWLEDGE'),
    }
    for form, text in seen.items():
        assert "555 0134" not in text and "jane.roe@example.com" not in text, (form, text)
        assert "[EMAIL_" in text, (form, text)
    # The ops version, under no policy, is shown as stored.
    assert json.loads(seen["history"])[0]["object"] == "vacant"
