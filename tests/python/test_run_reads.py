"""run_grains, run_trace and runs_touching over a run's journal grains."""
import json

import pytest

import kelno


@pytest.fixture
def mem(memory_path):
    return kelno.Kelno(memory_path)


def add(mem, subject, run_id=None, **extra):
    fields = dict(subject=subject, relation="step", object=subject, **extra)
    if run_id is not None:
        fields["run_id"] = run_id
    return mem.add("fact", json.dumps(fields))


def test_paging_a_long_run_without_overlap(mem):
    items = [{"grain_type": "fact", "fields": {"subject": f"s{i}", "relation": "r", "object": "o", "run_id": "run-1"}}
             for i in range(2500)]
    mem.add_batch(json.dumps(items))
    mem.add_fact("other", "r", "o")
    sizes, seqs, after = [], [], 0
    while True:
        page = json.loads(mem.run_grains("run-1", after_seq=after, limit=1024))
        assert list(page) == ["entries", "next_after_seq", "run_id"]
        sizes.append(len(page["entries"]))
        seqs += [e["seq"] for e in page["entries"]]
        if page["next_after_seq"] is None:
            break
        after = page["next_after_seq"]
    assert sizes == [1024, 1024, 452]
    assert seqs == sorted(set(seqs))
    one = json.loads(mem.run_grains("run-1", limit=0))
    assert len(one["entries"]) == 1 and one["next_after_seq"] == one["entries"][0]["seq"]
    assert list(one["entries"][0]) == ["grain", "seq"]
    assert json.loads(mem.run_grains("run-1", after_seq=seqs[-1]))["entries"] == []


def test_trace_and_what_it_produced(mem):
    first = add(mem, "a", "run-2")
    second = add(mem, "b", "run-2")
    derived = add(mem, "c", derived_from=first)
    add(mem, "d", derived_from=derived)  # two steps away: not part of the yield
    add(mem, "e", "run-2", derived_from=second)  # part of the run itself
    trace = json.loads(mem.run_trace("run-2"))
    assert list(trace) == ["produced", "run_id", "trace"]
    assert [g["fields"]["subject"] for g in trace["trace"]] == ["e", "b", "a"]
    assert [g["hash"] for g in trace["produced"]] == [derived]
    assert json.loads(mem.run_trace("run-2", include_yield=False))["produced"] == []
    assert json.loads(mem.run_trace("run-2", limit=0))["trace"] == []
    unknown = json.loads(mem.run_trace("never"))
    assert (unknown["run_id"], unknown["trace"], unknown["produced"]) == ("never", [], [])


def test_runs_touching_walks_provenance_both_ways(mem):
    root = add(mem, "a", "run-a")
    child = add(mem, "b", "run-b", derived_from=root)
    add(mem, "c", "run-c", derived_from=child)
    add(mem, "x", "run-x", derived_from=child, namespace="elsewhere")
    touched = json.loads(mem.runs_touching(child.upper()))
    assert touched == {"hash": child, "runs": ["run-b", "run-a", "run-c"]}
    assert json.loads(mem.runs_touching(child, depth=0))["runs"] == ["run-b"]
    assert json.loads(mem.runs_touching("0" * 64))["runs"] == []
    with pytest.raises(ValueError) as caught:
        mem.runs_touching("ab" * 31)
    assert str(caught.value).startswith("FMT-E001: ")


@pytest.mark.parametrize("call, name", [
    (lambda m: m.run_trace("r", ns="org.*"), "run_trace"),
    (lambda m: m.run_grains("r", ns="org.*"), "run_grains"),
    (lambda m: m.runs_touching("0" * 64, ns="org.*"), "runs_touching"),
])
def test_a_namespace_pattern_is_refused_naming_the_read(mem, call, name):
    with pytest.raises(ValueError) as caught:
        call(mem)
    assert str(caught.value).startswith(f"VAL-E001: validation error: {name} takes an exact namespace, not a pattern")
