"""The README and the guides: every Python snippet of a page runs, in page
order, as one program against the installed module; every `print` states,
in its comment, the output it gives; and every page the README links to
exists."""
import ast
import io
import json
import os
import re
import subprocess
import sys
import tokenize

import pytest

from conftest import pg_server_url

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAGES = ["README.md"] + sorted(os.path.join("docs", name) for name in os.listdir(os.path.join(ROOT, "docs"))
                               if name.endswith(".md"))
SNIPPET = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)

# Runs a page's program with a `print` that records, for each call, the
# program line it was called from and the text it would have written.
RUNNER = r'''
import json, sys
source_path, record_path = sys.argv[1], sys.argv[2]
records = []
real_print = print

def recording_print(*values, sep=" ", end="\n", file=None, flush=False):
    if file is None:
        frame = sys._getframe(1)
        while frame is not None and frame.f_code.co_filename != "<page>":
            frame = frame.f_back
        if frame is not None:
            records.append([frame.f_lineno, sep.join(str(v) for v in values)])
    real_print(*values, sep=sep, end=end, file=file, flush=flush)

with open(source_path) as f:
    code = compile(f.read(), "<page>", "exec")
try:
    exec(code, {"__name__": "__main__", "print": recording_print})
finally:
    with open(record_path, "w") as f:
        json.dump(records, f)
'''


def snippets(page):
    with open(os.path.join(ROOT, page)) as f:
        return SNIPPET.findall(f.read())


def page_program(page):
    """The page's snippets as one program, and for each program line the
    page line it comes from."""
    with open(os.path.join(ROOT, page)) as f:
        text = f.read()
    lines, origin = [], []
    for match in SNIPPET.finditer(text):
        first = text.count("\n", 0, match.start(1)) + 1
        body = match.group(1).splitlines()
        lines += body
        origin += range(first, first + len(body))
    return "\n".join(lines) + "\n", origin


def stated_outputs(program):
    """Each print call's line span and the output its comment states (None
    when it states none). The comment is the one on the call's last line."""
    comments = {}
    for token in tokenize.generate_tokens(io.StringIO(program).readline):
        if token.type == tokenize.COMMENT:
            comments[token.start[0]] = token.string[1:].strip()
    calls = [node for node in ast.walk(ast.parse(program))
             if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "print"]
    return [((call.lineno, call.end_lineno), comments.get(call.end_lineno)) for call in calls]


def shown(outputs):
    """What a comment states for these outputs: each on one line (a line
    break written as \\n), several runs of one print joined by " | "."""
    return " | ".join(output.replace("\n", "\\n") for output in outputs)


def holds(stated, outputs):
    """Whether the stated output matches; "..." in it stands for any text."""
    pattern = ".*?".join(re.escape(part) for part in stated.split("..."))
    return re.fullmatch(pattern, shown(outputs), re.S) is not None


def run_page(page, tmp_path):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    # The PostgreSQL guide runs against the test server when there is one.
    env.pop("KELNO_PG_URL", None)
    if pg_server_url():
        env["KELNO_PG_URL"] = pg_server_url()
    program, origin = page_program(page)
    source, runner, record = tmp_path / "page.py", tmp_path / "runner.py", tmp_path / "prints.json"
    source.write_text(program)
    runner.write_text(RUNNER)
    done = subprocess.run([sys.executable, str(runner), str(source), str(record)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    with open(record) as f:
        printed = json.load(f)
    return program, origin, done, printed


@pytest.mark.parametrize("page", [p for p in PAGES if snippets(p)])
def test_the_snippets_of_a_page_run_and_print_what_they_state(page, tmp_path):
    program, origin, done, printed = run_page(page, tmp_path)
    assert done.returncode == 0, f"{page}:\n{done.stdout}\n{done.stderr}"
    drift = []
    for (first, last), stated in stated_outputs(program):
        outputs = [text for line, text in printed if first <= line <= last]
        where = f"{page}:{origin[first - 1]}"
        if stated is None:
            drift.append(f"{where}: the print states no output; it printed {shown(outputs)!r}")
        elif not outputs:
            # Without a server the PostgreSQL guide runs only its fallback.
            if not (page == os.path.join("docs", "postgres.md") and not pg_server_url()):
                drift.append(f"{where}: the print never ran")
        elif not holds(stated, outputs):
            drift.append(f"{where}: states {stated!r}, printed {shown(outputs)!r}")
    assert drift == []


def test_a_stated_output_is_compared_whole():
    # The comparison the guides lean on: "..." stands for any text, the
    # rest must match exactly, and a loop's outputs are all stated.
    assert holds("Porto", ["Porto"])
    assert not holds("Porto", ["Porto Alegre"])
    assert holds("0.5... Porto", ["0.532 Porto"])
    assert holds("a | b", ["a", "b"])
    assert not holds("a", ["a", "b"])
    assert holds("x\\ny", ["x\ny"])
    program = "print(1,\n      2)  # 1 2\nprint(3)\n"
    assert stated_outputs(program) == [((1, 2), "1 2"), ((3, 3), None)]


def test_the_guides_type_check_against_the_stubs(tmp_path):
    # A page's program is held to what the examples are: a result that may
    # be None is tested before it is read.
    for page in PAGES:
        if snippets(page):
            (tmp_path / (page.replace(os.sep, "_").replace(".md", "").replace("-", "_") + ".py")).write_text(
                page_program(page)[0])
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           str(tmp_path)], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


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
