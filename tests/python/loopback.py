"""Listening sockets on 127.0.0.1 for the tests' and benchmarks' stand-in
servers, on a port picked at random below the kernel's ephemeral range
(32768 and up), where no client socket of another program can already hold
it. The ports of the test runs' PostgreSQL servers are never picked: a
stand-in that took one before its server started would keep that server
from starting. A port another listener holds is passed over for another, a
bounded number of times."""
import errno
import http.server
import os
import random
import socket

PORT_LOW = 20000
PORT_HIGH = 32000
ATTEMPTS = 200


def is_pg_test_port(port):
    """The PostgreSQL servers of test runs: 25432 by default and 25501-25509
    for runs side by side, each with the TLS cases' three servers 83 ports
    above it; and wherever KELNO_TEST_PG_PORT puts this run's, with its TLS
    servers."""
    if 25400 <= port < 25600:
        return True
    own = os.environ.get("KELNO_TEST_PG_PORT")
    return bool(own) and int(own) <= port <= int(own) + 85


def pick_port():
    """A random candidate in the range, never a PostgreSQL test port."""
    while True:
        port = random.randint(PORT_LOW, PORT_HIGH)
        if not is_pg_test_port(port):
            return port


def bind_loopback(make, attempts=ATTEMPTS, pick=pick_port):
    """`make(port)` binds and listens on ("127.0.0.1", port) and returns what
    it made; a port in use (EADDRINUSE, at bind or at listen) is tried again
    with another. Returns what `make` returned."""
    last = None
    for _ in range(attempts):
        try:
            return make(pick())
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
            last = e
    raise RuntimeError(f"no free loopback port in {PORT_LOW}-{PORT_HIGH} after {attempts} attempts: {last}")


def http_server(handler, server_class=http.server.ThreadingHTTPServer, **kwargs):
    """A bound, listening HTTP server on 127.0.0.1 answering with `handler`;
    the caller serves it (`serve_forever` on a thread)."""
    return bind_loopback(lambda port: server_class(("127.0.0.1", port), handler), **kwargs)


def listening_socket(backlog=16, **kwargs):
    """A plain listening TCP socket on 127.0.0.1."""
    def make(port):
        s = socket.socket()
        try:
            # A port whose earlier connections linger in TIME_WAIT can be listened on again.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.listen(backlog)
        except OSError:
            s.close()
            raise
        return s
    return bind_loopback(make, **kwargs)
