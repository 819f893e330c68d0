#!/usr/bin/env bash
# The benchmarks: ze-local against a C baseline, concurrently and foreman
# (localrun), a shell loop and xargs -P (localbuild), Go's encoding/json and jq (the
# config rewrite), /bin/true (start-up). Installs what it needs, builds a
# Release ze-local, runs everything, and writes bench/out/results.md,
# bench/out/plot.png and the figures part of bench/RESULTS.md.
#
#   bash bench/run.sh                 the full run (about twenty minutes)
#   BENCH_QUICK=1 bash bench/run.sh   fewer repetitions, 2 s idle windows
#   BENCH_REPS=9 ...                  rounds per localrun size (default 5)
#   BENCH_SIZES=10,100 ...            localrun sizes (default 10,100,500,1000,2000;
#                                     the peers run up to 500)
#   BENCH_ONLY=localrun,output ...    only some parts (localrun, output,
#                                     capture, capturecat, localbuild, listing, parallel, update,
#                                     config, help, follow, status, logs); the others keep their last
#                                     figures in bench/RESULTS.md, each part's
#                                     between its own markers
#   BENCH_FOLLOW_REPS=5 ...           rounds of the follow throughput runs for
#                                     ze-local and the C baselines (default 3;
#                                     the peers run once, BENCH_FOLLOW_LATENCY_REPS
#                                     the latency runs, default 3)
#   BENCH_MAIN_COMMIT=bf65d1b ...     the commit built as "ze-local-main", the
#                                     baseline of the capture part (default:
#                                     where this branch left main)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/bench/out
build=${BENCH_BUILD_DIR:-$top/build-bench}
mkdir -p "$out/bin"

say() { printf 'bench: %s\n' "$*" >&2; }

# --- what the benchmarks need ------------------------------------------------
wanted=(hyperfine jq python3 python3-matplotlib libc6-dev curl ca-certificates)
command -v npm >/dev/null || wanted+=(npm)
command -v node >/dev/null || wanted+=(nodejs)
bash scripts/install-deps.sh "${wanted[@]}"

# The peers, pinned: concurrently 9 is the last line that runs on Debian's
# Node 18.
node_dir=$top/bench/.node
if [ ! -x "$node_dir/node_modules/.bin/concurrently" ] || [ ! -x "$node_dir/node_modules/.bin/nf" ]; then
  say "installing concurrently and foreman into $node_dir"
  mkdir -p "$node_dir"
  npm install --prefix "$node_dir" --no-audit --no-fund --loglevel=error concurrently@9.2.5 foreman@3.0.1 >&2
fi

# --- builds ------------------------------------------------------------------
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target ze-local test_forge config_rewrite >&2

# Today's ze-local, from the main line's commit, built apart as the
# capture benchmark's baseline.
main_commit=$(git rev-parse --short "${BENCH_MAIN_COMMIT:-$(git merge-base HEAD main)}")
main_src=$out/main-src
main_build=$out/main-build
if [ "$(cat "$main_build/.commit" 2>/dev/null)" != "$main_commit" ]; then
  say "building ze-local at $main_commit into $main_build"
  rm -rf "$main_src" && mkdir -p "$main_src"
  git archive "$main_commit" | tar -x -C "$main_src"
  cmake -S "$main_src" -B "$main_build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$main_build" --target ze-local >&2
  echo "$main_commit" >"$main_build/.commit"
fi

for program in supervise supervise_epoll idle spew sink peakrss prefix lines linecheck tick lag; do
  cc -O2 -Wall -Wextra -o "$out/bin/$program" "bench/baseline/$program.c"
done
# Static, so that a stand-in costs an exec and no dynamic loading.
cc -O2 -Wall -Wextra -static -o "$out/bin/standin" bench/baseline/standin.c

(cd tests/json/gojson &&
  GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GOCACHE=$out/go-cache go build -o "$out/bin/gojson" .)

# --- run ---------------------------------------------------------------------
quick=()
[ -n "${BENCH_QUICK:-}" ] && [ "${BENCH_QUICK}" != 0 ] && quick=(--quick)
only=()
[ -n "${BENCH_ONLY:-}" ] && only=(--only "$BENCH_ONLY")
sizes=(--sizes "${BENCH_SIZES:-10,100,500,1000,2000}")
python=/usr/bin/python3  # Debian's, the one python3-matplotlib is for
# Ahead of whatever else the machine runs, when allowed: every tool under
# test inherits the same priority, so the comparison stays fair.
priority=()
[ "$(id -u)" -eq 0 ] && priority=(nice -n -20)
"${priority[@]}" "$python" bench/bench.py --out "$out" "${quick[@]}" "${only[@]}" "${sizes[@]}" \
  --ze-local "$build/ze-local" --supervise "$out/bin/supervise" --supervise-epoll "$out/bin/supervise_epoll" --idle "$out/bin/idle" \
  --spew "$out/bin/spew" --sink "$out/bin/sink" --standin "$out/bin/standin" \
  --test-forge "$build/tests/fixtures/forge/test_forge" --config-rewrite "$build/bench/config_rewrite" \
  --gojson "$out/bin/gojson" --concurrently "$node_dir/node_modules/.bin/concurrently" \
  --foreman "$node_dir/node_modules/.bin/nf" --make-certs tests/fixtures/forge/make-certs.sh \
  --peakrss "$out/bin/peakrss" --ze-local-main "$main_build/ze-local" --delay-proxy bench/delay_proxy.py \
  --prefix "$out/bin/prefix" --lines "$out/bin/lines" --linecheck "$out/bin/linecheck" --tick "$out/bin/tick" \
  --lag "$out/bin/lag"
"$python" bench/report.py "$out/results.json" "$out/results.md" "$out/plot.png"

# bench/RESULTS.md keeps its hand-written notes and the figures of the parts
# not run this time; only the parts run are replaced.
"$python" bench/merge_figures.py bench/RESULTS.md "$out/results.md" "${BENCH_ONLY:-all}"
say "wrote $out/results.md, $out/plot.png and bench/RESULTS.md"
