"""Stand-in servers take their ports from one helper per language
(tests/python/loopback.py, tests/support/loopback_port.hpp): below the
ephemeral range, never a PostgreSQL test server's. A fixture that binds on
its own, or asks the kernel for a port (port 0, which it hands out from the
ephemeral range), is found here in the sources of the tests and benchmarks."""
import errno
import pathlib
import re
import socket

import pytest

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[2]
HELPERS = {"tests/python/loopback.py", "tests/support/loopback_port.hpp"}
# This file quotes the forms it looks for.
SELF = "tests/python/" + pathlib.Path(__file__).name
SOURCES = {".py", ".cpp", ".hpp", ".h", ".cc", ".in"}

# Each form a listener is made in, or a port left to the kernel.
FORBIDDEN = [
    ("a C++ socket bound outside the helper", re.compile(r"\bbind\s*\(.*sockaddr")),
    ("a C++ address on port 0", re.compile(r"sin_port\s*=\s*(?:0|htons\s*\(\s*0\s*\))\s*;")),
    ("a Python socket bound outside the helper", re.compile(r"\.bind\(\s*\(")),
    ("a Python server made outside the helper",
     re.compile(r"(?:HTTPServer|TCPServer|UDPServer|\bcreate_server|\bstart_server)\s*\(")),
    # A named host anywhere; the empty one only as an argument, `f(("", 0))`.
    ("a Python loopback address on port 0",
     re.compile(r"""\(\s*(?:"(?:127\.0\.0\.1|localhost|0\.0\.0\.0|::1)"|'(?:127\.0\.0\.1|localhost|0\.0\.0\.0|::1)'"""
                r"""|\(\s*""|\(\s*'')\s*,\s*0\s*\)""")),
    ("a URL on port 0", re.compile(r"(?:127\.0\.0\.1|localhost):0\b(?!\.)")),
]


def offences(text):
    return [(what, n) for n, line in enumerate(text.splitlines(), 1) for what, form in FORBIDDEN
            if form.search(line)]


@pytest.mark.parametrize("line", [
    "    addr.sin_port = 0;",
    "addr.sin_port = htons(0);",
    "    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);",
    "if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) port_ = port;",
    'server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)',
    'self.server = http.server.ThreadingHTTPServer(("127.0.0.1", random.randrange(20000, 32000)), Handler)',
    "srv = socketserver.TCPServer(('', 0), Handler)",
    'address = ("127.0.0.1", 0)',
    "sock.bind(('', 0))",
    's.bind(("127.0.0.1", port))',
    "sock = socket.create_server(('localhost', 0))",
    'url = "http://127.0.0.1:0/v1"',
])
def test_each_form_of_a_fixture_of_its_own_is_found(line):
    assert offences(line), line


@pytest.mark.parametrize("line", [
    'assert [(c["destination"], c.get("redirects", 0)) for c in calls] == []',
    "facade_->bind(rights(\"bob\", {}));",
    "wf = std::move(wf).bind(\"fetch\", \"tool:fetch\");",
    "addr.sin_port = htons(static_cast<std::uint16_t>(port));",
    "self.server = loopback.http_server(Handler)",
    'base = "http://127.0.0.1:%d" % port',
    "class Quiet(http.server.ThreadingHTTPServer):",
    'EXPECT_EQ(task_key("", 0), "/0000");',
])
def test_what_is_not_a_listener_passes(line):
    assert offences(line) == []


def test_no_test_or_benchmark_binds_a_port_of_its_own():
    found = []
    for top in ("tests", "bench"):
        for path in sorted((ROOT / top).rglob("*")):
            name = path.relative_to(ROOT).as_posix()
            if path.suffix not in SOURCES or not path.is_file() or name in HELPERS or name == SELF:
                continue
            for what, n in offences(path.read_text(encoding="utf-8", errors="replace")):
                found.append(f"{name}:{n}: {what}")
    assert found == [], "use tests/python/loopback.py or tests/support/loopback_port.hpp:\n" + "\n".join(found)


def test_candidates_stay_below_the_ephemeral_range_and_off_postgres(monkeypatch):
    monkeypatch.setenv("KELNO_TEST_PG_PORT", "21000")
    cases = [(25432, True), (25501, True), (25509, True), (25594, True), (25399, False), (25600, False),
             (21000, True), (21085, True), (20999, False), (21086, False)]
    assert [(p, loopback.is_pg_test_port(p)) for p, _ in cases] == cases
    picks = [loopback.pick_port() for _ in range(5000)]
    assert all(loopback.PORT_LOW <= p <= loopback.PORT_HIGH < 32768 for p in picks)
    assert not any(loopback.is_pg_test_port(p) for p in picks)


def test_a_taken_port_is_passed_over_and_exhaustion_is_an_error():
    held = loopback.listening_socket()
    try:
        taken = held.getsockname()[1]
        picks = iter([taken, taken])
        server = loopback.http_server(None, pick=lambda: next(picks, None) or loopback.pick_port())
        try:
            assert server.server_address[1] not in (0, taken)
        finally:
            server.server_close()
        with pytest.raises(RuntimeError, match=r"no free loopback port in 20000-32000 after 5 attempts"):
            loopback.listening_socket(attempts=5, pick=lambda: taken)
    finally:
        held.close()


def test_a_listener_accepts_and_other_errors_are_not_retried():
    with loopback.listening_socket() as s, socket.create_connection(s.getsockname()):
        conn, _ = s.accept()
        conn.close()

    def refused(port):
        raise OSError(errno.EACCES, "not allowed")
    calls = []
    with pytest.raises(PermissionError):
        loopback.bind_loopback(lambda port: calls.append(port) or refused(port))
    assert len(calls) == 1


def test_the_examples_stand_ins_stay_off_postgres_ports(monkeypatch):
    """The examples cannot import the tests' helper, yet the tests run them
    beside PostgreSQL servers: each stand-in server an example makes picks
    from a range of its own, below the ephemeral range and off those ports."""
    monkeypatch.delenv("KELNO_TEST_PG_PORT", raising=False)
    ranges = {}
    for path in sorted((ROOT / "examples").glob("*.py")):
        text = path.read_text(encoding="utf-8")
        if not re.search(r"(?:HTTPServer|TCPServer)\s*\(", text):
            continue
        found = re.search(r"^PORT_LOW, PORT_HIGH = (\d+), (\d+)$", text, re.M)
        ranges[path.name] = (int(found[1]), int(found[2])) if found else None
    assert "governed_run.py" in ranges
    for name, bounds in ranges.items():
        assert bounds, f"{name} makes a server without a PORT_LOW, PORT_HIGH range"
        low, high = bounds
        assert 1024 < low < high <= 32768, name
        assert not any(loopback.is_pg_test_port(p) for p in range(low, high)), name
