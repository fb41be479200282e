#!/usr/bin/env bash
# Shared set-up of scripts/qum and scripts/test: install the Debian packages the
# build needs when they are missing, then configure and build into build/<type>.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_TYPE="${QUM_BUILD_TYPE:-Release}"
BUILD_DIR="${QUM_BUILD_DIR:-$ROOT/build/$(echo "$BUILD_TYPE" | tr '[:upper:]' '[:lower:]')}"

PACKAGES=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
          libopenblas-dev libopenblas-serial-dev libboost-dev libboost-math-dev libpng-dev libgmp-dev)
# What only the tests need: a browser that draws the HTML report's graphs, and
# Python, whose csv module reads the output data sets back, with mpmath for
# the exact oracle's roots, logarithms and Student's t (tests/oracle), and
# jsonschema and pandas for the JSON file's schema and the docs' Python
# recipe (tests/results).
TEST_PACKAGES=(chromium python3 python3-mpmath python3-jsonschema python3-pandas)

# install_packages [EXTRA...]: the build's packages and the extra ones.
install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >&2
  fi
}

configure_and_build() {
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" >&2
  fi
  cmake --build "$BUILD_DIR" "$@" >&2
}

# The same, silent unless something fails: the build tool's progress lines
# ("no work to do") stay out of a program's output; a failed build shows
# everything it printed.
configure_and_build_quietly() {
  local log
  [ -f "$BUILD_DIR/build.ninja" ] || echo "setup: building in $BUILD_DIR (first use: a few minutes)" >&2
  log="$(mktemp)"
  if ! configure_and_build "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}
