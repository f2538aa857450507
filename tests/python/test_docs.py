"""The README and the guides: every Python snippet of a page runs, in page
order, as one program against the installed module, and every page the
README links to exists."""
import os
import re
import subprocess
import sys

import pytest

from conftest import pg_server_url

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGES = ["README.md"] + sorted(os.path.join("docs", name) for name in os.listdir(os.path.join(ROOT, "docs"))
                               if name.endswith(".md"))
SNIPPET = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def snippets(page):
    with open(os.path.join(ROOT, page)) as f:
        return SNIPPET.findall(f.read())


@pytest.mark.parametrize("page", [p for p in PAGES if snippets(p)])
def test_the_snippets_of_a_page_run(page, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    # The PostgreSQL guide runs against the test server when there is one.
    env.pop("KELNO_PG_URL", None)
    if pg_server_url():
        env["KELNO_PG_URL"] = pg_server_url()
    program = tmp_path / "snippets.py"
    program.write_text("\n".join(snippets(page)))
    done = subprocess.run([sys.executable, str(program)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, f"{page}:\n{done.stdout}\n{done.stderr}"


def test_every_guide_has_a_snippet_except_the_pages_for_developers():
    # The architecture and the testing page are for people who change Kelno:
    # their commands are shell commands, not a host's Python.
    without = [p for p in PAGES if not snippets(p)]
    assert without == [os.path.join("docs", "architecture.md"), os.path.join("docs", "testing.md")]


def test_the_readme_links_lead_to_pages_that_exist():
    with open(os.path.join(ROOT, "README.md")) as f:
        links = re.findall(r"\]\(([^)#]+)\)", f.read())
    local = [link for link in links if "://" not in link]
    assert local, "the README links to its guides"
    assert [link for link in local if not os.path.exists(os.path.join(ROOT, link))] == []
    guides = {p for p in PAGES if p.startswith("docs")}
    assert guides <= {os.path.normpath(link) for link in local}, "a guide the README does not link to"
