#!/usr/bin/env bash
# Builds the extension with clang's coverage instrumentation for libFuzzer
# (-fsanitize=fuzzer-no-link), so atheris sees which C++ branches an input
# reaches instead of fuzzing blind. Prints the folder that holds the module.
#   bash fuzz/build_native.sh [BUILD_DIR]      (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
if ! command -v clang++ >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
  else
    echo "clang++ is needed for the instrumented build" >&2; exit 1
  fi
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -g" -DVELORIN_BUILD_TESTS=OFF -DVELORIN_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$(command -v "${PYTHON:-python3}")" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target _velorin >&2
cd "$build" && pwd
