#!/usr/bin/env bash
# The demo: a forge on loopback serving a few sample repositories, then
# `ze-local localbuild` in a fresh workspace, then `ze-local localrun` with
# Caddy in front. Ctrl-C stops everything.
#
# The sample platform uses two STAND-INS, labelled as such: `flutter` (no
# Debian package) copies a prebuilt page to build/web, and `swagger2pdf`
# writes a one-page PDF. git, go, mv and Caddy are the real programs.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target ze-local test_forge

demo=${DEMO_DIR:-$top/demo-workspace}
rm -rf "$demo"
mkdir -p "$demo"/{forge,git,home,workspace}

# Headings in bold only on a terminal that can show it.
if [ -t 1 ] && [ "${TERM:-dumb}" != dumb ]; then
  say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  say() { printf '\n== %s\n' "$*"; }
fi

say "Sample repositories (bare git repositories in $demo/git)"
platform=$top/tests/fixtures/platform
entries=()
add_repo() { # NAME KIND
  local url
  url=$("$platform/make-repo.sh" "$demo/git" "$1" "$2")
  entries+=("$(printf '{"id": %d, "name": "%s", "full_name": "core/%s", "private": false, "fork": false, "clone_url": "%s", "default_branch": "main"}' \
    "$((${#entries[@]} + 1))" "$1" "$1" "$url")")
  echo "  $1 ($2)"
}
add_repo ze-auth service
add_repo ze-peer service
add_repo ze-web web
add_repo ze-lib-common module-noconfig   # excluded by name: never cloned
(IFS=,; printf '[%s]\n' "${entries[*]}") > "$demo/forge/repos.json"

say "Forge on loopback (HTTPS, with a certificate authority made just now)"
bash tests/fixtures/forge/make-certs.sh "$demo/forge/certs"
pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'echo; say "Stopping"; exit 0' INT TERM
build/tests/fixtures/forge/test_forge --cert "$demo/forge/certs/server.pem" --key "$demo/forge/certs/server.key" \
  --repos "$demo/forge/repos.json" --port-file "$demo/forge/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/forge/port" ] && break; sleep 0.1; done
port=$(cat "$demo/forge/port")
echo "  https://127.0.0.1:$port/api/v1/users/core/repos"

# The tool reads the forge's address from its config file; the private CA
# is trusted through SSL_CERT_FILE.
printf 'server: 127.0.0.1:%s\nusername: core\n' "$port" > "$demo/home/.ze-local.yaml"
export HOME=$demo/home SSL_CERT_FILE=$demo/forge/certs/ca.pem
export GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GOCACHE=$top/build/go-cache
export PATH=$platform/stand-ins:$PATH

say "ze-local localbuild (in $demo/workspace)"
cd "$demo/workspace"
"$top/build/ze-local" localbuild

say "ze-local localrun --follow, and Caddy in bin/"
PATH=$demo/workspace/bin:$PATH "$top/build/ze-local" localrun --follow &
pids+=($!)
(cd bin && exec caddy run --config Caddyfile --adapter caddyfile >"$demo/caddy.log" 2>&1) &
pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null http://localhost:8080/ && break; sleep 0.1; done

say "Open http://localhost:8080 (front end), http://localhost:8080/auth and http://localhost:8080/peer (services)"
curl -s http://localhost:8080/auth/hello || true
curl -s http://localhost:8080/peer/hello || true
echo "Press Ctrl-C to stop everything."
wait
