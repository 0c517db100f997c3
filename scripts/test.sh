#!/usr/bin/env bash
# Installs what the tests need, builds everything, and runs the whole suite:
# the C++ unit tests (GoogleTest through ctest) and pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

need_apt=()
[ -e /usr/include/gtest/gtest.h ] || need_apt+=(libgtest-dev)
command -v cmake >/dev/null || need_apt+=(cmake)
command -v ninja >/dev/null || need_apt+=(ninja-build)
command -v g++ >/dev/null || need_apt+=(g++)
ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 || need_apt+=(postgresql)
if [ ${#need_apt[@]} -gt 0 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}"
fi

PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q --disable-pip-version-check ".[test]"

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/tests -G Ninja -DVELORIN_BUILD_TESTS=ON -DVELORIN_BUILD_MODULE=OFF >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

# The end-to-end tests start a throwaway PostgreSQL server; here it must work.
export VELORIN_REQUIRE_POSTGRES=1
# Run pytest from outside the source tree so the installed package is tested.
"$PYTHON" -m pytest -q -p no:cacheprovider "$PWD/tests/python" --rootdir "$PWD" "$@"
