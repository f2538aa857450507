"""Kelno quickstart: import the module and show what it is."""
import kelno

print(f"kelno {kelno.__version__}")
