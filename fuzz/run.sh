#!/usr/bin/env bash
# Fuzzes the installed _velorin module for a bounded time and fails on a finding.
#   bash fuzz/run.sh [SECONDS]        (default 60)
# Environment: FUZZ_NATIVE=1 builds and fuzzes a coverage-instrumented module
# (fuzz/build_native.sh, needs clang; much better guidance, slower start);
# FUZZ_WORKDIR keeps the grown corpus and findings between runs
# (default: a fresh temporary folder); FUZZ_TIMEOUT is the per-input limit in
# seconds (default 10); FUZZ_RSS_MB the memory limit (default 2048).
# Uses atheris (libFuzzer) when it can be installed, else a plain mutation fuzzer.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
timeout_s=${FUZZ_TIMEOUT:-10}
rss_mb=${FUZZ_RSS_MB:-2048}
PYTHON=${PYTHON:-python3}
work=${FUZZ_WORKDIR:-$(mktemp -d -t velorin-fuzz.XXXXXX)}
mkdir -p "$work/corpus" "$work/seeds" "$work/findings"

# Seeds: the fixtures, the examples, the benchmark program, our own seeds and
# every past finding.
for f in "$root"/tests/programs/*.bx "$root"/examples/*.bx "$root"/bench/programs/*.bx \
         "$here"/seeds/* "$here"/regressions/*; do
  name=$(basename "$f")
  case "$name" in OPEN|*.md) continue ;; esac
  # An open finding would stop the fuzzer at its first input.
  grep -qx "$name" "$here/regressions/OPEN" 2>/dev/null && continue
  [ -f "$f" ] && cp "$f" "$work/seeds/"
done

# Known findings first: each must now pass, or be a known open one (listed in
# regressions/OPEN, one file name a line), which is reported but not fatal.
status=0
for f in "$here"/regressions/*; do
  [ -f "$f" ] || continue
  name=$(basename "$f")
  case "$name" in OPEN|*.md) continue ;; esac
  if ! (cd "$work" && ulimit -v $((rss_mb * 2048)) && timeout "$timeout_s" "$PYTHON" "$here/fuzz_velorin.py" --replay "$f") \
       >"$work/findings/replay-$name.log" 2>&1; then
    if grep -qx "$name" "$here/regressions/OPEN" 2>/dev/null; then
      echo "known open finding still fails: $name"
    else
      echo "REGRESSION: $name fails again (log: $work/findings/replay-$name.log)"; status=1
    fi
  fi
done

if ! "$PYTHON" -c "import atheris" 2>/dev/null; then
  "$PYTHON" -m pip install -q --disable-pip-version-check atheris >/dev/null 2>&1 || true
fi

if [ "${FUZZ_NATIVE:-0}" = 1 ] && "$PYTHON" -c "import atheris" 2>/dev/null; then
  VELORIN_FUZZ_NATIVE_DIR=$(bash "$here/build_native.sh" "${FUZZ_BUILD:-$root/build/fuzz}") || exit 1
  export VELORIN_FUZZ_NATIVE_DIR
fi

cd "$work/findings"
if [ -z "${VELORIN_FUZZ_NATIVE_DIR:-}" ] && [ "${FUZZ_ENGINE:-}" != atheris ]; then
  # Without coverage of the C++ core libFuzzer would shrink the corpus to a
  # single input; the plain mutator keeps mutating every seed.
  echo "plain mutation fuzzing for ${seconds}s (no instrumented module; FUZZ_NATIVE=1 for one), work folder $work"
  (ulimit -v $((rss_mb * 2048)); FUZZ_TIMEOUT=$timeout_s "$PYTHON" "$here/fuzz_velorin.py" --random "$seconds" "$work/seeds")
  rc=$?
  [ $rc -ne 0 ] && [ -f current-input ] && cp current-input "crash-or-hang-$(date +%s)"
  rm -f current-input
elif "$PYTHON" -c "import atheris" 2>/dev/null; then
  echo "fuzzing with atheris for ${seconds}s (work folder $work)"
  preload=
  [ -n "${VELORIN_FUZZ_NATIVE_DIR:-}" ] && preload="$VELORIN_FUZZ_NATIVE_DIR/libfuzzer_no_main.so"
  LD_PRELOAD=$preload "$PYTHON" "$here/fuzz_velorin.py" "$work/corpus" "$work/seeds" \
    -dict="$here/velorin.dict" -max_total_time="$seconds" -timeout="$timeout_s" \
    -rss_limit_mb="$rss_mb" -malloc_limit_mb="$rss_mb" -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" >"$work/fuzz.log" 2>&1
  rc=$?
  tail -n 25 "$work/fuzz.log"
else
  echo "atheris unavailable: plain mutation fuzzing for ${seconds}s (work folder $work)"
  (ulimit -v $((rss_mb * 2048)); FUZZ_TIMEOUT=$timeout_s "$PYTHON" "$here/fuzz_velorin.py" --random "$seconds" "$work/seeds")
  rc=$?
  [ $rc -ne 0 ] && [ -f current-input ] && cp current-input "crash-or-hang-$(date +%s)"
  rm -f current-input
fi
if [ $rc -ne 0 ]; then
  echo "FINDING: fuzzer exited with $rc; inputs in $work/findings"; ls -l "$work/findings"
  status=1
fi
exit $status
