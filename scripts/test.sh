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
ctest --test-dir "$build" --output-on-failure -j "${ZE_TEST_JOBS:-$(nproc)}" --timeout 600
