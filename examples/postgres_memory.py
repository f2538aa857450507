"""A PostgreSQL memory: one schema holds the memory, and several processes
write it at once. Give the server as a URL without a schema, in the first
argument or in KELNO_PG_URL, e.g.

    python3 examples/postgres_memory.py postgresql://me@127.0.0.1:5432/postgres

Without one the example says so and exits cleanly."""
import json
import os
import subprocess
import sys
import uuid

import kelno

WRITER = """
import sys, kelno
memory = kelno.Kelno(sys.argv[1], ns="fleet")
for i in range(20):
    memory.add_fact(f"{sys.argv[2]}-{i}", "status", "ok")
"""


def main():
    server = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("KELNO_PG_URL")
    if not server:
        print("skipped: no PostgreSQL server given (pass a URL or set KELNO_PG_URL)")
        return
    schema = "example_" + uuid.uuid4().hex[:12]
    url = server + ("&" if "?" in server else "?") + "schema=" + schema
    memory = kelno.Kelno(url, ns="fleet")
    try:
        memory.add_fact("fleet", "owner", "ops team")
        print("opened schema", schema)

        # Three processes write the same memory at the same time.
        writers = [subprocess.Popen([sys.executable, "-c", WRITER, url, name]) for name in ("a", "b", "c")]
        for writer in writers:
            if writer.wait(timeout=120) != 0:
                sys.exit("a writer failed")
        rows = json.loads(memory.cal('RECALL facts WHERE relation = "status" LIMIT 100'))["grains"]
        print("writers stored", len(rows), "facts")

        hits = json.loads(memory.search("ops team"))
        print("search:", hits[0]["fields"]["object"])
        print("stats:", json.loads(memory.stats()).get("grains"))
    finally:
        del memory
        kelno.drop_postgres_schema(server, schema)
        print("dropped schema", schema)


if __name__ == "__main__":
    main()
