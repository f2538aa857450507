# Sourced by the scripts that install with pip (install-deps, build-module):
# `python_target PY WHO` says which Python they install into, and refuses
# to write into one whose packages the system's package manager owns (an
# EXTERNALLY-MANAGED interpreter outside a virtual environment) unless
# KELNO_BREAK_SYSTEM_PACKAGES=1 asks for it. It sets `pip_target_flags` to
# what pip needs for that Python (nothing, or --break-system-packages when
# asked).
python_target() {
  local py=$1 who=$2 facts exe prefix kind
  facts=$("$py" - <<'PY'
import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
kind = "venv" if sys.prefix != sys.base_prefix else ("managed" if os.path.exists(marker) else "plain")
print(sys.executable)
print(sys.prefix)
print(kind)
PY
  ) || { echo "$who: cannot run the Python $py (set PYTHON to an interpreter)" >&2; exit 1; }
  { read -r exe; read -r prefix; read -r kind; } <<<"$facts"
  pip_target_flags=()
  case "$kind" in
    venv)
      echo "$who: installing into the virtual environment $prefix ($exe)" >&2 ;;
    plain)
      echo "$who: installing into $prefix ($exe), which is not a virtual environment;" \
        "one keeps the module and its test tools apart: scripts/install-deps --venv .venv," \
        "then . .venv/bin/activate" >&2 ;;
    managed)
      if [ "${KELNO_BREAK_SYSTEM_PACKAGES:-0}" = 1 ]; then
        echo "$who: installing into the system's Python $prefix ($exe) with --break-system-packages," \
          "as KELNO_BREAK_SYSTEM_PACKAGES=1 asks" >&2
        pip_target_flags=(--break-system-packages)
      else
        cat >&2 <<EOF
$who: $exe is the system's Python, whose packages the system's package
manager owns; nothing was installed into it. Use a virtual environment:

    scripts/install-deps --venv .venv && . .venv/bin/activate && scripts/build-module

(or set PYTHON to the interpreter of another environment). To install into
the system's Python all the same, run again with KELNO_BREAK_SYSTEM_PACKAGES=1.
EOF
        exit 1
      fi ;;
  esac
}
