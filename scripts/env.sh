# Sourced by the build and test scripts: one ccache setup for every build,
# so a fresh clone in another folder reuses the cache of an earlier build.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_COMPILERCHECK=content
# The precompiled headers: ccache takes them only when told that their macros
# and time stamps need not be hashed (the header's content still is).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
jobs=${KELNO_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The module's own build (pip, through scikit-build-core) keeps the same cap.
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
