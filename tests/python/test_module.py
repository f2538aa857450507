"""The module's frame: what importing kelno gives a host."""
import pathlib
import subprocess
import sys

import kelno

MODULE_FILE = pathlib.Path(kelno.__file__)


def test_version():
    assert kelno.__version__ == "1.12.1"


def test_pack_error_is_a_value_error_with_its_documentation():
    assert issubclass(kelno.PackError, ValueError)
    assert kelno.PackError.__bases__ == (ValueError,)
    assert kelno.PackError.__module__ == "kelno"
    assert kelno.PackError.__name__ == "PackError"
    # help(kelno.PackError) says what each code a host may switch on means.
    doc = kelno.PackError.__doc__
    assert "ValueError" in doc
    for code in ("PCK-E001", "PCK-E002", "PCK-E003", "PCK-E004", "PCK-E005", "AUT-", "STO-"):
        assert code in doc, code


def test_pack_error_class_is_shared_by_every_import():
    # A second module object (as a fresh import makes) gets the same class.
    import importlib.util

    spec = importlib.util.spec_from_file_location("kelno", MODULE_FILE)
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again.PackError is kelno.PackError
    assert again.Kelno is kelno.Kelno


def test_kelno_class_is_registered():
    assert isinstance(kelno.Kelno, type)
    assert kelno.Kelno.__module__ == "kelno"
    assert kelno.Kelno.__qualname__ == "Kelno"


def test_module_file_is_stable_abi():
    assert MODULE_FILE.name == "kelno.abi3.so"


def _dynamic_symbols(*flags):
    out = subprocess.run(["nm", "-D", *flags, str(MODULE_FILE)], check=True, capture_output=True, text=True)
    return [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]


def test_only_pyinit_is_exported():
    assert _dynamic_symbols("--defined-only") == ["PyInit_kelno"]


def test_cpp_runtime_is_inside_the_module_and_no_allocator_is_interposed():
    # libstdc++ is linked in and hidden; the module neither links an
    # allocator library nor defines malloc/free or the global operator new,
    # so the host's allocator serves every allocation.
    needed = subprocess.run(["readelf", "-d", str(MODULE_FILE)], check=True, capture_output=True, text=True).stdout
    assert "libstdc++" not in needed
    assert "mimalloc" not in needed
    defined = set(_dynamic_symbols("--defined-only"))
    for symbol in ("malloc", "free", "_Znwm", "_ZdlPv"):
        assert symbol not in defined


def test_import_starts_no_thread():
    # This interpreter, not whichever python3 comes first on PATH; the
    # process's own threads, native ones included, not only Python's.
    code = "import os, threading, kelno; print(threading.active_count(), len(os.listdir('/proc/self/task')))"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.split() == ["1", "1"]
