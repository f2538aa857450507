"""Throwaway PostgreSQL servers for TLS cases: certificates made with the
openssl command, one cluster copied three times and started on loopback
with a certificate for 127.0.0.1 and localhost, with one for another host
name (both signed by one CA), and without TLS. A second CA signs nothing
the servers use."""
import glob
import os
import pwd
import shutil
import subprocess
import tempfile

from conftest import unsanitized_env

# Beside the test server's own port (KELNO_TEST_PG_PORT, 25432 by default),
# so two test runs on one machine, each with its own server, do not meet.
_BASE = int(os.environ.get("KELNO_TEST_PG_PORT", "25432")) + 83
PORTS = {"good": _BASE, "wrong_host": _BASE + 1, "plain": _BASE + 2}


def bindir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
    return found[-1] if found else None


def available():
    return bindir() is not None and shutil.which("openssl") is not None


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, env=unsanitized_env())


def make_ca(root, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=kelno test {name}",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=root)


def make_server_cert(root, name, ca, names):
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={names[0].split(':', 1)[1]}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=root)
    with open(os.path.join(root, f"{name}.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=" + ",".join(names) + "\n")
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key", "-CAcreateserial",
            "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=root)


class TlsServers:
    """`url(kind)` is a postgresql:// URL without a query for one server;
    `file(name)` the path of a certificate the test may name."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kelno-pgtls-")
        self.as_pg = []
        if os.getuid() == 0:
            self.as_pg = ["runuser", "-u", "postgres", "--"]
            os.chown(self.root, pwd.getpwnam("postgres").pw_uid, -1)
        self.started = []
        make_ca(self.root, "ca")
        make_ca(self.root, "other_ca")
        make_server_cert(self.root, "good", "ca", ["IP:127.0.0.1", "DNS:localhost"])
        make_server_cert(self.root, "wrong_host", "ca", ["DNS:db.elsewhere.invalid"])
        for path in glob.glob(os.path.join(self.root, "*")):
            os.chmod(path, 0o600 if path.endswith(".key") else 0o644)
            if self.as_pg:
                os.chown(path, pwd.getpwnam("postgres").pw_uid, -1)
        template = os.path.join(self.root, "template")
        self.pg("initdb", "-D", template, "-U", "postgres", "--auth=trust", "-E", "UTF8", "--locale=C")
        for kind, port in PORTS.items():
            data = os.path.join(self.root, kind)
            self.pg("cp", "-a", template, data, tool=False)
            options = f"-c listen_addresses=127.0.0.1 -p {port} -k {self.root} -c fsync=off"
            if kind != "plain":
                options += (f" -c ssl=on -c ssl_cert_file={self.file(kind)}"
                            f" -c ssl_key_file={os.path.join(self.root, kind + '.key')}")
            self.pg("pg_ctl", "-D", data, "-w", "-l", os.path.join(self.root, kind + ".log"), "-o", options, "start")
            self.started.append(data)

    def pg(self, program, *args, tool=True):
        path = os.path.join(bindir(), program) if tool else program
        subprocess.run(self.as_pg + [path, *args], check=True, capture_output=True, env=unsanitized_env())

    def file(self, name):
        return os.path.join(self.root, name + ".crt")

    def url(self, kind, host="127.0.0.1"):
        return f"postgresql://postgres@{host}:{PORTS[kind]}/postgres"

    def close(self):
        for data in self.started:
            subprocess.run(self.as_pg + [os.path.join(bindir(), "pg_ctl"), "-D", data, "-m", "immediate", "stop"],
                           capture_output=True, env=unsanitized_env())
        shutil.rmtree(self.root, ignore_errors=True)
