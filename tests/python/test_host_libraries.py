"""The module as a guest beside the host's other native libraries: NumPy
(and SciPy when installed) imported before or after it, used together in
one process, and the process's malloc still the C library's. Each case runs
in a fresh interpreter, so a crash fails the case instead of the run."""
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import SANITIZED

HAS_SCIPY = importlib.util.find_spec("scipy") is not None

WORK = """
    import json, sys, tempfile, os
    import numpy as np
    {extra}
    import kelno
    with tempfile.TemporaryDirectory() as d:
        mem = kelno.Kelno(os.path.join(d, "memory.db"))
        basis = np.linspace(0.1, 1.0, 8)

        def embed(text):
            counts = np.array([text.count(c) for c in "aeioustr"], dtype=np.float64)
            vector = counts + basis
            return vector / np.linalg.norm(vector)

        mem.set_embedder(embed)
        for word in ("tea", "stars", "ocean", "iris"):
            mem.add_fact("user", "likes:" + word, word + " " + word)
        hits = json.loads(mem.search("stars"))
        assert hits[0]["fields"]["object"] == "stars stars", hits
        {use_extra}
        # Plenty of allocation on both sides after the module is loaded.
        m = np.random.default_rng(1).standard_normal((200, 200))
        assert np.allclose(np.linalg.inv(m) @ m, np.eye(200), atol=1e-6)
        del mem
    print("ok")
"""

SCIPY_IMPORT = "import scipy.linalg, scipy.fft, scipy.stats"
SCIPY_USE = "assert abs(scipy.linalg.det(np.eye(3)) - 1.0) < 1e-12; scipy.fft.fft(np.ones(64)); scipy.stats.norm.cdf(0.5)"


# The BLAS thread pool sized to the machine busy-waits against itself and
# every other process: six children at once took 18 s each instead of 2 on
# a loaded machine, and a child of a busy test run ran out its deadline
# doing linear algebra. Two threads still start the pool beside the
# module's own threads.
BLAS_THREADS = {name: "2" for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")}


def _program(kelno_first, with_scipy):
    body = WORK.format(extra=SCIPY_IMPORT if with_scipy else "", use_extra=SCIPY_USE if with_scipy else "")
    lines = textwrap.dedent(body).splitlines()
    if kelno_first:
        lines.insert(0, "import kelno")
    return "\n".join(lines)


@pytest.mark.parametrize("kelno_first", [True, False], ids=["kelno-then-numpy", "numpy-then-kelno"])
@pytest.mark.parametrize(
    "with_scipy",
    [False, pytest.param(True, marks=pytest.mark.skipif(not HAS_SCIPY, reason="scipy is not installed"))],
    ids=["numpy", "scipy"],
)
def test_numpy_and_the_module_work_together_in_one_process(kelno_first, with_scipy):
    run = subprocess.run([sys.executable, "-c", _program(kelno_first, with_scipy)],
                         capture_output=True, text=True, timeout=120, env={**os.environ, **BLAS_THREADS})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ok"


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's preloaded runtime is the process's malloc by design")
def test_the_process_malloc_is_the_c_librarys_after_import():
    code = textwrap.dedent("""
        import ctypes, ctypes.util
        import kelno
        address = lambda lib, name: ctypes.cast(getattr(lib, name), ctypes.c_void_p).value
        process = ctypes.CDLL(None)
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        for name in ("malloc", "free", "realloc", "calloc"):
            assert address(process, name) == address(libc, name), name
        print("ok")
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "ok"
