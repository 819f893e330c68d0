#!/usr/bin/env bash
# Builds the .deb (Release, stripped) and checks it with lintian, then
# installs it with apt into a fresh Debian 12 root made by debootstrap,
# checks `ze-local --version`, the dashboard's server program, `man -w
# ze-local` and bash completion of `ze-local lo<TAB>` there, and purges it.
# Needs root (debootstrap, chroot) and Debian's mirror, which is taken from
# this machine's apt sources.
#
#   bash scripts/package.sh            build, lint, install, check, purge
#   KEEP_ROOT=1 bash scripts/package.sh    leave the Debian root for a look
#
# BUILD_DIR (default build-package) is the Release build folder; the root is
# made under a temporary folder and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "package.sh: run as root: debootstrap and chroot need it" >&2
  exit 1
fi
bash scripts/install-deps.sh dpkg-dev fakeroot lintian debootstrap

say() { printf '\n== %s\n' "$*"; }

build=${BUILD_DIR:-build-package}
say "Release build in $build, then cpack -G DEB"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build"
contact=$(sed -n 's/^ZE_LOCAL_CONTACT:STRING=//p' "$build/CMakeCache.txt")
# lintian takes the default's localhost address for an error; with the
# default, only those two tags are let pass, and the warning says why.
lintian_skip=()
if [ "$contact" = "ze-local maintainers <ze-local@localhost>" ]; then
  echo "package.sh: warning: the package names the default maintainer \"$contact\";" \
       "configure with -DZE_LOCAL_CONTACT='Name <address>' for a release" >&2
  lintian_skip=(--suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog)
fi
rm -f "$build"/ze-local_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/ze-local_*_amd64.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "package.sh: cpack made no ze-local_*_amd64.deb" >&2; exit 1; }
echo "$deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends

say "lintian"
# Errors fail the script; warnings are shown.
lintian --fail-on error "${lintian_skip[@]}" "$deb" 2>/dev/null
echo "lintian: no error"

# The mirror of this machine's Debian 12 sources, as apt knows it.
mirror=$(apt-get indextargets --format '$(CODENAME) $(LABEL) $(COMPONENT) $(REPO_URI)' 'Created-By: Packages' |
  awk '$1 == "bookworm" && $2 == "Debian" && $3 == "main" { print $4; exit }')
if [ -z "$mirror" ]; then
  echo "package.sh: no Debian bookworm main source in apt's configuration" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ze-local-package.XXXXXX")
root=$work/root
cleanup() {
  mountpoint -q "$root/proc" && umount "$root/proc"
  if [ -z "${KEEP_ROOT:-}" ]; then rm -rf "$work"; else echo "package.sh: Debian root kept in $root" >&2; fi
}
trap cleanup EXIT

say "A fresh Debian 12 root (debootstrap --variant=minbase bookworm, from $mirror)"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" >&2; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

say "apt-get install ./$(basename "$deb") (with man-db and bash-completion, to check the page and the completion)"
export DEBIAN_FRONTEND=noninteractive
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "/tmp/$(basename "$deb")" man-db bash-completion >"$work/install.log" 2>&1 ||
  { tail -20 "$work/install.log" >&2; exit 1; }
in_root dpkg-query -W -f='installed: ${Package} ${Version}\n' ze-local

say "ze-local --version"
version=$(in_root ze-local --version)
echo "$version"
[ "$version" = "ze-local $(dpkg-deb --field "$deb" Version)" ] || { echo "package.sh: unexpected version" >&2; exit 1; }

say "the dashboard's server program, run by hand (its libraries resolved; it says what to run instead)"
set +e
server=$(in_root /usr/libexec/ze-local/ze-local-dashboard 2>&1)
status=$?
set -e
echo "$server"
[ "$status" -eq 2 ] && [ "$server" = 'ze-local-dashboard is started by `ze-local dashboard`; run that instead' ] ||
  { echo "package.sh: the dashboard's server program did not run" >&2; exit 1; }

say "man -w ze-local"
in_root man -w ze-local

say "bash completion of 'ze-local lo<TAB>'"
# bash-completion loads the script from its completions folder on first use,
# as an interactive shell does at the first <Tab>.
offered=$(in_root bash -c '
  source /usr/share/bash-completion/bash_completion
  COMP_WORDS=(ze-local lo) COMP_CWORD=1 COMP_LINE="ze-local lo" COMP_POINT=11
  _completion_loader ze-local
  function=$(complete -p ze-local | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
  "$function" ze-local lo ze-local
  printf "%s\n" "${COMPREPLY[@]}"')
echo "$offered"
[ "$offered" = $'localbuild\nlocalrun\nlogs' ] || { echo "package.sh: unexpected completion" >&2; exit 1; }

say "apt-get purge ze-local"
in_root apt-get purge -y -qq ze-local >"$work/purge.log" 2>&1 || { tail -20 "$work/purge.log" >&2; exit 1; }
if in_root dpkg-query -W ze-local >/dev/null 2>&1 || [ -e "$root/usr/bin/ze-local" ]; then
  echo "package.sh: ze-local is still installed after the purge" >&2
  exit 1
fi
echo "purged: no ze-local package and no /usr/bin/ze-local"
say "package.sh: all checks passed for $(basename "$deb")"
