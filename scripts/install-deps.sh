#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need,
# and any further packages named as arguments (the benchmark and fuzzing
# scripts name their own). Idempotent: only missing packages are installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates openssl
  libcli11-dev libyaml-cpp-dev libtomlplusplus-dev libinih-dev libfmt-dev
  libexpected-dev libcurl4-openssl-dev libgtest-dev libgmock-dev
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  golang-go caddy bash-completion procps zsh fish curl mandoc groff-base tmux clang-tidy
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: need root or sudo to install: ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get update -qq || ! "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "install-deps: apt-get could not install: ${missing[*]}" >&2
  exit 1
fi
