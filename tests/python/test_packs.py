"""Agent packs from Python: kelno.pack_validate and Kelno.pack_install over
pack directories written to the test's temporary directory."""
import gc
import json

import pytest

import kelno

NOW = "1700000000000"


def write_pack(root, manifest, files=None):
    root.mkdir(parents=True, exist_ok=True)
    (root / "pack.json").write_text(json.dumps(manifest))
    for name, content in (files or {}).items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content if isinstance(content, str) else json.dumps(content))
    return str(root)


def fact(obj, **extra):
    return {"type": "fact", "subject": "agent", "relation": "knows", "object": obj, **extra}


def workflow_pack(tmp_path, name="p", **manifest):
    files = {
        "g/base.json": fact("base"),
        "g/flow.json": {"type": "workflow", "steps": ["grain:base"], "trigger": "manual"},
    }
    return write_pack(tmp_path / name, {"pack": "demo", "version": "1.0", "namespace": "team",
                                        "grains": ["g/base.json", "g/flow.json"], **manifest}, files)


def stored_hashes(mem, kind, ns):
    return {g["hash"] for g in json.loads(mem.cal(f'RECALL {kind} WHERE namespace = "{ns}" LIMIT 100'))["grains"]}


def grant(path, principal, rights):
    admin = kelno.Kelno(path)
    for right in rights:
        admin.add_fact(principal, "mg:permits", right, ns="agent:authz")
    del admin
    gc.collect()


def test_reported_hashes_are_the_addresses_add_gives(tmp_path, memory_path, monkeypatch):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", NOW)
    pack = workflow_pack(tmp_path)
    report = json.loads(kelno.pack_validate(pack))
    assert list(report)[0] == "pack"
    base, flow = report["grains"]
    assert base["file"] == "g/base.json" and flow["grain_type"] == "workflow"
    mem = kelno.Kelno(memory_path)
    # The same fields through add, with the creation time the pack was stamped with.
    assert mem.add("fact", json.dumps({**fact("base"), "namespace": "team", "created_at": int(NOW)})) == base["hash"]
    installed = json.loads(mem.pack_install(pack))
    assert installed == report
    assert base["hash"] in stored_hashes(mem, "facts", "team")
    assert flow["hash"] in stored_hashes(mem, "workflows", "team")


def test_a_dry_run_returns_the_real_report_and_writes_nothing(tmp_path, memory_path, monkeypatch):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", NOW)
    pack = workflow_pack(tmp_path, blobs={"code": "code.bin"}, queries={"recent": "RECALL facts LIMIT 3"})
    (tmp_path / "p" / "code.bin").write_bytes(b"\x00code")
    mem = kelno.Kelno(memory_path)
    before = mem.stats()
    dry = mem.pack_install(pack, dry_run=True)
    assert mem.stats() == before
    assert mem.pack_install(pack) == dry
    assert json.loads(dry)["registry"] == ["qry:recent"]
    # The saved query is usable at once, without reopening.
    assert "grains" in json.loads(mem.cal('RUN "recent"'))


def test_rights_are_checked_even_for_a_dry_run(tmp_path, memory_path):
    pack = workflow_pack(tmp_path)
    grant(memory_path, "agent:reader", ["read ON *"])
    reader = kelno.Kelno(memory_path, principal="agent:reader")
    for dry_run in (False, True):
        with pytest.raises(kelno.PackError) as caught:
            reader.pack_install(pack, dry_run=dry_run)
        assert caught.value.code == "AUT-E001"
        assert str(caught.value).startswith("AUT-E001: ")
        assert isinstance(caught.value, ValueError)


def test_argument_types_and_validate_refusals(tmp_path, memory_path):
    with pytest.raises(kelno.PackError) as caught:
        kelno.pack_validate(str(tmp_path / "none"))
    assert caught.value.code == "PCK-E001"
    mem = kelno.Kelno(memory_path)
    pack = workflow_pack(tmp_path)
    for kwargs, name in [({"executor_pins": ["x"]}, "executor_pins"), ({"executor_pins": {"x": 1}}, "executor_pins"),
                         ({"dry_run": 1}, "dry_run"), ({"ns": 3}, "ns")]:
        with pytest.raises(TypeError, match=name):
            mem.pack_install(pack, **kwargs)
    with pytest.raises(TypeError, match="dir"):
        kelno.pack_validate(b"/x")
    with pytest.raises(TypeError):
        mem.pack_install(pack, None)


def test_pins_and_expected_hash(tmp_path, memory_path, monkeypatch):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", NOW)
    code = b"wasm bytes"
    files = {"code.bin": code, "tool.json": {"type": "tool", "tool_name": "fetch", "content": "",
                                             "executor_uri": "blob:code"}}
    pack = write_pack(tmp_path / "t", {"pack": "tools", "namespace": "team", "blobs": {"code": "code.bin"},
                                       "grains": ["tool.json"]}, files)
    mem = kelno.Kelno(memory_path)
    report = json.loads(kelno.pack_validate(pack))
    digest = report["allow_executor"][0]
    pinned = json.loads(mem.pack_install(pack, executor_pins={"fetch": "sha256:" + digest.upper()}, dry_run=True))
    assert pinned["executors"][0]["pinned"] is True
    cases = [({"fetch": "0" * 63}, "is not a content address"),
             ({"other": digest}, "names no code-carrying tool in pack tools"),
             ({"fetch": "1" * 64}, "carries code at cas://sha256:" + digest)]
    for pins, message in cases:
        with pytest.raises(kelno.PackError, match=message) as caught:
            mem.pack_install(pack, executor_pins=pins)
        assert caught.value.code == "PCK-E005"
        assert str(caught.value).endswith(". Nothing was written")
    with pytest.raises(kelno.PackError) as caught:
        mem.pack_install(pack, expected_hash="0" * 64)
    assert caught.value.code == "PCK-E002" and "pack (no workflow grain)" in str(caught.value)


def test_namespace_option_and_the_facade_default(tmp_path, memory_paths, monkeypatch):
    monkeypatch.setenv("KELNO_LOOP_NOW_MS", NOW)
    files = {"a.json": fact("a"), "b.json": fact("b", namespace="own")}
    pack = write_pack(tmp_path / "n", {"pack": "n", "grains": ["a.json", "b.json"]}, files)
    mem = kelno.Kelno(memory_paths("m1"))
    report = json.loads(mem.pack_install(pack, ns="given"))
    assert report["namespace"] == "given"
    assert report["grains"][0]["hash"] in stored_hashes(mem, "facts", "given")
    assert report["grains"][1]["hash"] in stored_hashes(mem, "facts", "own")
    # Without ns, a grain takes the handle's namespace, and its reported address is what was stored.
    bound = kelno.Kelno(memory_paths("m2"), ns="home")
    report = json.loads(bound.pack_install(pack))
    assert report["grains"][0]["hash"] in stored_hashes(bound, "facts", "home")


def test_a_pack_trigger_passes_the_authoring_check(tmp_path):
    pack = write_pack(tmp_path / "tr", {"pack": "tr", "grains": ["t.json"]},
                      {"t.json": {"type": "trigger", "kind": "schedule", "cron": "61 * * * *", "workflow": "w"}})
    with pytest.raises(kelno.PackError) as caught:
        kelno.pack_validate(pack)
    assert caught.value.code == "PCK-E001"
    assert str(caught.value).startswith("PCK-E001: t.json: VAL-E001")


def test_a_pack_reads_only_its_own_files(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("s")
    pack = write_pack(tmp_path / "leak", {"pack": "leak", "blobs": {"k": str(secret)}})
    with pytest.raises(kelno.PackError, match="not inside the pack directory"):
        kelno.pack_validate(pack)


def test_bundle_pack(tmp_path, memory_paths, capfd):
    source = kelno.Kelno(memory_paths("src"))
    wanted = source.add_fact("ada", "likes", "tea")
    (tmp_path / "b").mkdir()
    source.bundle(str(tmp_path / "b" / "x.bundle"))
    pack = write_pack(tmp_path / "b", {"pack": "exported", "version": "2", "bundle": "x.bundle",
                                       "expect": [{"name": "tea", "hash": wanted.upper()}]})
    target = kelno.Kelno(memory_paths("dst"))
    with pytest.raises(kelno.PackError) as caught:
        target.pack_install(pack, executor_pins={"a": wanted})
    assert caught.value.code == "PCK-E005"
    dry = json.loads(target.pack_install(pack, dry_run=True, expected_hash="sha256:" + wanted.upper()))
    assert dry["grains"] == [] and dry["bundle"] == "x.bundle"
    assert capfd.readouterr().out == ""
    report = json.loads(target.pack_install(pack))
    assert report == dry
    out = capfd.readouterr().out
    assert out.startswith("installed pack exported 2 from x.bundle: ") and out.endswith("; 1 expectations met\n")
    assert out.count("\n") == 1
    assert wanted in stored_hashes(target, "facts", "shared")

    # A pack reads its bundle from its own directory only.
    missing = write_pack(tmp_path / "b2", {"pack": "m", "bundle": "x.bundle",
                                           "expect": [{"name": "gone", "hash": "0" * 64}]})
    (tmp_path / "b2" / "x.bundle").write_bytes((tmp_path / "b" / "x.bundle").read_bytes())
    with pytest.raises(kelno.PackError, match="does not contain what it says") as caught:
        target.pack_install(missing)
    assert "\n  gone: " + "0" * 64 + "\n" in str(caught.value)
