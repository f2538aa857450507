"""Embedder and reranker commands: programs started once per embedding or
rerank, with the text (or a JSON request) on standard input and a JSON
array of numbers on standard output."""
import gc
import json
import os
import stat
import sys

import pytest

import kelno

EMBED = r'''
import json, os, sys
text = sys.stdin.read()
log = os.path.join(os.path.dirname(os.path.abspath(__file__)), "embed.log")
with open(log, "a") as f:
    f.write(json.dumps([os.environ.get("KELNO_EMBED_INPUT"), text, sys.argv[1:]]) + "\n")
if text == "fail":
    sys.exit(2)
print(json.dumps([text.count(c) + 0.01 for c in "aeiou"]))
'''

# Prefers documents with many u's, the reverse of what an "a" query fuses.
RERANK = r'''
import json, os, sys
request = sys.stdin.read()
log = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rerank.log")
with open(log, "a") as f:
    f.write(request + "\n")
print(json.dumps([d.count("u") for d in json.loads(request)["docs"]]))
'''


def script(tmp_path, name, body):
    path = tmp_path / name
    path.write_text("#!" + sys.executable + "\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def log(tmp_path, name):
    with open(tmp_path / name) as f:
        return [line.rstrip("\n") for line in f]


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "memory.db")


def test_embed_command_feeds_the_vector_leg(tmp_path, path):
    cmd = script(tmp_path, "embed.py", EMBED)
    mem = kelno.Kelno(path, index_text=False)
    mem.set_embedder_command(cmd + "  --flag \"two words\"")
    calls = [json.loads(line) for line in log(tmp_path, "embed.log")]
    assert calls == [["document", "dimension probe", ["--flag", '"two', 'words"']]]
    mem.add_fact("ana", "says", "aaaa aaaa")
    mem.add_fact("ben", "says", "uuuu uuuu")
    hits = json.loads(mem.search("aaaaaaaa"))
    assert hits[0]["fields"]["object"] == "aaaa aaaa"
    roles = [call[0] for call in (json.loads(line) for line in log(tmp_path, "embed.log"))]
    assert "query" in roles and roles.count("document") >= 3


@pytest.mark.parametrize(
    "method, message",
    [("set_embedder_command", "embed command is empty"), ("set_reranker_command", "rerank command is empty")],
)
def test_blank_commands_are_refused(path, method, message):
    mem = kelno.Kelno(path)
    with pytest.raises(ValueError) as caught:
        getattr(mem, method)("   \t ")
    assert str(caught.value).startswith("VAL-E001")
    assert message in str(caught.value)


def test_failed_probe_installs_nothing(tmp_path, path):
    good = script(tmp_path, "embed.py", EMBED)
    failing = script(tmp_path, "fail.sh", "import sys; sys.exit(2)")
    mem = kelno.Kelno(path, index_text=False)
    mem.set_embedder_command(good)
    with pytest.raises(ValueError) as caught:
        mem.set_embedder_command(failing + " --not-in-the-message")
    text = str(caught.value)
    assert text.startswith("STO-E001")
    assert f"embed command '{failing}' exited with exit status: 2" in text
    assert "--not-in-the-message" not in text
    with pytest.raises(ValueError) as missing:
        mem.set_embedder_command(str(tmp_path / "no-such-program"))
    assert "No such file or directory" in str(missing.value)
    # The first embedder is still the installed one.
    mem.add_fact("ana", "says", "aaaa")
    assert json.loads(mem.search("aaaa"))[0]["fields"]["object"] == "aaaa"


def test_reranker_command_reorders_and_a_broken_one_keeps_fusion_order(tmp_path, path):
    embed = script(tmp_path, "embed.py", EMBED)
    rerank = script(tmp_path, "rerank.py", RERANK)
    mem = kelno.Kelno(path, index_text=False)
    mem.set_embedder_command(embed)
    mem.add_fact("ana", "says", "aaaa aaaa u")
    mem.add_fact("ben", "says", "uuuu uuuu a")
    fused = [h["fields"]["object"] for h in json.loads(mem.search("aaaaaaaa"))]
    assert fused[0] == "aaaa aaaa u"

    # Installing a program that does not exist succeeds; recall falls back.
    mem.set_reranker_command(str(tmp_path / "no-such-reranker"))
    assert [h["fields"]["object"] for h in json.loads(mem.search("aaaaaaaa"))] == fused

    mem.set_reranker_command(rerank, model=None)
    reranked = [h["fields"]["object"] for h in json.loads(mem.search("aaaaaaaa"))]
    assert reranked[0] == "uuuu uuuu a"
    request = json.loads(log(tmp_path, "rerank.log")[-1])
    assert list(request) == ["docs", "query"]
    assert request["query"] == "aaaaaaaa"
    # The candidates' texts, one per fused hit.
    assert len(request["docs"]) == len(fused)
    assert any("uuuu uuuu a" in d for d in request["docs"])


def test_commands_need_admin_on_the_whole_memory(tmp_path, path):
    kelno.Kelno(path).add_fact("a", "b", "c")
    gc.collect()
    cmd = script(tmp_path, "embed.py", EMBED)
    restricted = kelno.Kelno(path, principal="agent:nobody")
    for call in (lambda: restricted.set_embedder_command(cmd), lambda: restricted.set_reranker_command(cmd)):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value).startswith("AUT-E001")
    # Refused before the command ever ran.
    assert not os.path.exists(tmp_path / "embed.log")



# Hangs, with a grandchild in its process group, on every text, or on every
# text but the probe.
STUCK = r'''
import os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
text = sys.stdin.read()
if text == "dimension probe" and sys.argv[1:] == ["--answer-probe"]:
    print("[1.0, 2.0]")
    sys.exit(0)
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
with open(os.path.join(here, "grandchild.pid"), "w") as f:
    f.write(str(child.pid))
time.sleep(60)
'''


def _gone(pid):
    import time

    for _ in range(100):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(") ", 1)[1].startswith("Z"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def _assert_killed_in_time(tmp_path, started, error, cmd):
    import time

    assert time.monotonic() - started < 20
    assert str(error) == f"STO-E001: storage error: embed command '{cmd}' timed out and was killed"
    # The whole process group went, not only the command itself.
    assert _gone(int((tmp_path / "grandchild.pid").read_text()))


def test_a_stuck_embed_command_is_killed_at_the_recall_deadline(tmp_path):
    import time

    # Long enough for the command to start its grandchild on a loaded
    # machine: the check is that the whole group goes, so it must exist.
    deadline_ms = 2500
    mem = kelno.Kelno(str(tmp_path / "memory.db"))
    mem.set_recall_deadline_ms(deadline_ms)
    cmd = script(tmp_path, "stuck.py", STUCK)
    started = time.monotonic()
    with pytest.raises(ValueError) as caught:
        mem.set_embedder_command(cmd)
    _assert_killed_in_time(tmp_path, started, caught.value, cmd)

    # A command that answers the probe and hangs later is bounded the same
    # way on a write; a recall, which tolerates a failing vector leg, answers
    # (empty: its deadline passed while the command ran). The deadline set
    # after installing applies.
    mem = kelno.Kelno(str(tmp_path / "second.db"))
    mem.add_fact("ana", "says", "aaaa")
    mem.set_embedder_command(cmd + " --answer-probe")
    mem.set_recall_deadline_ms(deadline_ms)
    started = time.monotonic()
    assert json.loads(mem.search("aaaa")) == []
    assert time.monotonic() - started < 20
    (tmp_path / "grandchild.pid").unlink()
    started = time.monotonic()
    with pytest.raises(ValueError) as caught:
        mem.add_fact("ben", "says", "uuuu")
    _assert_killed_in_time(tmp_path, started, caught.value, cmd)
    assert mem.latest("ben", "says") is None
