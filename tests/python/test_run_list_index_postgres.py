"""A PostgreSQL memory made before the index of its runs' links lists its
runs all the same, from a reader and from a role that may not extend the
schema, and gets the index, filled from the links it holds, at its next
writing open that may."""
import json
import uuid

import kelno
from conftest import psql, with_query


def gated_plan(mem):
    mem.add("tool", json.dumps({"tool_name": "gate", "kind": "definition", "executor_kind": "client"}))
    return mem.add("workflow", json.dumps({"nodes": ["gate"], "edges": []}))


def index_rows(schema):
    return psql('SELECT count(*) FROM "%s".run_link_idx' % schema)


def test_a_schema_made_before_the_run_link_index_lists_its_runs_and_gets_it(server):
    schema = "t_" + uuid.uuid4().hex[:16]
    url = with_query(server, "schema=" + schema)
    try:
        mem = kelno.Kelno(url, ns="team", actor="agent:me")
        wf = gated_plan(mem)
        for run in ("r1", "r2", "r3"):
            mem.run_start(wf, run)
        assert index_rows(schema) == "3"
        listed = json.loads(mem.run_list())
        assert sorted(listed) == ["r1", "r2", "r3"]
        del mem
        # As a schema an older version made and stamped has it.
        psql('DROP TABLE "%s".run_link_idx' % schema)
        psql("UPDATE \"%s\".meta SET v = '3' WHERE k = 'link_index'" % schema)

        reader = kelno.Kelno(url, ns="team", actor="agent:me", read_only=True)
        assert json.loads(reader.run_list()) == listed
        del reader
        # A role that may not create the table writes runs without rows and
        # lists them from the namespace.
        limited = kelno.Kelno(with_query(url, "provision=never"), ns="team", actor="agent:me")
        limited.run_start(wf, "r4")
        assert json.loads(limited.run_list()) == ["r4"] + listed
        del limited
        assert psql("SELECT count(*) FROM pg_tables WHERE schemaname = '%s' AND tablename = 'run_link_idx'"
                    % schema) == "0"

        mem = kelno.Kelno(url, ns="team", actor="agent:me")
        assert index_rows(schema) == "4"
        assert psql("SELECT v FROM \"%s\".meta WHERE k = 'link_index'" % schema) == "4"
        assert json.loads(mem.run_list()) == ["r4"] + listed
        assert json.loads(mem.run_list(limit=2)) == (["r4"] + listed)[:2]
        assert json.loads(mem.run_verify("r4"))["verified"] is True
    finally:
        kelno.drop_postgres_schema(server, schema)
