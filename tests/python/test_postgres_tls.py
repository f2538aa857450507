"""TLS of a PostgreSQL memory against throwaway servers: no URL connects
with less than the database's own client would demand of it. The servers:
one with a certificate for 127.0.0.1 signed by `ca`, one whose certificate
(from the same CA) names another host, and one without TLS; `other_ca`
signed none of them."""
import uuid

import pytest

import kelno
from pg_tls_servers import TlsServers, available

VAL = "VAL-E001: validation error: "
NO_TLS = "server does not support TLS"


@pytest.fixture(scope="module")
def servers():
    if not available():
        pytest.skip("no PostgreSQL server binaries or openssl command installed")
    started = TlsServers()
    yield started
    started.close()


def opened(url):
    """"opened", or the text of the refusal."""
    try:
        mem = kelno.Kelno(url + "&schema=t_" + uuid.uuid4().hex[:12])
    except ValueError as e:
        return str(e)
    mem.add_fact("ana", "knows", "ben")
    return "opened"


def test_no_url_connects_with_less_than_the_client_would_demand(servers):
    ca, other = servers.file("ca"), servers.file("other_ca")
    missing = servers.file("no_such_ca")
    cases = [
        # A root file under require verifies the chain, as verify-ca does:
        # a server signed by another CA is refused, a host name is not
        # checked.
        ("good", "sslmode=require", "opened"),
        ("good", f"sslmode=require&sslrootcert={ca}", "opened"),
        ("good", f"sslmode=require&sslrootcert={other}", "STO-E001: storage error: "),
        ("wrong_host", f"sslmode=require&sslrootcert={ca}", "opened"),
        ("good", f"sslmode=require&sslrootcert={missing}", VAL + f"sslrootcert {missing}: No such file"),
        # A parameter name is read as the client decodes it.
        ("good", f"sslmode=require&sslroo%74cert={other}", "STO-E001: storage error: "),
        ("plain", "ssl%6Dode=require", NO_TLS),
        ("plain", "%73slmode=verify-full&sslrootcert=" + ca, NO_TLS),
        # So is a value: a root file's path written with escapes.
        ("good", "sslmode=verify-full&sslrootcert=" + str(ca).replace("/", "%2F"), "opened"),
        ("plain", "sslmode=%76erify-full&sslrootcert=" + ca, NO_TLS),
        # The client's older spellings of require; a later sslmode still
        # decides, but they never lower a level.
        ("plain", "requiressl=1", NO_TLS),
        ("plain", "requiressl=%31", NO_TLS),
        ("plain", "sslmode=disable&requiressl=1", NO_TLS),
        ("plain", "ssl=true", NO_TLS),
        ("plain", "requiressl=1&sslmode=prefer", "opened"),
        ("plain", "sslmode=require&requiressl=0", NO_TLS),
        ("plain", "requiressl=0", "opened"),
        # The verify levels.
        ("good", f"sslmode=verify-full&sslrootcert={ca}", "opened"),
        ("wrong_host", f"sslmode=verify-full&sslrootcert={ca}", "STO-E001: storage error: "),
        ("wrong_host", f"sslmode=verify-ca&sslrootcert={ca}", "opened"),
        ("good", f"sslmode=verify-ca&sslrootcert={other}", "STO-E001: storage error: "),
        # The operating system's trust store does not hold the test's CA.
        ("good", "sslmode=verify-full&sslrootcert=system", "STO-E001: storage error: "),
        ("plain", "sslmode=prefer", "opened"),
    ]
    wrong = []
    for kind, query, expected in cases:
        text = opened(servers.url(kind) + "?" + query)
        if expected == "opened" or expected.startswith(VAL):
            ok = text.startswith(expected)
        else:
            ok = text.startswith("STO-E001: storage error: ") and expected in text
        if not ok:
            wrong.append((kind, query, text))
    assert wrong == []


def test_root_settings_that_would_verify_less_than_they_seem_are_refused():
    nowhere = "postgresql://u@nowhere.invalid:1/db?schema=m&"
    cases = [
        ("sslmode=verify-full",
         "sslmode=verify-full needs sslrootcert: the file of the certificate authority that signs the server's "
         "certificate, or sslrootcert=system for the operating system's trusted roots"),
        ("sslmode=verify-ca",
         "sslmode=verify-ca needs sslrootcert: the file of the certificate authority that signs the server's "
         "certificate"),
        ("sslmode=verify-ca&sslrootcert=system",
         "sslrootcert=system trusts every public certificate authority, so it needs sslmode=verify-full \u2014 under "
         "sslmode=verify-ca a certificate any of them issued for any host name would pass"),
        ("sslmode=require&sslrootcert=system",
         "sslrootcert=system trusts every public certificate authority, so it needs sslmode=verify-full \u2014 under "
         "sslmode=require a certificate any of them issued for any host name would pass"),
        ("requiressl=1&sslrootcert=system",
         "sslrootcert=system trusts every public certificate authority, so it needs sslmode=verify-full \u2014 under "
         "sslmode=require a certificate any of them issued for any host name would pass"),
        ("serv%69ce=db&sslmode=verify-full",
         "the DSN names service=db \u2014 the store does not read connection service files, and the TLS settings "
         "of one would be ignored; write the connection settings into the DSN"),
    ]
    wrong = []
    for query, message in cases:
        with pytest.raises(ValueError) as caught:
            kelno.Kelno(nowhere + query)
        if str(caught.value) != VAL + message:
            wrong.append((query, str(caught.value)))
    assert wrong == []
