# Shared by the scripts: finds Python 3.10 and prepares the virtual environment.
# Honours PYTHON=/path/to/python3.10 for machines where it lives elsewhere.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"

is_python310() {
  [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' >/dev/null 2>&1
}

find_python() {
  if [ -n "${PYTHON:-}" ]; then
    is_python310 "$PYTHON" || { echo "PYTHON=$PYTHON is not a working Python 3.10" >&2; return 1; }
    echo "$PYTHON"; return 0
  fi
  local candidates=(python3.10)
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/3.10*/bin/python3.10)
  fi
  candidates+=("$HOME"/.pyenv/versions/3.10*/bin/python3.10 /usr/local/bin/python3.10 /usr/bin/python3.10)
  local c
  for c in "${candidates[@]}"; do
    if is_python310 "$c"; then command -v "$c" || echo "$c"; return 0; fi
  done
  # A pyenv shim answers only when the version is selected.
  if command -v pyenv >/dev/null 2>&1; then
    local v
    v=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.10(\.|$)' | tail -n 1)
    if [ -n "$v" ] && is_python310 "$(PYENV_VERSION=$v pyenv which python3.10 2>/dev/null)"; then
      PYENV_VERSION=$v pyenv which python3.10; return 0
    fi
  fi
  echo "Python 3.10 not found: install it or set PYTHON=/path/to/python3.10" >&2
  return 1
}

# Creates .venv (if needed) with the given extras installed, then builds and
# installs the module into it.
prepare_venv() {
  local extras=$1
  if ! is_python310 "$venv/bin/python"; then
    local py
    py=$(find_python) || exit 1
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
  fi
  "$venv/bin/python" -m pip install -q "$root[$extras]"
}
