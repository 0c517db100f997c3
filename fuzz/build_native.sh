#!/usr/bin/env bash
# Builds the extension with clang's coverage instrumentation for libFuzzer
# (inline 8-bit counters, PC table and comparison tracing), and clang's libFuzzer
# as a shared library to preload, so atheris sees which C++ branches an input
# reaches instead of fuzzing blind. Prints the folder that holds both.
#   bash fuzz/build_native.sh [BUILD_DIR]      (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
# The instrumented module is built against libc++; it is self-contained and
# never shares C++ objects with another module.
if ! command -v clang++ >/dev/null || ! echo '#include <vector>' | clang++ -x c++ -stdlib=libc++ -fsyntax-only - 2>/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libc++-dev libc++abi-dev >/dev/null
  else
    echo "clang++ and libc++ are needed for the instrumented build" >&2; exit 1
  fi
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize-coverage=inline-8bit-counters,pc-table,trace-cmp -stdlib=libc++ -g" \
  -DCMAKE_SHARED_LINKER_FLAGS="-stdlib=libc++" -DCMAKE_MODULE_LINKER_FLAGS="-stdlib=libc++" \
  -DVELORIN_BUILD_TESTS=OFF -DVELORIN_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$(command -v "${PYTHON:-python3}")" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target _velorin >&2
# atheris's own libFuzzer keeps its symbols private; clang's, as a shared
# library preloaded by run.sh, gives the module its coverage hooks.
runtime=$(ls "$(clang++ -print-resource-dir)"/lib/linux/libclang_rt.fuzzer_no_main-x86_64.a)
[ "$build/libfuzzer_no_main.so" -nt "$runtime" ] ||
  clang++ -shared -o "$build/libfuzzer_no_main.so" -Wl,--whole-archive "$runtime" -Wl,--no-whole-archive -lpthread
cd "$build" && pwd
