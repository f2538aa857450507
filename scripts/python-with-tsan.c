/* The interpreter of the module suite under ThreadSanitizer (scripts/sanitize
 * tsan-py): Python's own main, linked so that the TSan runtime comes first
 * among the libraries the program needs. The runtime is then loaded into
 * this interpreter alone, with no LD_PRELOAD for the programs it starts to
 * inherit: GCC 12's runtime, preloaded into /bin/sh or bash, ends them with
 * SIGSEGV at their start. */
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
