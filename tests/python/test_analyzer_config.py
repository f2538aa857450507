"""Kelno.set_analyzer_config: one built-in analyzer's switch and parameter
overrides, kept in the memory's loop state."""
import gc
import json

import pytest

import kelno


def test_entries_are_stored_replaced_and_survive_reopen(memory_paths):
    path = memory_paths()
    memory = kelno.Kelno(path)
    assert memory.set_analyzer_config("loop.staleness/1") == '{"params":{}}'
    assert memory.set_analyzer_config("loop.staleness/1", enabled=False) == '{"enabled":false,"params":{}}'
    assert memory.set_analyzer_config("loop.staleness/1") == '{"enabled":false,"params":{}}'
    one = memory.set_analyzer_config("loop.tool_failure/1", params_json='{"min_count": 5}')
    assert one == '{"params":{"min_count":5}}'
    # A new object replaces the overrides whole; null leaves them as they are.
    assert memory.set_analyzer_config("loop.tool_failure/1", params_json='{"window_days":7}') == \
        '{"params":{"window_days":7}}'
    assert memory.set_analyzer_config("loop.tool_failure/1", True, " null\n") == \
        '{"enabled":true,"params":{"window_days":7}}'
    # A float parameter keeps an integer exactly as given.
    assert memory.set_analyzer_config("loop.duplicate_sweep/1", params_json='{"jaccard":1}') == \
        '{"params":{"jaccard":1}}'
    del memory
    gc.collect()
    memory = kelno.Kelno(path)
    assert memory.set_analyzer_config("loop.tool_failure/1") == '{"enabled":true,"params":{"window_days":7}}'
    assert memory.set_analyzer_config("loop.staleness/1") == '{"enabled":false,"params":{}}'
    assert memory.set_analyzer_config("loop.tool_failure/1", params_json="{}") == '{"enabled":true,"params":{}}'


def test_refusals_leave_the_stored_entry_unchanged(tmp_path):
    memory = kelno.Kelno(str(tmp_path / "m.db"))
    memory.set_analyzer_config("loop.tool_failure/1", params_json='{"min_count":4}')
    cases = [
        (dict(params_json='{"Min_Count":3}'),
         'LOP-E031 analyzer parameter invalid: unknown parameter "Min_Count"'),
        (dict(params_json='{"min_count":0}'),
         "LOP-E031 analyzer parameter invalid: min_count: 0 out of range [1, 1000]"),
        (dict(params_json='{"min_count":3.0}'),
         "LOP-E031 analyzer parameter invalid: min_count: expected integer, got 3.0"),
        (dict(params_json="[1]"), "invalid type: sequence, expected a map"),
        (dict(params_json="{} {}"), "trailing characters at line 1 column 4"),
        (dict(params_json=""), "EOF while parsing a value at line 1 column 0"),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as e:
            memory.set_analyzer_config("loop.tool_failure/1", enabled=False, **kwargs)
        assert str(e.value) == message
    for analyzer_id in ("Loop.tool_failure/1", " loop.tool_failure/1", "command.lint/1"):
        with pytest.raises(ValueError) as e:
            memory.set_analyzer_config(analyzer_id, enabled=False)
        assert str(e.value) == "LOP-E040 recommendation not found: unknown analyzer " + json.dumps(analyzer_id)
    with pytest.raises(TypeError):
        memory.set_analyzer_config("loop.tool_failure/1", enabled=1)
    with pytest.raises(TypeError):
        memory.set_analyzer_config("loop.tool_failure/1", params_json={})
    assert memory.set_analyzer_config("loop.tool_failure/1") == '{"params":{"min_count":4}}'


def test_needs_the_admin_loop_scope(tmp_path):
    path = str(tmp_path / "m.db")
    owner = kelno.Kelno(path)
    owner.set_analyzer_config("loop.staleness/1", enabled=True)
    owner.cal('GRANT read, write ON "kelno-loop" TO "agent:r"')
    owner.cal('GRANT admin ON "team" TO "agent:r"')
    owner.cal('GRANT admin ON "kelno-loop" TO "agent:a"')
    del owner
    gc.collect()
    reader = kelno.Kelno(path, principal="agent:r")
    with pytest.raises(ValueError) as e:
        reader.set_analyzer_config("loop.staleness/1", enabled=False)
    assert str(e.value) == "LOP-E022 scope denied: admin"
    del reader
    gc.collect()
    admin = kelno.Kelno(path, principal="agent:a")
    assert admin.set_analyzer_config("loop.staleness/1") == '{"enabled":true,"params":{}}'
    del admin
    gc.collect()


def test_a_read_only_handle_cannot_store(tmp_path):
    path = str(tmp_path / "m.db")
    kelno.Kelno(path).set_analyzer_config("loop.staleness/1")
    gc.collect()
    reader = kelno.Kelno(path, read_only=True)
    with pytest.raises(ValueError, match="^LOP-E"):
        reader.set_analyzer_config("loop.staleness/1", enabled=False)
