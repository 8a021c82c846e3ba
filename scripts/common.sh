# Shared by the scripts: finds the supported CPythons, prepares virtual
# environments and builds the module into them, saying what each step does.
#
# The default interpreter is CPython 3.10; PYTHON=/path/to/python overrides it
# (any supported version).

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
supported_versions=(3.10 3.11 3.12 3.13)
default_version=3.10

# A phase heading, with the time since the script started.
say() {
  printf '==> [%3ds] %s\n' "$SECONDS" "$*"
}

# "3.11" when $1 runs and is CPython 3.11, else nothing.
python_version_of() {
  [ -n "$1" ] || return 1
  "$1" -c 'import platform, sys
if platform.python_implementation() == "CPython": print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

is_supported_version() {
  local v
  for v in "${supported_versions[@]}"; do [ "$v" = "$1" ] && return 0; done
  return 1
}

# Prints the path of a CPython of version $1 (like 3.11) found on PATH or
# through pyenv, or fails quietly.
find_python_version() {
  local want=$1 c v
  local candidates=("python$want")
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/"$want".*/bin/"python$want")
  fi
  candidates+=("$HOME"/.pyenv/versions/"$want".*/bin/"python$want" "/usr/local/bin/python$want" "/usr/bin/python$want")
  for c in "${candidates[@]}"; do
    c=$(command -v "$c" 2>/dev/null) || continue
    if [ "$(python_version_of "$c")" = "$want" ]; then echo "$c"; return 0; fi
  done
  # A pyenv shim answers only when its version is selected.
  if command -v pyenv >/dev/null 2>&1; then
    v=$(pyenv versions --bare 2>/dev/null | grep -E "^${want//./\\.}(\\.[0-9]+)?\$" | tail -n 1)
    if [ -n "$v" ]; then
      c=$(PYENV_VERSION=$v pyenv which "python$want" 2>/dev/null)
      if [ "$(python_version_of "$c")" = "$want" ]; then echo "$c"; return 0; fi
    fi
  fi
  return 1
}

# The interpreter the scripts use by default: $PYTHON if set, else CPython 3.10.
find_default_python() {
  if [ -n "${PYTHON:-}" ]; then
    local v
    v=$(python_version_of "$PYTHON")
    if [ -z "$v" ] || ! is_supported_version "$v"; then
      echo "PYTHON=$PYTHON is not a working CPython ${supported_versions[*]}" >&2
      return 1
    fi
    command -v "$PYTHON" 2>/dev/null || echo "$PYTHON"
    return 0
  fi
  find_python_version "$default_version" && return 0
  echo "Python $default_version not found: install it or set PYTHON=/path/to/python3.X (3.10 to 3.13)" >&2
  return 1
}

# The requirements of the build system and of the named extras, read from
# pyproject.toml (tomllib, or the copy of tomli that pip carries on 3.10),
# with CMake and Ninja themselves: the build then uses the venv's own, not a
# wrapper found on PATH (such as a pyenv shim, slow enough under load for the
# build backend's probe to give up on it).
project_requirements() {
  "$1" - "$root/pyproject.toml" "${@:2}" <<'EOF'
import sys
try:
    import tomllib
except ImportError:
    from pip._vendor import tomli as tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
requirements = list(project["build-system"]["requires"])
requirements += ["cmake" + project["tool"]["scikit-build"]["cmake"]["version"], "ninja"]
for extra in sys.argv[2:]:
    requirements += project["project"]["optional-dependencies"][extra]
print("\n".join(dict.fromkeys(requirements)))
EOF
}

# prepare_venv VENV PYTHON EXTRAS...: creates VENV with PYTHON unless it holds
# that version already, then installs the build requirements and the extras.
prepare_venv() {
  local venv=$1 py=$2; shift 2
  local version requirements
  version=$(python_version_of "$py")
  if [ "$(python_version_of "$venv/bin/python")" != "$version" ]; then
    say "Creating the virtual environment ${venv#"$root"/} with Python $version ($py)"
    rm -rf "$venv"
    "$py" -m venv "$venv" || return 1
    say "Upgrading pip in it"
    "$venv/bin/python" -m pip install --upgrade --disable-pip-version-check --progress-bar off pip || return 1
  fi
  requirements=$(project_requirements "$venv/bin/python" "$@") || return 1
  say "Installing dependencies (build requirements${*:+ and extras: $*})"
  # shellcheck disable=SC2086  # one requirement per line
  "$venv/bin/python" -m pip install --disable-pip-version-check --progress-bar off $requirements \
    | { grep -v '^Requirement already satisfied' || true; }
}

# build_and_install VENV: builds the module with the venv's interpreter and
# installs it there, showing pip's and the build's own output. The build
# directory build/<wheel tag> is kept between runs, so a second build only
# recompiles what changed.
build_and_install() {
  local venv=$1
  say "Building and installing the module (incremental, in build/)"
  "$venv/bin/python" -m pip install --disable-pip-version-check --no-deps --no-build-isolation \
    --force-reinstall -v -C build-dir="$root/build/{wheel_tag}" "$root"
}
