"""What the module's texts tell a user to do names what the module takes: a
keyword, a method or a variable, never a command-line flag or a `kelno`
command that no install provides. Read from the sources' string literals,
and from the guides' error tables."""
import os
import re
import subprocess
import sys


ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LITERAL = re.compile(r'(?<![A-Za-z0-9_])(?:u8|L|u|U)?"((?:[^"\\\n]|\\.)*)"')
FLAG = re.compile(r"(?<![A-Za-z0-9_-])--[a-z][a-z0-9-]*")
COMMAND = re.compile(r"`kelno [a-z]")

# Flags that something really takes, and the only files that may name them.
TAKEN = {
    # The words trigger_render() writes after the host's heartbeat program.
    "--db": {"src/trigger/render.cpp", "src/trigger/render.hpp"},
    "--ns": {"src/trigger/render.cpp", "src/trigger/render.hpp"},
    # systemctl's own, in the systemd unit's instructions.
    "--user": {"src/trigger/render.cpp"},
    "--now": {"src/trigger/render.cpp"},
    # What the module passes to the sandbox command that runs a code module.
    "--module": {"src/run/executor/code_executor.cpp"},
    "--allow-fetch": {"src/run/executor/code_executor.cpp"},
    "--allow-blob": {"src/run/executor/code_executor.cpp"},
    "--fuel": {"src/run/executor/code_executor.cpp"},
    "--max-pages": {"src/run/executor/code_executor.cpp"},
    "--max-response-bytes": {"src/run/executor/code_executor.cpp"},
    "--max-blob-bytes": {"src/run/executor/code_executor.cpp"},
}


def source_literals(root):
    """(file, line, text) of every string literal of the C++ sources."""
    for folder, _, names in os.walk(os.path.join(root, "src")):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    for match in LITERAL.finditer(line):
                        yield os.path.relpath(path, root), number, match.group(1)


def untaken_names(root):
    """Each flag or `kelno` command a literal names that nothing takes."""
    found = []
    for where, number, text in source_literals(root):
        for flag in FLAG.findall(text):
            if where not in TAKEN.get(flag, ()):
                found.append(f"{where}:{number}: {flag}")
        if COMMAND.search(text):
            found.append(f"{where}:{number}: {text[COMMAND.search(text).start():][:40]}")
    return found


def test_no_source_text_names_a_flag_or_command_the_module_does_not_take():
    assert untaken_names(ROOT) == []


def test_the_scan_sees_flags_in_the_literals_it_reads(tmp_path):
    # A check that reads nothing passes everything: the scan is shown a
    # refusal of each kind it must catch, and a use it must let through.
    (tmp_path / "src" / "run").mkdir(parents=True)
    (tmp_path / "src" / "run" / "refusal.cpp").write_text(
        'auto a = "this host has not allowed that. Pass --allow-confirmation-asks";\n'
        'auto b = std::string("run `kelno eval run` first");  // --not-a-literal\n'
        'auto c = "escaped \\" quote then --model: x";\n'
        'args.emplace_back("--module");\n')
    assert untaken_names(str(tmp_path)) == [
        "src/run/refusal.cpp:1: --allow-confirmation-asks",
        "src/run/refusal.cpp:2: `kelno eval run` first",
        "src/run/refusal.cpp:3: --model",
        "src/run/refusal.cpp:4: --module",
    ]


def error_table_rows():
    """(page, line, row) of every row of a guide's error table."""
    docs = os.path.join(ROOT, "docs")
    for name in sorted(os.listdir(docs)):
        if not name.endswith(".md"):
            continue
        with open(os.path.join(docs, name), encoding="utf-8") as f:
            lines = f.read().splitlines()
        in_errors = False
        for number, line in enumerate(lines, 1):
            if line.startswith("#"):
                in_errors = line.lstrip("#").strip().lower().startswith("errors")
            elif in_errors and line.startswith("|"):
                yield name, number, line


def test_no_error_table_tells_a_user_to_pass_a_flag():
    rows = list(error_table_rows())
    assert len(rows) > 50  # the tables are read at all
    named = [f"{page}:{number}: {flag}" for page, number, row in rows for flag in FLAG.findall(row)]
    commands = [f"{page}:{number}" for page, number, row in rows if COMMAND.search(row)]
    assert named == [] and commands == []


def test_a_plan_with_confirmation_asks_is_refused_whatever_the_host_sets(tmp_path):
    # The refusal once told the host to pass a flag or set a variable;
    # neither exists: run_start takes no such keyword, and the module
    # reads no variable for it.
    program = (
        "import json, kelno\n"
        f"memory = kelno.Kelno({str(tmp_path / 'agent.db')!r})\n"
        "memory.add('tool', json.dumps({'tool_name': 'ask', 'kind': 'definition', 'executor_kind': 'client',\n"
        "                               'ask_kind': 'confirmation'}))\n"
        "plan = memory.add('workflow', json.dumps({'nodes': ['ask']}))\n"
        "try:\n"
        "    memory.run_start(plan, 'r1', tool_cmd='echo {}', allow_confirmation_asks=True)\n"
        "except TypeError as e:\n"
        "    print('TypeError:', e)\n"
        "try:\n"
        "    memory.run_start(plan, 'r1', tool_cmd='echo {}')\n"
        "except ValueError as e:\n"
        "    print(e)\n")
    env = dict(os.environ, KELNO_RUN_ALLOW_CONFIRMATION_ASKS="1")
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    keyword, refusal = done.stdout.splitlines()
    assert keyword == "TypeError: run_start() got an unexpected keyword argument 'allow_confirmation_asks'"
    assert refusal.startswith("RUN-E018: code execution refused")
    assert refusal.endswith("no keyword or variable of this module allows it: bind the node to a tool without "
                            "confirmation asks")
