"""Kelno quickstart: open a memory file, sealed with a passphrase, and open
it again; a second handle on an open memory is refused."""
import gc
import os
import tempfile

import kelno

print(f"kelno {kelno.__version__}")

folder = tempfile.mkdtemp(prefix="kelno-quickstart-")
path = os.path.join(folder, "agent.db")

memory = kelno.Kelno(path, passphrase="correct horse battery staple")
print(f"opened {path}")

try:
    kelno.Kelno(path, passphrase="correct horse battery staple")
except ValueError as refusal:
    print(f"second handle refused: {str(refusal)[:60]}...")

del memory
gc.collect()
memory = kelno.Kelno(path, passphrase="correct horse battery staple")
print("reopened after the first handle was released")
print("files:", sorted(os.listdir(folder)))
