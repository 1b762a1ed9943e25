#!/usr/bin/env bash
# Idempotent set-up for a fresh machine: Debian packages, Python 3.12, .venv, Python tools.
# Quiet when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake pkg-config libbullet-dev libtbb-dev libicu-dev libgtest-dev
              libbenchmark-dev)
missing=()
for p in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "bootstrap: installing ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python() {
    if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
    if command -v pyenv >/dev/null 2>&1; then
        local prefix
        prefix=$(pyenv prefix 3.12 2>/dev/null | head -n 1) || true
        if [ -n "$prefix" ] && [ -x "$prefix/bin/python3.12" ]; then echo "$prefix/bin/python3.12"; return; fi
    fi
    for d in "$HOME"/.pyenv/versions/3.12*; do
        [ -x "$d/bin/python3.12" ] && { echo "$d/bin/python3.12"; return; }
    done
    command -v python3.12 || true
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    PY=$(find_python)
    if [ -z "$PY" ]; then
        echo "bootstrap: Python 3.12 not found (install it with pyenv, or set PYTHON=/path/to/python3.12)" >&2
        exit 1
    fi
    echo "bootstrap: creating .venv with $PY"
    rm -rf .venv
    "$PY" -m venv .venv
fi

PIP_TOOLS=(pip scikit-build-core ninja pytest hypothesis numpy)
if ! .venv/bin/python -c 'import scikit_build_core, pytest, hypothesis, numpy' 2>/dev/null; then
    echo "bootstrap: installing Python tools into .venv"
    .venv/bin/python -m pip install -q --upgrade "${PIP_TOOLS[@]}"
fi
