"""The anonymization text services, token reveal under audit, the live
mapping listing and the command detector, through the module on real files.
Policies are declared by writing their `anon:<ns>` row while no handle is
open, so the next open loads them."""
import gc
import json
import os
import sqlite3
import unicodedata

import pytest

import kelno

KEY = "ab" * 32
VAULTED = '{"mode":"egress","scope":"session","vault":true}'

DETECTOR = r'''
import json, os, sys
mode = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
open(os.path.join(here, "ran"), "a").write(mode + "\n")
req = json.load(sys.stdin)
if req["op"] == "probe":
    print({"unknown-kind": '{"kind":"spacy"}', "probe-bad-json": "{"}.get(mode, '{"id":"det"}'))
    sys.exit(0)
text = req["text"].encode()
if mode == "bad-json":
    print("[1,")
elif mode == "exit1":
    print('{"detections":[]}')
    sys.exit(1)
else:
    at = text.find(b"Zed")
    print(json.dumps({"detections": [] if at < 0 else [[at, at + 3, "person"]]}))
'''


def rows(path, sql, params=()):
    with sqlite3.connect(path) as db:
        return db.execute(sql, params).fetchall()


def declare(path, ns, policy):
    """Writes a policy row into a memory no handle holds open (creating
    the memory first when there is none)."""
    gc.collect()
    if not os.path.exists(path):
        kelno.Kelno(path)
        gc.collect()
    with sqlite3.connect(path) as db:
        db.execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?, ?)", ("anon:" + ns, policy))


def reopen(path, **kwargs):
    gc.collect()
    return kelno.Kelno(path, **kwargs)


def error_of(call, *args, **kwargs):
    with pytest.raises(ValueError) as caught:
        call(*args, **kwargs)
    return str(caught.value)


def audit_count(path):
    return rows(path, "SELECT COUNT(*) FROM grains WHERE gtype = 5")[0][0]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


@pytest.fixture
def detector(tmp_path):
    script = tmp_path / "det.py"
    script.write_text(DETECTOR)
    return lambda mode: f"python3 {script} {mode}"


def test_scan_returns_the_composed_text_and_byte_offsets_into_it(path):
    memory = kelno.Kelno(path)
    assert json.loads(memory.scan_text("nothing to see")) == {"text": "nothing to see", "detections": []}
    decomposed = "Jose\u0301 <jose@example.com>"
    out = json.loads(memory.scan_text(decomposed))
    assert out["text"] == unicodedata.normalize("NFC", decomposed)
    (found,) = out["detections"]
    assert found["category"] == "email"
    assert out["text"].encode()[found["start"]:found["end"]] == b"jose@example.com"


def test_anonymize_then_rehydrate_gives_the_text_back(path):
    memory = kelno.Kelno(path)
    text = "Write to ana@example.com or call +1 415 555 0100"
    first = json.loads(memory.anonymize_text(text, key_hex=KEY))
    assert "ana@example.com" not in first["text"]
    assert list(first["mapping"]) == sorted(first["mapping"])
    assert first["replaced"] == len(first["mapping"]) >= 1
    again = json.loads(memory.anonymize_text(text, None, KEY))
    assert again["mapping_id"] == first["mapping_id"] and len(first["mapping_id"]) == 16
    back = json.loads(memory.rehydrate_text(first["text"], json.dumps(first["mapping"])))
    assert back == {"text": text, "replaced": first["replaced"], "unmatched": []}
    # Nothing of it stays with the handle.
    assert memory.anon_mappings() == "[]"

    empty = json.loads(memory.rehydrate_text("[PERSON_2] met [EMAIL_1] and [PERSON_2]", "{}"))
    assert empty == {"text": "[PERSON_2] met [EMAIL_1] and [PERSON_2]", "replaced": 0,
                     "unmatched": ["[EMAIL_1]", "[PERSON_2]"]}


@pytest.mark.parametrize("call, message", [
    (lambda m: m.anonymize_text("x", key_hex="abc"), "VAL-E001: validation error: anonymize key must be hex: "
                                                     "Odd number of digits"),
    (lambda m: m.anonymize_text("x", key_hex="zz"), "VAL-E001: validation error: anonymize key must be hex: "
                                                    "Invalid character 'z' at position 0"),
    (lambda m: m.anonymize_text("x", '{"scope":"memory"}'),
     'VAL-E001: validation error: anonymization scope "memory" needs a key (pass key_hex; value-derived tokens '
     'are keyed by design)'),
    (lambda m: m.scan_text("x", '{"mode":"sideways"}'), "VAL-E001: validation error: invalid anonymization policy: "
                                                        "unknown mode 'sideways'"),
    (lambda m: m.rehydrate_text("x", '{"": "v"}'), "VAL-E001: validation error: invalid anonymization mapping: "
                                                   "empty placeholder key"),
    (lambda m: m.rehydrate_text("x", "[1]"), "VAL-E001: validation error: invalid anonymization mapping: "),
    (lambda m: m.reveal_tokens("shared", '{"a": 1}'), "invalid type: map, expected a sequence at line 1 column"),
    (lambda m: m.reveal_tokens("shared", "[1]"), "invalid type: integer `1`, expected a string at line 1 column"),
])
def test_bad_input_is_refused_with_its_text(path, call, message):
    # Checked before any right: this principal may do nothing at all.
    memory = kelno.Kelno(path, principal="agent:nobody")
    assert error_of(call, memory).startswith(message)


def test_text_methods_never_consult_an_installed_detector(path, detector):
    memory = kelno.Kelno(path)
    memory.set_anonymizer_command(detector("good"))
    assert 'demands detector "ner" but no such backend is installed on this host' in error_of(
        memory.scan_text, "Zed", '{"detectors":["tier0","ner"]}')


def test_set_anonymizer_command_probes_once_and_refuses_broken_commands(path, detector, tmp_path):
    memory = kelno.Kelno(path)
    assert memory.set_anonymizer_command(detector("good")) is None
    assert (tmp_path / "ran").read_text() == "good\n"
    for cmd, message in [
        ("  \t", "VAL-E001: validation error: empty anonymizer command"),
        (detector("unknown-kind"),
         'VAL-E001: validation error: anonymizer probe declared unknown kind "spacy" (expected ner or llm)'),
        (detector("probe-bad-json"), "VAL-E001: validation error: anonymizer probe returned invalid JSON "
                                     "(EOF while parsing an object"),
        ("kelno-no-such-detector", "STO-E001: storage error: spawn anonymizer kelno-no-such-detector: "),
    ]:
        assert error_of(memory.set_anonymizer_command, cmd).startswith(message)
    with pytest.raises(TypeError):
        memory.set_anonymizer_command(5)


def test_set_anonymizer_command_needs_admin_on_the_whole_memory(path, detector, tmp_path):
    memory = kelno.Kelno(path)
    memory.add_fact("agent:ops", "mg:permits", "admin ON team", ns="agent:authz")
    memory = None
    memory = reopen(path, principal="agent:ops")
    assert error_of(memory.set_anonymizer_command, detector("good")) == (
        'AUT-E001: authorization denied: principal agent:ops lacks admin on namespace "*"')
    assert not (tmp_path / "ran").exists(), "refused before the command is started"


def test_reads_run_the_detector_and_fail_closed_with_it(path, detector):
    kelno.Kelno(path).add_fact("p1", "notes", "Zed met Ann", ns="team")
    declare(path, "team", '{"mode":"egress","detectors":["tier0","ner"]}')
    memory = reopen(path)
    assert 'demands detector "ner"' in error_of(memory.latest, "p1", "notes", ns="team")
    memory.set_anonymizer_command(detector("good"))
    assert json.loads(memory.latest("p1", "notes", ns="team"))["fields"]["object"] == "[PERSON_2] met Ann"
    for mode, message in [
        ("exit1", "STO-E001: storage error: anonymizer python3 exited with exit status: 1"),
        ("bad-json", "VAL-E001: validation error: anonymizer det returned invalid JSON: "),
    ]:
        memory.set_anonymizer_command(detector(mode))
        assert error_of(memory.latest, "p1", "notes", ns="team").startswith(message)
        assert error_of(memory.recall, "p1", ns="team").startswith(message)


def test_vault_rows_reveal_after_reopen_with_the_same_key_only(path):
    declare(path, "team", VAULTED)
    memory = reopen(path, anon_key=KEY)
    memory.add_fact("alice", "likes", "tea", ns="team")
    assert json.loads(memory.latest("alice", "likes", ns="team"))["fields"]["subject"] == "[PERSON_1]"
    (row,) = rows(path, "SELECT v FROM meta WHERE k = 'vault:team:[PERSON_1]'")[0]
    value = json.loads(row)
    assert list(value) == ["at", "v"] and isinstance(value["at"], int)
    assert value["v"].startswith(b"MGB-BLOB1".hex()) and len(value["v"]) == 2 * (len("alice") + 37)
    assert "alice" not in row

    before = audit_count(path)
    assert json.loads(memory.reveal_tokens("team", '["[PERSON_1]", "b:[PERSON_1]"]')) == {
        "revealed": {"[PERSON_1]": "alice", "b:[PERSON_1]": None}}
    assert audit_count(path) == before + 1
    mappings = json.loads(memory.anon_mappings())
    assert [(m["ns"], m["mapping"]) for m in mappings] == [("team", {"[PERSON_1]": "alice"})]
    assert audit_count(path) == before + 2

    memory = None
    memory = reopen(path, anon_key=KEY)
    assert json.loads(memory.reveal_tokens("team", '["[PERSON_1]"]'))["revealed"] == {"[PERSON_1]": "alice"}
    memory = None
    memory = reopen(path)
    assert error_of(memory.reveal_tokens, "team", '["[PERSON_1]"]') == (
        "CRY-E001: crypto error: vault row present but this handle has no vault key")


def test_reveal_needs_admin_on_the_namespace(path):
    declare(path, "team", VAULTED)
    memory = reopen(path, anon_key=KEY)
    memory.add_fact("alice", "likes", "tea", ns="team")
    memory.latest("alice", "likes", ns="team")
    memory.add_fact("agent:x", "mg:permits", "read,admin ON ops", ns="agent:authz")
    memory = None
    memory = reopen(path, anon_key=KEY, principal="agent:x")
    before = audit_count(path)
    assert error_of(memory.reveal_tokens, "team", '["[PERSON_1]"]') == (
        'AUT-E001: authorization denied: principal agent:x lacks admin on namespace "team"')
    assert memory.anon_mappings() == "[]"
    assert audit_count(path) == before


@pytest.mark.skipif(not hasattr(kelno.Kelno, "set_anon_policy"), reason="policy declaration is not built yet")
def test_a_vault_policy_whose_placeholder_holds_a_colon_is_refused(path):
    memory = kelno.Kelno(path, anon_key=KEY)
    assert error_of(memory.set_anon_policy, "team",
                    '{"scope":"session","vault":true,"placeholder":"<{CATEGORY}:{ID}>"}').startswith(
        "VAL-E001: validation error: invalid anonymization policy: vault persistence needs a placeholder "
        "without ':'")
    assert json.loads(memory.anon_policies()) == []
