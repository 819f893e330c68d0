#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# BUILD_DIR and ZE_SANITIZE (address|thread) select a sanitizer build;
# ZE_TEST_JOBS caps the tests run at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DZE_SANITIZE="${ZE_SANITIZE:-}" -DZE_WERROR=ON >/dev/null
cmake --build "$build"
# The sources follow .clang-format; a difference fails the run.
if [ -z "${ZE_SANITIZE:-}" ] && command -v clang-format >/dev/null; then
  echo "test: clang-format --dry-run over src/ and tests/" >&2
  git ls-files -z 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' | xargs -0 clang-format --dry-run -Werror
fi
# clang-tidy (.clang-tidy) over the tool's sources when it is installed, as
# install-deps does; any finding fails the run. Sanitizer builds leave it to
# the plain one.
if [ -z "${ZE_SANITIZE:-}" ] && command -v run-clang-tidy >/dev/null; then
  echo "test: clang-tidy over src/ (a minute or two; findings fail the run)" >&2
  if ! run-clang-tidy -p "$build" -quiet -j "$(nproc)" "^$PWD/src/" >"$build/clang-tidy.log" 2>&1; then
    grep -E '(error|warning):' "$build/clang-tidy.log" | sort -u >&2
    echo "test: clang-tidy found the above (whole log: $build/clang-tidy.log)" >&2
    exit 1
  fi
fi
ctest --test-dir "$build" --output-on-failure -j "${ZE_TEST_JOBS:-$(nproc)}" --timeout 600
