#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan+UBSan) in
# build-fuzz and runs each for SECONDS (default 60), as many at once as there
# are cores. Names after SECONDS pick targets (json repository config
# link_header); the default is all of them.
#
# Each target grows its corpus in build-fuzz/corpus/<target>/, starting from
# the seeds in fuzz/corpus/<target>/, and leaves what it finds (crash-*,
# timeout-*, oom-*, leak-*) in build-fuzz/findings/<target>/ with its log in
# build-fuzz/logs/<target>.log. The script fails when any target found
# something. To replay a finding: build-fuzz/fuzz/<target>_fuzz FILE.
# FUZZ_BUILD_DIR names another build folder than build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(json repository config link_header)

# Besides the project's packages, clang with its runtime libraries
# (libFuzzer, the sanitizers) and llvm-symbolizer for readable stack traces.
bash scripts/install-deps.sh clang-14 libclang-rt-14-dev llvm-14

build=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DZE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}"

seedsFor() {
  case "$1" in
    json) echo fuzz/corpus/json tests/json/json_corpus ;;
    *) echo "fuzz/corpus/$1" ;;
  esac
}
dictionaryFor() {
  case "$1" in
    json | repository) echo fuzz/json.dict ;;
    *) echo "fuzz/$1.dict" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=$(command -v llvm-symbolizer-14 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

mkdir -p "$build/logs"
started="$build/logs/.started"
touch "$started"
cores=$(nproc)
declare -A pids
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$cores" ]; do wait -n || true; done
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  # shellcheck disable=SC2046 # the seed folders are separate arguments
  "$build/fuzz/${t}_fuzz" "$build/corpus/$t" $(seedsFor "$t") \
    -dict="$(dictionaryFor "$t")" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$t/" -print_final_stats=1 >"$build/logs/$t.log" 2>&1 &
  pids[$t]=$!
  echo "fuzz: $t running for ${seconds}s (log: $build/logs/$t.log)"
done

failed=0
for t in "${targets[@]}"; do
  status=0
  wait "${pids[$t]}" || status=$?
  found=$(find "$build/findings/$t" -type f -newer "$started" | sort)
  summary=$(grep -E '^Done [0-9]+ runs' "$build/logs/$t.log" | tail -1 || true)
  [ -z "$summary" ] && summary="stopped after $(grep -oE '^#[0-9]+' "$build/logs/$t.log" | tail -1 | tr -d '#') runs"
  coverage=$(grep -E '^#[0-9]+' "$build/logs/$t.log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' || true)
  if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    failed=1
    echo "fuzz: $t FOUND SOMETHING (exit $status); $summary $coverage"
    [ -n "$found" ] && echo "$found" | sed 's/^/  /'
    grep -m1 -E 'ERROR: |runtime error|broken invariant|deadly signal' "$build/logs/$t.log" | sed 's/^/  /' || true
  else
    echo "fuzz: $t clean: $summary; $coverage"
  fi
done
exit "$failed"
