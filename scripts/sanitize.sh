#!/usr/bin/env bash
# The test suite under the sanitizers: everything under ASan+UBSan, and the
# tests where threads meet (the supervisor, processes, captured output, the
# localrun end-to-end tests, localbuild's jobs) under TSan. Each build has its own folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

run() { # BUILD_DIR SANITIZER [ctest args...]
  local dir=$1 sanitizer=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DZE_SANITIZE="$sanitizer" -DZE_WERROR=ON >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 900 "$@"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Where threads meet: the supervisor and its processes, and localbuild's
# parallel jobs (the scheduler, the blocks, the end-to-end runs with -j).
tsan_tests='Offload|HandOver|Localrun|LocalbuildUpdateTest|LogFiles|LogsCommand|Child|Process|CapturedOutput|Follow|StopGrace|Restart|Readiness|LinePrefix|RouteLines|Duration|BuildScheduler|LocalbuildTest|EndSummary|DescriptorShortage|DescriptorGate'

case ${1:-all} in
  address) run build-asan address ;;
  thread) run build-tsan thread -R "$tsan_tests" ;;
  all)
    run build-asan address
    run build-tsan thread -R "$tsan_tests"
    ;;
  *) echo "usage: sanitize.sh [address|thread|all]" >&2; exit 2 ;;
esac
