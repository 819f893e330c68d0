#!/usr/bin/env bash
# One real run of `ze-local export compose --network host`: Debian's Docker
# engine, started here, builds the exported images on a base image made
# offline (debootstrap of bookworm minbase from this machine's apt mirror,
# then docker import), runs two stand-in services and Caddy, and curl
# reaches each service, and the front end, through the exported Caddy route.
#
#   export_compose_run.sh ZE_LOCAL CACHE_DIR SERVICE_SOURCE_DIR
#
# CACHE_DIR keeps the base image's tar and Go's cache between runs. Exits 77,
# naming the reason, where this cannot run: not root, a tool missing, no
# mirror, or a Docker engine that cannot start or run a container here.
set -euo pipefail
tool=$1 cache=$2 source=$3

skip() { echo "SKIP: $*"; exit 77; }
say() { echo "== $*"; }

if [ -z "${ZE_EXPORT_RUN_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root: dockerd, debootstrap and a network namespace"
  for program in /usr/sbin/dockerd /usr/bin/docker docker-compose debootstrap go curl unshare ip caddy; do
    command -v "$program" >/dev/null || skip "$program is not installed (scripts/install-deps.sh installs it)"
  done
  mkdir -p "$cache"
  base=$cache/bookworm-minbase.tar
  if [ ! -s "$base" ]; then
    mirror=$(apt-get indextargets --format '$(CODENAME) $(LABEL) $(COMPONENT) $(REPO_URI)' 'Created-By: Packages' |
      awk '$1 == "bookworm" && $2 == "Debian" && $3 == "main" { print $4; exit }')
    [ -n "$mirror" ] || skip "no Debian bookworm main source in apt's configuration for debootstrap"
    root=$(mktemp -d "${TMPDIR:-/tmp}/ze-export-root.XXXXXX")
    say "debootstrap --variant=minbase bookworm from $mirror"
    if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$cache/debootstrap.log" 2>&1; then
      rm -rf "$root"
      skip "debootstrap could not make the base image (see $cache/debootstrap.log)"
    fi
    tar -C "$root" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$root"
  fi
  # The rest runs in a network namespace of its own, with loopback alone:
  # Caddy's :8080 and :2019 and the services' ports meet nothing else there,
  # and host networking means that namespace.
  exec env ZE_EXPORT_RUN_INSIDE=1 unshare --net --fork -- bash "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/ze-export-run.XXXXXX")
export DOCKER_HOST=unix://$work/docker.sock
compose=(docker-compose -p zeexport -f "$work/ws/export/compose/compose.yaml")
cleanup() {
  if [ -f "$work/ws/export/compose/compose.yaml" ]; then "${compose[@]}" down --timeout 2 >/dev/null 2>&1 || true; fi
  if [ -f "$work/docker.pid" ]; then
    pid=$(cat "$work/docker.pid")
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  # dockerd leaves its network namespace and layers mounted.
  for mount in $(awk -v w="$work/" 'index($5, w) == 1 { print $5 }' /proc/self/mountinfo | sort -r); do
    umount "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true
  done
  rm -rf "$work" || echo "could not remove $work" >&2
}
trap cleanup EXIT

say "dockerd, with no bridge and no iptables: the containers use the host's network"
/usr/sbin/dockerd --data-root "$work/docker" --exec-root "$work/exec" -H "$DOCKER_HOST" --pidfile "$work/docker.pid" \
  --bridge=none --iptables=false --ip-masq=false >"$work/dockerd.log" 2>&1 &
for _ in $(seq 600); do
  /usr/bin/docker info >/dev/null 2>&1 && break
  kill -0 $! 2>/dev/null || break
  sleep 0.1
done
/usr/bin/docker info >/dev/null 2>&1 || skip "dockerd could not start here: $(tail -3 "$work/dockerd.log" | tr '\n' ' ')"

say "the base image, and Caddy's: the base with /usr/bin/caddy"
/usr/bin/docker import "$cache/bookworm-minbase.tar" ze-export-base:1 >/dev/null
mkdir -p "$work/caddy-image"
cp /usr/bin/caddy "$work/caddy-image/caddy"
printf 'FROM ze-export-base:1\nCOPY caddy /usr/bin/caddy\n' >"$work/caddy-image/Dockerfile"
/usr/bin/docker build -q -t ze-export-caddy:1 "$work/caddy-image" >/dev/null
/usr/bin/docker run --rm --network host ze-export-caddy:1 /usr/bin/caddy version >/dev/null 2>"$work/run.log" ||
  skip "the Docker engine cannot run a container here: $(tr '\n' ' ' <"$work/run.log")"

say "a workspace: two stand-in services built with go, their configs, the Caddyfile, a front end"
bin=$work/ws/bin
mkdir -p "$bin/web" "$work/service"
cp "$source/main.go" "$work/service/main.go"
printf 'module example.com/standin\n\ngo 1.19\n' >"$work/service/go.mod"
(cd "$work/service" && env GOCACHE="$cache/go-cache" GOPATH="$cache/go-path" GOFLAGS=-mod=mod GOPROXY=off \
  GOTOOLCHAIN=local CGO_ENABLED=0 go build -o "$bin/ze-alpha" .)
cp "$bin/ze-alpha" "$bin/ze-beta"
printf '{\n  "port": 46000\n}' >"$bin/alpha.json"
printf '{\n  "port": 46001\n}' >"$bin/beta.json"
printf '<p>the front end</p>\n' >"$bin/web/index.html"
{
  printf '{\n\t# Global options\n}\n\n:8080 {\n\troot * ./web\n\tfile_server\n\troute {\n'
  for route in alpha:46000 beta:46001; do
    name=${route%:*} port=${route#*:}
    printf '\n\t\t@%s {\n\t\t\tpath /%s*\n\t\t}\n\t\treverse_proxy @%s localhost:%s\n\t\t' "$name" "$name" "$name" "$port"
  done
  printf '\n\t}\n}\n'
} >"$bin/Caddyfile"

say "ze-local export compose --network host"
(cd "$work/ws" && "$tool" export compose --network host --base ze-export-base:1 --caddy-image ze-export-caddy:1)

say "docker-compose up --build"
"${compose[@]}" up -d --build >"$work/up.log" 2>&1 || { cat "$work/up.log"; exit 1; }

# Waits until a request through Caddy gives the expected text.
expect_through_caddy() {
  local path=$1 expected=$2 body=""
  for _ in $(seq 600); do
    body=$(curl -s --max-time 2 "http://127.0.0.1:8080$path" || true)
    if [ "$body" = "$expected" ]; then echo "GET $path: $body"; return 0; fi
    sleep 0.1
  done
  echo "GET $path gave \"$body\", not \"$expected\"" >&2
  "${compose[@]}" logs >&2 || true
  return 1
}
expect_through_caddy /alpha/hello "alpha service answering /alpha/hello"
expect_through_caddy /beta/hello "beta service answering /beta/hello"
expect_through_caddy /index.html "<p>the front end</p>"
say "passed"
