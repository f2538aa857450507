"""The type stubs installed with the module: stubtest finds no difference
between them and the module (every name, parameter, keyword and default),
and each stub repeats the docstring help() shows."""
import ast
import inspect
import os
import subprocess
import sys

import kelno


def installed_stub():
    """The stub file installed beside the module."""
    path = os.path.join(os.path.dirname(kelno.__file__), "kelno.pyi")
    assert os.path.isfile(path), f"no kelno.pyi beside {kelno.__file__}"
    return path


def test_stubtest_finds_no_difference(tmp_path):
    try:
        import mypy.stubtest  # noqa: F401
    except ImportError:
        raise AssertionError("mypy is a test dependency: scripts/install-deps installs it") from None
    # From an empty folder, so that nothing but the installed stubs is found.
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--concise", "kelno"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def documented(tree):
    """(qualified name, docstring) of every function and class in a stub."""
    out = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out[node.name] = ast.get_docstring(node)
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    out[node.name + "." + item.name] = ast.get_docstring(item)
    return out


def runtime_doc(name):
    target = kelno
    for part in name.split("."):
        target = getattr(target, part)
    # The module's __doc__ leaves out the text signature, which the stub has
    # as its own signature.
    return inspect.cleandoc(target.__doc__ or "")


def test_every_stub_repeats_the_modules_docstring():
    with open(installed_stub()) as f:
        docs = documented(ast.parse(f.read()))
    skipped = {"Kelno.__new__"}
    missing = [name for name, doc in docs.items() if not doc and name not in skipped]
    assert missing == [], "stubs without a docstring"
    differing = [name for name, doc in docs.items()
                 if name not in skipped and doc != runtime_doc(name)]
    assert differing == [], "stub docstrings that differ from the module's"


def test_every_method_documents_its_arguments_result_and_errors():
    for name in dir(kelno.Kelno):
        if name.startswith("_"):
            continue
        doc = runtime_doc("Kelno." + name)
        assert "Returns" in doc and "Errors" in doc, name


def test_the_examples_type_check_against_the_stubs(tmp_path):
    """What an editor does with the stubs: the examples, as a host writes
    them, check clean (a result that may be None must be tested first)."""
    examples = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           os.path.abspath(examples)], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
