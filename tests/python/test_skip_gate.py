"""A full run (scripts/test) fails when a test is skipped for a reason the
skip gate does not allow, whether the test skipped itself, a mark skipped
it or its module skipped as a whole, in one process and with workers; the
skips a backend or the server's version explain pass."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

ALLOWED_SKIP = '''
    import pytest

    def test_on_the_other_backend():
        pytest.skip("a memory file has one writing process")

    def test_runs():
        pass
'''
SKIPPED_BY_A_MISSING_PACKAGE = '''
    import pytest

    def test_needs_a_package():
        pytest.importorskip("kelno_no_such_package")
'''
SKIPPED_BY_A_MARK = '''
    import pytest

    @pytest.mark.skipif(True, reason="scipy is not installed")
    def test_needs_scipy():
        pass
'''
MODULE_SKIPPED = '''
    import pytest

    pytest.importorskip("kelno_no_such_package")

    def test_never_collected():
        pass
'''


def run(tmp_path, files, strict, workers):
    for name, text in files.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    env.pop("KELNO_TEST_ALLOWED_SKIPS_ONLY", None)
    if strict:
        env["KELNO_TEST_ALLOWED_SKIPS_ONLY"] = "1"
    args = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "skip_gate",
            "--rootdir", str(tmp_path), "-c", os.devnull, str(tmp_path)]
    if workers:
        args += ["-n", str(workers)]
    return subprocess.run(args, capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300)


@pytest.mark.parametrize("workers", [0, 2], ids=["one-process", "workers"])
@pytest.mark.parametrize("case, files, fails_strict", [
    ("allowed", {"test_a.py": ALLOWED_SKIP}, False),
    ("missing-package", {"test_a.py": ALLOWED_SKIP, "test_b.py": SKIPPED_BY_A_MISSING_PACKAGE}, True),
    ("mark", {"test_a.py": SKIPPED_BY_A_MARK}, True),
    ("module", {"test_a.py": ALLOWED_SKIP, "test_b.py": MODULE_SKIPPED}, True),
])
def test_a_full_run_fails_on_a_skip_it_does_not_allow(tmp_path, workers, case, files, fails_strict):
    loose = run(tmp_path, files, strict=False, workers=workers)
    assert loose.returncode == 0, loose.stdout + loose.stderr
    assert "skipped tests, by reason" in loose.stdout, loose.stdout
    strict = run(tmp_path, files, strict=True, workers=workers)
    assert (strict.returncode != 0) == fails_strict, strict.stdout + strict.stderr
    if fails_strict:
        assert "NOT ALLOWED" in strict.stdout and "test_" in strict.stdout.split("does not allow")[-1], strict.stdout
    else:
        assert "1  allowed: a memory file has one writing process" in strict.stdout, strict.stdout
