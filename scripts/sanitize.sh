#!/usr/bin/env bash
# Builds the C++ tests and the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer into their own build folder, runs the C++ tests,
# then runs the Python test suite against that extension with the ASan runtime
# preloaded. Any sanitizer report fails the run.
#   bash scripts/sanitize.sh [pytest arguments]
# Environment: BUILD_DIR (default build/sanitize), JOBS (default 2),
# SKIP_CPP=1 / SKIP_PYTHON=1 to run one half only.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build/sanitize}
jobs=${JOBS:-2}
PYTHON=${PYTHON:-python3}
log=$build/logs
mkdir -p "$log"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORIN_SANITIZE=ON \
  -DVELORIN_BUILD_TESTS=ON -DVELORIN_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" >"$log/configure.log" 2>&1 || { cat "$log/configure.log"; exit 1; }
status=0
# Keep going past a target that fails to compile (someone may be mid-edit), so
# everything that builds is still checked; the failure is reported.
if ! cmake --build "$build" -j "$jobs" -- -k 0 >"$log/build.log" 2>&1; then
  echo "== build failures:"; grep -E "^FAILED|error:" "$log/build.log" | head -n 20
  status=1
fi
# Sanitizer reports go to one file per process so none is lost in test output.
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$root/$log/ubsan"
rm -f "$log"/asan.* "$log"/ubsan.*

if [ "${SKIP_CPP:-0}" != 1 ]; then
  echo "== C++ tests under ASan+UBSan"
  ASAN_OPTIONS="detect_leaks=1:log_path=$root/$log/asan" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" >"$log/ctest.log" 2>&1 || status=1
  tail -n 15 "$log/ctest.log"
fi

if [ "${SKIP_PYTHON:-0}" != 1 ]; then
  echo "== Python tests with the sanitized extension"
  # The interpreter itself is not instrumented: preload the runtime, and leave
  # leak checking off (the interpreter keeps objects alive at exit by design).
  # libstdc++ is preloaded too, so that ASan finds the real __cxa_throw when it
  # starts; otherwise the first C++ exception of any extension aborts.
  asan_rt="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
  module_dir=$(dirname "$(find "$build" -maxdepth 1 -name '_velorin*.so' | head -n 1)")
  # Child interpreters (CLI and hardening tests) need the runtime too, but other
  # programs the tests start (the PostgreSQL server's initdb hangs under it)
  # must not get it: hand LD_PRELOAD on to Python children only.
  site="$root/$build/asan-site"
  mkdir -p "$site"
  cat >"$site/sitecustomize.py" <<'PY'
import os
import subprocess
import sys

_PRELOAD = os.environ.get("LD_PRELOAD", "")
_init = subprocess.Popen.__init__


def _is_python(args):
    first = args if isinstance(args, (str, bytes)) else (args[0] if args else "")
    name = os.path.basename(os.fsdecode(first).split()[0]) if first else ""
    return name.startswith("python") or os.fsdecode(first) == sys.executable or name == "velorin"


def _popen_init(self, args, *rest, **kwargs):
    if _PRELOAD and not _is_python(args):
        env = dict(kwargs.get("env") if kwargs.get("env") is not None else os.environ)
        env.pop("LD_PRELOAD", None)
        kwargs["env"] = env
    _init(self, args, *rest, **kwargs)


subprocess.Popen.__init__ = _popen_init
PY
  (cd "$build" && LD_PRELOAD="$asan_rt" PYTHONPATH="$root/$module_dir:$site" \
     ASAN_OPTIONS="detect_leaks=0:log_path=$root/$log/asan:handle_segv=1" \
     "$PYTHON" -m pytest -q -p no:cacheprovider "$root/tests/python" --rootdir "$root" "$@") \
     >"$log/pytest.log" 2>&1 || status=1
  tail -n 15 "$log/pytest.log"
fi

# The module switches each call onto a stack of its own with swapcontext,
# telling ASan about each switch; ASan still notes once per process that it
# does not fully support swapcontext. A log holding nothing but that notice is
# no report.
notice="WARNING: ASan doesn't fully support makecontext/swapcontext functions and may produce false positives in some cases!"
for r in "$log"/asan.*; do
  [ -e "$r" ] || continue
  if [ -z "$(grep -vF -- "$notice" "$r")" ]; then rm -f "$r"; fi
done
reports=$(ls "$log"/asan.* "$log"/ubsan.* 2>/dev/null)
if [ -n "$reports" ]; then
  echo "== sanitizer reports:"
  for r in $reports; do echo "--- $r"; head -n 40 "$r"; done
  status=1
fi
[ $status = 0 ] && echo "sanitize: clean" || echo "sanitize: FAILED (logs in $log)"
exit $status
