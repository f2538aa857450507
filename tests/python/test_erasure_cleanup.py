"""An erasure whose process dies right after its commit: the orphaned
attachment's file and the telemetry rows are removed after the commit, so
the next open must finish that clean-up, and then no file beside the memory
holds a byte of the person."""
import gc
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import kelno

PERSON = "Ulmvek Trasmoor"
NEEDLES = (b"ulmvek", b"trasmoor")
LETTER = f"Dear clinic, this is {PERSON}, about my scan.".encode()

# Loaded into the process that erases: it is killed as the erasure removes
# its first blob file, which comes right after the erasure's commit and
# before any of its clean-up.
KILL_AT_BLOB_REMOVAL = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>

int unlink(const char *path) {
  if (strstr(path, ".blobs/") != NULL) raise(SIGKILL);
  int (*next)(const char *) = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
  return next(path);
}
"""


def files_naming(folder):
    """Every (file, needle) where a file under `folder` holds a needle, in
    any letter case."""
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            where = os.path.join(root, name)
            with open(where, "rb") as f:
                data = f.read().lower()
            found += [(where, n) for n in NEEDLES if n in data]
    return found


def blob_files(path):
    return [os.path.join(root, n) for root, _, names in os.walk(path + ".blobs") for n in names]


@pytest.fixture
def killing_preload(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the preloaded library that kills the erasing process")
    source = tmp_path / "kill_at_blob_removal.c"
    source.write_text(KILL_AT_BLOB_REMOVAL)
    library = tmp_path / "kill_at_blob_removal.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"], check=True)
    return str(library)


def erase_and_die(path, preload, call):
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), preload) if p)
    code = textwrap.dedent(f"""
        import sys, kelno
        memory = kelno.Kelno(sys.argv[1], ns="clinic", telemetry="full")
        {call}
        print("the erasure returned", flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", code, path, PERSON], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == -signal.SIGKILL, (done.returncode, done.stdout, done.stderr)


@pytest.mark.parametrize("call", [
    "memory.forget_subject(sys.argv[2])",
    "memory.cal('FORGET SUBJECT \"' + sys.argv[2] + '\" BECAUSE \"erasure request\"')",
], ids=["forget_subject", "cal"])
def test_an_erasure_killed_after_its_commit_is_finished_by_the_next_open(tmp_path, killing_preload, call):
    folder = tmp_path / "memory"
    folder.mkdir()
    path = str(folder / "m.db")
    memory = kelno.Kelno(path, ns="clinic", telemetry="full")
    letter = memory.put_blob(LETTER)
    memory.add("observation", json.dumps({
        "observer_id": "desk", "observer_type": "human", "subject": PERSON,
        "content": f"scan sent by {PERSON}", "content_refs": [{"uri": letter}]}))
    memory.add_fact(PERSON, "diagnosis", "flu")
    memory.search(PERSON)
    memory.recall(PERSON)
    del memory
    gc.collect()

    erase_and_die(path, killing_preload, call)
    # Killed between the commit and the clean-up: the attachment's file and
    # the telemetry rows still name the person.
    assert len(blob_files(path)) == 1
    assert any(where.endswith(".telemetry.db") or ".telemetry.db-" in where for where, _ in files_naming(folder))

    memory = kelno.Kelno(path, ns="clinic", telemetry="full")
    assert json.loads(memory.subject_report(PERSON))["grains"] == []
    assert json.loads(memory.verify())["integrity"] == "ok"
    with pytest.raises(ValueError, match="blob missing"):
        memory.get_blob(letter)
    del memory
    gc.collect()
    assert blob_files(path) == []
    assert files_naming(folder) == []
