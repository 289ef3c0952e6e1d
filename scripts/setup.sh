# Sourced by the other scripts: makes sure the system packages, CPython 3.13 and the project
# virtualenv with the Python packages of requirements.txt are there, installing only what is
# missing, every version pinned by constraints.txt. The scripts that test call
# install_dev_packages for the rest (requirements-dev.txt).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
APT_PACKAGES=(g++ cmake make)

apt_install() {
    local missing=()
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "==> installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Debian's own 3.13 when the release has it; otherwise another CPython 3.13 on the machine.
find_python313() {
    if ! command -v python3.13 >/dev/null 2>&1 || ! python3.13 -c 'import venv' >/dev/null 2>&1; then
        if apt-cache show python3.13-venv >/dev/null 2>&1; then
            apt_install python3.13 python3.13-dev python3.13-venv
        fi
    fi
    local candidate
    for candidate in /usr/bin/python3.13 "$(command -v python3.13 2>/dev/null || true)" \
        /root/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13; do
        if [ -x "$candidate" ] && "$candidate" -c \
            'import sys, sysconfig, venv; assert sys.version_info[:2] == (3, 13); assert sysconfig.get_paths()["include"]' \
            >/dev/null 2>&1 && [ -f "$("$candidate" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')/Python.h" ]; then
            echo "$candidate"
            return 0
        fi
    done
    echo "error: no CPython 3.13 with headers and venv found" >&2
    return 1
}

apt_install "${APT_PACKAGES[@]}" ${EXTRA_APT_PACKAGES:-}

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    PYTHON313="$(find_python313)"
    echo "==> creating $VENV with $PYTHON313"
    rm -rf "$VENV"
    "$PYTHON313" -m venv "$VENV"
fi

# Installs a requirements file at the versions of constraints.txt, unless the virtualenv already
# has that file's packages at those versions.
pip_install_pinned() {
    local file="$1"
    local stamp="$VENV/.installed-$file.sha256"
    local wanted
    wanted="$(cd "$ROOT" && cat "$file" requirements.txt constraints.txt | sha256sum | cut -d' ' -f1)"
    [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ] && return 0
    echo "==> installing the Python packages of $file"
    # --no-compile: Python compiles what is imported on first use; compiling all of scipy,
    # scikit-learn and matplotlib up front took most of this step.
    "$VENV/bin/python" -m pip install -q --no-compile --disable-pip-version-check \
        -r "$ROOT/$file" -c "$ROOT/constraints.txt"
    echo "$wanted" >"$stamp"
}

pip_install_pinned requirements.txt

export PATH="$VENV/bin:$PATH"
PY="$VENV/bin/python"

# What the tests and tools need on top: Google Test, Graphviz and requirements-dev.txt.
install_dev_packages() {
    apt_install libgtest-dev graphviz
    pip_install_pinned requirements-dev.txt
}

# Builds and installs _tessaly into the virtualenv (incremental: the build directory persists),
# compiling on every core.
install_module() {
    echo "==> building and installing _tessaly"
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
        "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation "$ROOT"
}
