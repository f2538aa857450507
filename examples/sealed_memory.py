"""A sealed memory and a read-only reader: the writer keeps its memory file
encrypted under a passphrase, and a second process opens it read-only while
the writer still holds it."""
import json
import os
import subprocess
import sys
import tempfile

import kelno

PASSPHRASE = os.environ.get("KELNO_EXAMPLE_PASSPHRASE", "correct horse battery staple")


def reader(path):
    """The second process: reads beside the writer, and may not write."""
    memory = kelno.Kelno(path, passphrase=PASSPHRASE, read_only=True)
    head = json.loads(memory.latest("vault", "combination"))
    print("reader: vault combination is", head["fields"]["object"])
    try:
        memory.add_fact("vault", "combination", "0000")
    except ValueError as error:
        print("reader: write refused,", str(error).split(":")[0])
    try:
        kelno.Kelno(path + ".other", passphrase="wrong", read_only=True)
    except ValueError as error:
        print("reader: a memory that does not exist is refused,", str(error).split(":")[0])


def writer():
    folder = tempfile.mkdtemp(prefix="kelno-sealed-")
    path = os.path.join(folder, "secrets.db")
    memory = kelno.Kelno(path, passphrase=PASSPHRASE)
    first = memory.add_fact("vault", "combination", "12-34-56")
    memory.supersede(first, "fact", json.dumps(
        {"subject": "vault", "relation": "combination", "object": "65-43-21"}))
    uri = memory.put_blob(b"the floor plan")
    print("writer: stored two versions and a blob,", uri[:22] + "...")

    # Nothing readable reaches the disk: neither the fact nor the blob.
    raw = open(path, "rb").read()
    print("writer: the clear text is in the file:", b"65-43-21" in raw)
    print("writer: key file beside it, mode", oct(os.stat(path + ".kdf").st_mode & 0o777))
    print("writer: an offline blob read of a sealed memory gives", kelno.read_blob_offline(path, uri))

    # A second writer is refused; a reader in another process is not.
    try:
        kelno.Kelno(path, passphrase=PASSPHRASE)
    except ValueError as error:
        print("writer: a second writer is refused,", str(error).split(":")[0])
    done = subprocess.run([sys.executable, __file__, "--reader", path], capture_output=True, text=True)
    print(done.stdout, end="")
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        sys.exit(done.returncode)
    print("writer: verify says", json.loads(memory.verify()))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--reader":
        reader(sys.argv[2])
    else:
        writer()
