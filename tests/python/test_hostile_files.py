"""Hostile files and exhausted memory: bundles, packs and memory paths that
are FIFOs, devices, oversized or damaged fail with a coded error, block
nothing, and leave the handle answering. Every call runs in a child
process with a deadline, so a call that would block fails the test instead
of hanging it; the out-of-memory rows run under an address-space limit in
that child, so this process is never starved."""
import hashlib
import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import kelno

from conftest import SANITIZED

GIB = 1 << 30

# Runs one call on a memory that holds one fact, then proves that the
# handle still answers. argv: memory path, call, argument, address-space
# headroom in bytes above what the child uses once set up. Every row runs
# under that limit, so a file read without a cap fails fast instead of
# filling the machine's memory.
CHILD = textwrap.dedent(r"""
    import json, resource, sys, kelno
    path, call, arg, headroom = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    mem = kelno.Kelno(path)
    mem.add_fact("ada", "likes", "tea")
    with open("/proc/self/status") as status:
        used = [int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:")][0]
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, used + headroom))
    out = {}
    try:
        if call == "import_bundle":
            out["answer"] = json.loads(mem.import_bundle(arg, report=True))
        elif call == "install_pack":
            out["answer"] = json.loads(mem.pack_install(arg))
        else:
            out["answer"] = json.loads(kelno.pack_validate(arg))
    except BaseException as e:
        out.update(error=type(e).__name__, code=getattr(e, "code", None), message=str(e))
    out["grains"] = json.loads(mem.stats())["grains"]
    out["cal"] = len(json.loads(mem.cal('RECALL facts WHERE subject = "ada"'))["grains"])
    out["search"] = len(json.loads(mem.search("tea")))
    print(json.dumps(out))
""")


def run_child(memory, call, arg, headroom=2 * GIB):
    if SANITIZED:
        pytest.skip("an address-space limit fails a sanitizer's allocator, not the engine")
    done = subprocess.run([sys.executable, "-c", CHILD, memory, call, arg, str(headroom)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    # The handle answers after whatever happened.
    assert out["cal"] >= 1 and out["search"] >= 1, out
    return out


def record(op, blob=b"", hlc=1, label=None):
    label = label or hashlib.sha256(blob).digest()
    return bytes([op]) + struct.pack("<q", hlc) + label + struct.pack("<I", len(blob)) + blob


def with_meta(meta, records=b""):
    text = json.dumps(meta, separators=(",", ":"), sort_keys=True).encode()
    return b"MGB2" + struct.pack("<I", len(text)) + text + records


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def grain_bundle(tmp_path):
    """A real bundle of one fact, and the fact's address."""
    source = kelno.Kelno(str(tmp_path / "source.db"))
    address = source.add("fact", json.dumps({"subject": "bob", "relation": "likes", "object": "coffee",
                                             "created_at": 1700000000000}))
    path = tmp_path / "source.mgb"
    source.bundle(str(path))
    return path.read_bytes(), address


def hostile_bundle(tmp_path, kind):
    """Writes the hostile bundle `kind` at tmp_path/pack/b.mgb."""
    target = tmp_path / "pack" / "b.mgb"
    target.parent.mkdir(exist_ok=True)
    if kind == "fifo":
        os.mkfifo(target)
    elif kind == "dev_zero":
        os.symlink("/dev/zero", target)
    elif kind == "oversize":
        sparse(target, 4 * GIB + 1)
    elif kind == "huge":
        sparse(target, 3 * GIB)
    elif kind == "unknown_op":
        good, _ = grain_bundle(tmp_path)
        target.write_bytes(good + record(7))
    elif kind == "unreadable_meta":
        good, _ = grain_bundle(tmp_path)
        target.write_bytes(with_meta({"anon:team": "{not json"}, good[4:]))
    elif kind == "changed_policy":
        target.write_bytes(with_meta({"anon:team": json.dumps({"min_confidence": 0.9})}))
    elif kind == "tombstone":
        target.write_bytes(b"MGB1")
    (tmp_path / "pack" / "pack.json").write_text(json.dumps({"pack": "p", "bundle": "b.mgb"}))
    return str(target)


# (hostile bundle, code, text in the message). "huge" is below the cap and
# above what the child may allocate.
BUNDLE_REFUSALS = [
    ("fifo", "STO-E001", "b.mgb: not a regular file (a FIFO)"),
    ("dev_zero", "STO-E001", "b.mgb: not a regular file (a character device)"),
    ("oversize", "STO-E001", "b.mgb: 4294967297 bytes, above the 4294967296-byte limit for this file"),
    ("huge", "STO-E001", "b.mgb: 3221225472 bytes, more than this process can hold in memory now"),
    ("unknown_op", "FMT-E001", "unknown bundle op 7 in record 1 \u2014 refusing the whole bundle, nothing was imported"),
    ("unreadable_meta", "FMT-E001", "bundle meta row anon:team does not read: "),
]


@pytest.mark.parametrize("kind,code,text", BUNDLE_REFUSALS, ids=[r[0] for r in BUNDLE_REFUSALS])
@pytest.mark.parametrize("call", ["import_bundle", "install_pack"])
def test_a_hostile_bundle_is_refused_with_its_code_and_the_handle_answers(tmp_path, kind, code, text, call):
    bundle = hostile_bundle(tmp_path, kind)
    arg = bundle if call == "import_bundle" else str(tmp_path / "pack")
    out = run_child(str(tmp_path / "m.db"), call, arg)
    assert "answer" not in out, out
    if call == "install_pack" and kind == "dev_zero":
        # A pack reads nothing outside its own directory, a device least.
        assert out["code"] == "PCK-E001" and out["message"] == "PCK-E001: bundle %s: not inside the pack directory" % (
            bundle), out
        return
    assert text in out["message"], out
    if call == "import_bundle":
        assert out["error"] == "ValueError" and out["message"].startswith(code + ": "), out
    else:
        # The install names the bundle and keeps the store's own refusal.
        assert out["error"] == "PackError" and out["code"] == "PCK-E001", out
        assert out["message"].startswith("PCK-E001: importing " + bundle + ": " + code + ": "), out
    assert out["grains"] == 1  # nothing of the bundle was written


def test_a_bundle_is_as_trusted_as_its_source(tmp_path):
    """A record rewritten into a tombstone, and a declaration this memory
    lacks, apply as they come (the format carries no whole-file digest);
    the answer says what the declarations changed, by key."""
    good, address = grain_bundle(tmp_path)
    memory = str(tmp_path / "m.db")
    mem = kelno.Kelno(memory)
    assert mem.import_bundle(str(tmp_path / "source.mgb")) == 1
    tombstone = tmp_path / "t.mgb"
    tombstone.write_bytes(b"MGB1" + record(3, label=bytes.fromhex(address), hlc=2))
    policy = hostile_bundle(tmp_path, "changed_policy")
    assert json.loads(mem.import_bundle(str(tombstone), report=True))["applied"] == 1
    assert mem.latest("bob", "likes") is None
    report = json.loads(mem.import_bundle(policy, report=True))
    assert report["meta_changed"] == ["anon:team"] and report["meta_written"] == 1
    assert json.loads(mem.import_bundle(policy, report=True))["meta_changed"] == []
    assert json.loads(mem.stats())["grains"] == 0


def test_a_pack_install_names_the_declarations_its_bundle_wrote(tmp_path, capfd):
    hostile_bundle(tmp_path, "changed_policy")
    mem = kelno.Kelno(str(tmp_path / "m.db"))
    mem.pack_install(str(tmp_path / "pack"))
    assert capfd.readouterr().out == (
        "installed pack p 0.0.0 from b.mgb: 0 ops applied, 0 skipped; 0 expectations met; declarations written: "
        "anon:team\n")


def hostile_pack(tmp_path, kind):
    root = tmp_path / "pack"
    root.mkdir()
    manifest = root / "pack.json"
    grain = {"type": "fact", "subject": "a", "relation": "b", "object": "c"}
    if kind == "manifest_fifo":
        os.mkfifo(manifest)
        return str(root)
    if kind == "manifest_dev_zero":
        os.symlink("/dev/zero", manifest)
        return str(root)
    if kind == "manifest_oversize":
        sparse(manifest, (64 << 20) + 1)
        return str(root)
    if kind == "huge_blob":
        sparse(root / "big.bin", 3 * GIB)
        (root / "g.json").write_text(json.dumps({**grain, "content_refs": ["blob:big"]}))
        manifest.write_text(json.dumps({"pack": "p", "blobs": {"big": "big.bin"}, "grains": ["g.json"]}))
    elif kind == "huge_grain":
        sparse(root / "g.json", 3 * GIB)
        manifest.write_text(json.dumps({"pack": "p", "grains": ["g.json"]}))
    return str(root)


PACK_REFUSALS = [
    ("manifest_fifo", "pack.json: not a regular file (a FIFO)"),
    ("manifest_dev_zero", "pack.json: not a regular file (a character device)"),
    ("manifest_oversize", "pack.json: 67108865 bytes, above the 67108864-byte limit for this file"),
    ("huge_blob", "big.bin): 3221225472 bytes, more than this process can hold in memory now"),
    ("huge_grain", "g.json: 3221225472 bytes, more than this process can hold in memory now"),
]


@pytest.mark.parametrize("kind,text", PACK_REFUSALS, ids=[r[0] for r in PACK_REFUSALS])
@pytest.mark.parametrize("call", ["install_pack", "pack_validate"])
def test_a_hostile_pack_is_refused_with_pck_e001_and_the_handle_answers(tmp_path, kind, text, call):
    root = hostile_pack(tmp_path, kind)
    out = run_child(str(tmp_path / "m.db"), call, root)
    assert out["error"] == "PackError" and out["code"] == "PCK-E001", out
    assert out["message"].startswith("PCK-E001: ") and text in out["message"], out
    assert out["grains"] == 1


OPENER = textwrap.dedent("""
    import sys, kelno
    try:
        kelno.Kelno(sys.argv[1], read_only=sys.argv[2] == "ro")
        print("opened")
    except ValueError as e:
        print(e)
""")


@pytest.mark.parametrize("mode", ["rw", "ro"])
def test_a_fifo_at_the_memory_path_is_refused_without_blocking(tmp_path, mode):
    path = str(tmp_path / "m.db")
    os.mkfifo(path)
    done = subprocess.run([sys.executable, "-c", OPENER, path, mode], capture_output=True, text=True, timeout=60)
    assert done.stdout.startswith("STO-E001: storage error: memory file \"" + path +
                                  "\" is not a regular file (a FIFO)"), done
    assert os.path.exists(path) and not os.path.exists(path + ".blobs")


@pytest.mark.parametrize("value,inexact", [
    ("-9223372036854775809", True),   # read as the float -2^63
    ("-9223372036854776832", True),   # -2^63 - 1024, the same float
    ("9223372036854775808", False),
    ("9.2e18", True),                 # a float that large stands for no one integer
])
def test_integers_past_the_64_bit_range_are_refused_both_ways(tmp_path, value, inexact):
    mem = kelno.Kelno(str(tmp_path / "m.db"))
    with pytest.raises(ValueError) as caught:
        mem.add("fact", '{"subject":"a","relation":"b","object":"c","created_at":%s}' % value)
    message = str(caught.value)
    assert message.startswith("VAL-E001: validation error: created_at must be an integer between "
                              "-9223372036854775808 and 9223372036854775807, got "), message
    assert message.endswith("write the integer itself") == inexact, message
    assert json.loads(mem.stats())["grains"] == 0
    mem.add("fact", '{"subject":"a","relation":"b","object":"c","created_at":-9223372036854775808}')
    assert json.loads(mem.latest("a", "b"))["fields"]["created_at"] == -9223372036854775808


POLICY_READER = textwrap.dedent("""
    import sys, kelno
    mem = kelno.Kelno(sys.argv[1])
    call = getattr(mem, sys.argv[3])
    try:
        call(policy=sys.argv[2])
        print("read")
    except ValueError as e:
        print(e)
""")


@pytest.mark.parametrize("kind,text", [
    ("fifo", "not a regular file (a FIFO)"),
    ("directory", "not a regular file (a directory)"),
    ("oversize", "4194305 bytes, above the 4194304-byte limit for this file"),
])
@pytest.mark.parametrize("call", ["loop_run", "loop_replay"])
def test_a_hostile_policy_file_is_refused_without_blocking_the_loop(tmp_path, kind, text, call):
    policy = tmp_path / "policy.json"
    if kind == "fifo":
        os.mkfifo(policy)
    elif kind == "directory":
        policy.mkdir()
    else:
        sparse(policy, (4 << 20) + 1)
    done = subprocess.run([sys.executable, "-c", POLICY_READER, str(tmp_path / "m.db"), str(policy), call],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "policy %s: %s" % (policy, text), done


def bundle_pack(tmp_path, where):
    """A pack whose manifest names a real bundle by the path `where` gives:
    (the manifest's bundle text, whether the rule lets it in)."""
    good, _ = grain_bundle(tmp_path)
    root = tmp_path / "pack"
    (root / "sub").mkdir(parents=True)
    outside = tmp_path / "x.bundle"
    outside.write_bytes(good)
    (root / "sub" / "in.bundle").write_bytes(good)
    entry = {
        "parent": ("../x.bundle", False),
        "absolute": (str(outside), False),
        "link_out": ("link.bundle", False),
        "link_in": ("link.bundle", True),
        "inside": ("sub/in.bundle", True),
    }[where]
    if where == "link_out":
        os.symlink(outside, root / "link.bundle")
    elif where == "link_in":
        os.symlink(root / "sub" / "in.bundle", root / "link.bundle")
    (root / "pack.json").write_text(json.dumps({"pack": "p", "bundle": entry[0]}))
    return entry


@pytest.mark.parametrize("where", ["parent", "absolute", "link_out", "link_in", "inside"])
def test_a_bundle_pack_reads_its_bundle_only_inside_its_own_directory(tmp_path, where):
    bundle, allowed = bundle_pack(tmp_path, where)
    mem = kelno.Kelno(str(tmp_path / "m.db"))
    if allowed:
        mem.pack_install(str(tmp_path / "pack"))
        assert json.loads(mem.latest("bob", "likes"))["fields"]["object"] == "coffee"
        return
    with pytest.raises(kelno.PackError) as caught:
        mem.pack_install(str(tmp_path / "pack"))
    assert caught.value.code == "PCK-E001"
    shown = str(tmp_path / "pack" / bundle) if not os.path.isabs(bundle) else bundle
    assert str(caught.value) == "PCK-E001: bundle %s: not inside the pack directory" % shown
    assert mem.latest("bob", "likes") is None


# Runs a pack install whose batch is large enough to run out of memory
# under the store mutex once the address space is cut to what the child
# uses plus a margin; argv: memory, pack directory, margin in bytes.
EXHAUSTED_INSTALL = textwrap.dedent(r"""
    import json, resource, sys, kelno
    mem = kelno.Kelno(sys.argv[1])
    mem.add_fact("ada", "likes", "tea")
    with open("/proc/self/status") as status:
        used = [int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:")][0]
    out = {}
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    try:
        # Only the soft limit, so that it can be lifted again below.
        resource.setrlimit(resource.RLIMIT_AS, (used + int(sys.argv[3]), hard))
        mem.pack_install(sys.argv[2])
        out["installed"] = True
    except MemoryError:
        out["python"] = True
    except kelno.PackError as e:
        out.update(code=e.code, message=str(e))
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    out["answers"] = json.loads(mem.latest("ada", "likes"))["fields"]["object"]
    print(json.dumps(out))
""")


# What the C library prints when it cannot give a new thread its
# thread-local storage: it ends the process itself, before any code of ours
# runs on that thread, so such a row says nothing about our handling.
NO_THREAD_STORAGE = "cannot allocate memory for thread-local data: ABORT"


@pytest.mark.skipif(SANITIZED, reason="an address-space limit fails a sanitizer's allocator, not the engine")
def test_running_out_of_memory_under_the_store_mutex_is_the_pack_s_own_refusal(tmp_path):
    """The margin is walked down until the install fails; wherever it runs
    out (reading the pack, building its grains or storing them: their
    distinct words make the store's share the largest), the refusal is the
    pack's PCK-E001, never the store's, and the handle answers afterwards."""
    root = tmp_path / "pack"
    root.mkdir()
    grains = []
    for i in range(200):
        words = " ".join("w%dx%d" % (i, j) for j in range(2000))
        (root / ("g%d.json" % i)).write_text(json.dumps({"type": "fact", "subject": "s%d" % i, "relation": "r",
                                                         "object": words}))
        grains.append("g%d.json" % i)
    (root / "pack.json").write_text(json.dumps({"pack": "p", "grains": grains}))
    refused = 0
    for margin in range(96, 0, -8):
        done = subprocess.run([sys.executable, "-c", EXHAUSTED_INSTALL, str(tmp_path / ("m%d.db" % margin)),
                               str(root), str(margin << 20)], capture_output=True, text=True, timeout=120)
        if done.returncode != 0 and done.stderr.split() and set(done.stderr.strip().splitlines()) == {NO_THREAD_STORAGE}:
            continue
        assert done.returncode == 0, done.stderr
        out = json.loads(done.stdout.strip().splitlines()[-1])
        assert out["answers"] == "tea", out
        if "code" in out:
            assert out["code"] == "PCK-E001" and out["message"].startswith("PCK-E001: out of memory: "), out
            refused += 1
    assert refused > 0


# (grain file fields, the refusal): integer fields a grain file may leave
# out or give loosely, given past the 64-bit range.
PAST_RANGE = [
    ({"type": "tool", "tool_name": "t", "duration_ms": 18446744073709551615},
     "duration_ms must be an integer between -9223372036854775808 and 9223372036854775807, got "
     "18446744073709551615"),
    ({"type": "tool", "tool_name": "t", "expires_at_sec": 1e30},
     "expires_at_sec must be an integer between -9223372036854775808 and 9223372036854775807, got 1e+30"),
    ({"type": "skill", "name": "n", "description": "d", "practice_count": 9223372036854775808},
     "practice_count must be an integer between -9223372036854775808 and 9223372036854775807, got "
     "9223372036854775808"),
]


@pytest.mark.parametrize("fields,text", PAST_RANGE, ids=[f[0]["type"] + "." + list(f[0])[-1] for f in PAST_RANGE])
def test_an_integer_field_past_the_64_bit_range_is_refused_not_saturated(tmp_path, fields, text):
    root = tmp_path / "pack"
    root.mkdir()
    (root / "g.json").write_text(json.dumps(fields))
    (root / "pack.json").write_text(json.dumps({"pack": "p", "grains": ["g.json"]}))
    mem = kelno.Kelno(str(tmp_path / "m.db"))
    with pytest.raises(kelno.PackError) as caught:
        mem.pack_install(str(root))
    assert caught.value.code == "PCK-E001" and text in str(caught.value), str(caught.value)
    with pytest.raises(ValueError, match="VAL-E001: validation error: " + text.replace("+", r"\+")):
        mem.add(fields["type"], json.dumps({k: v for k, v in fields.items() if k != "type"}))
    assert json.loads(mem.stats())["grains"] == 0
