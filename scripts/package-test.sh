#!/usr/bin/env bash
# Builds the Debian package and checks it as an installer would see it:
#   1. lintian: no error or warning (the info tags left are listed);
#   2. the control fields (name, version, computed Depends, maintainer scripts);
#   3. its files and their modes and owners, unpacked into a scratch root: the
#      programs (stripped, hardened), units, man pages, completions, the
#      compressed users' guides, copyright and changelog;
#   4. the maintainer scripts run against that root (DPKG_ROOT): the stand-in
#      links appear where the paths are free, an existing tool is kept (and
#      the package's own links are kept silently), the tunnel daemon's socket
#      is enabled and the relay service is not, removal takes away exactly the
#      links it made, purge takes the tunnel daemon's state;
#   5. the installed relay, run in a private mount namespace with the unpacked
#      /usr laid over the machine's, starts and answers the installed client;
#   6. apt installs it into a throwaway overlay of a minimal Debian 12 root made
#      by debootstrap (cached between runs), and there the relay service's user
#      and token, a stream that says why it is empty, the man pages, the
#      tunnel daemon admitting a client signed as its man page shows, a
#      reinstall, removal and purge are checked
#      (scripts/package-chroot-install.sh).
# Nothing is installed on the machine itself. Needs root (for the namespaces),
# dpkg-dev, lintian, scdoc, debootstrap.
#
#   scripts/package-test.sh [BUILD_DIR]
#
# BUILD_DIR defaults to the "package" preset's tree (build-package), configured
# with the install prefix /usr; a given directory is configured the same way.
# The debootstrap root is kept in MOSSLARK_DEBOOTSTRAP_BASE (default
# ~/.cache/mosslark/debootstrap-bookworm-1); making it takes a few minutes and
# the network (Debian's mirror, MOSSLARK_DEBIAN_MIRROR).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if (($#)); then
  build=$(realpath -m "$1")
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DMOSSLARK_DEB_PACKAGE=ON -DMOSSLARK_BUILD_TESTS=OFF -DMOSSLARK_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build" -j "${PACKAGE_BUILD_JOBS:-2}"
else
  build="$root/build-package"
  cmake --preset package >/dev/null
  cmake --build --preset package -j "${PACKAGE_BUILD_JOBS:-2}"
fi

failures=0
fail() { echo "package-test: FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "package-test: ok: $*"; }

(cd "$build" && rm -f mosslark_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/mosslark_*.deb)
echo "package-test: built $(basename "$deb"), $(stat -c %s "$deb") bytes"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- 1. lintian -----------------------------------------------------------------
# Errors and warnings fail; the info tags left are shown (docs/package.md says
# why each is there).
if lintian --fail-on error,warning --display-info --no-tag-display-limit "$deb" >"$work/lintian.out" 2>&1; then
  pass "lintian: no error or warning"
else
  fail "lintian found errors or warnings"
fi
grep -E '^[EWI]: ' "$work/lintian.out" | sed 's/^/package-test: lintian: /' || true

# --- 2. control fields -------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project(mosslark VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ $(field Package) == mosslark ]] && pass "Package: mosslark" || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] && pass "Version: $version" || fail "Version is '$(field Version)', not $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] && pass "Architecture" || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
for lib in adduser libc6 libstdc++6 libsystemd0 libssl3 libplist3 libcairo2 libgdk-pixbuf; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
pass "Depends: $depends"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ $(stat -c %a "$work/control/$script") == 755 ]] || fail "$script is not mode 755"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# --- 3. files, modes, owners ------------------------------------------------
contents=$(dpkg-deb -c "$deb")
if awk '{print $2}' <<<"$contents" | grep -qv '^root/root$'; then fail "files not owned by root/root"; fi
target="$work/root"
mkdir -p "$target/usr/bin"
ln -s usr/bin "$target/bin"  # a merged-/usr system, as Debian 12 is
dpkg-deb -x "$deb" "$target"
expect_mode() {  # path mode
  local found
  found=$(stat -c %a "$target$1" 2>/dev/null) || { fail "missing $1"; return; }
  [[ $found == "$2" ]] || fail "$1 has mode $found, not $2"
}
for program in /usr/bin/mosslark-relay /usr/bin/mosslark-client /usr/bin/mosslark-mcp /usr/bin/mosslark-tunnelctl \
               /usr/libexec/mosslark/MossLarkTunneld /usr/lib/mosslark/stand-ins/log \
               /usr/lib/mosslark/stand-ins/codesign /usr/lib/mosslark/stand-ins/launchctl; do
  expect_mode "$program" 755
  if ! readelf -h "$target$program" >/dev/null 2>&1 || readelf -S "$target$program" | grep -q '\.debug_info'; then
    fail "$program is not a stripped ELF executable"
  fi
done
units=/usr/lib/systemd/system
for unit in io.caskwheel.MossLark.tunneld.socket io.caskwheel.MossLark.tunneld.service mosslark-relay.service; do
  expect_mode "$units/$unit" 644
  grep -q '^Documentation=man:' "$target$units/$unit" || fail "$unit has no Documentation="
done
for page in man1/mosslark-relay.1 man1/mosslark-client.1 man1/mosslark-mcp.1 man1/mosslark-tunnelctl.1 man1/log.1 man1/codesign.1 \
            man1/launchctl.1 man8/MossLarkTunneld.8; do
  expect_mode "/usr/share/man/$page.gz" 644
  zcat "$target/usr/share/man/$page.gz" 2>/dev/null | grep -q '^\.TH' || fail "$page.gz is not a compressed man page"
done
doc=/usr/share/doc/mosslark
for shipped in copyright changelog.gz README.md.gz docs/log.md.gz docs/catalog.md.gz docs/update.md.gz \
               docs/agent.md.gz docs/tunneld.md.gz docs/client.md.gz docs/mcp.md.gz docs/package.md.gz; do
  expect_mode "$doc/$shipped" 644
done
cmp -s "$target$doc/copyright" packaging/debian/copyright || fail "$doc/copyright differs from packaging/debian/copyright"
zcat "$target$doc/changelog.gz" | head -1 | grep -qF "mosslark ($version)" || fail "the changelog's first entry is not $version"
[[ ! -e $target$doc/docs/fuzzing.md.gz ]] || fail "a developers' note (fuzzing.md) is installed"
for program in mosslark-relay mosslark-client mosslark-mcp mosslark-tunnelctl; do
  expect_mode "/usr/share/bash-completion/completions/$program" 644
  bash -c "source '$target/usr/share/bash-completion/completions/$program' && complete -p $program" >/dev/null 2>&1 ||
    fail "the bash completion for $program does not load"
done
relay_unit="$target$units/mosslark-relay.service"
for line in 'ExecStart=/usr/bin/mosslark-relay serve --port 19788' 'Environment=MOSSLARK_TOKEN_FILE=/etc/mosslark/relay-token' \
            'User=mosslark' 'SupplementaryGroups=systemd-journal' 'ProtectSystem=strict' 'NoNewPrivileges=yes' \
            'CapabilityBoundingSet=' 'PrivateTmp=yes'; do
  grep -qxF "$line" "$relay_unit" || fail "mosslark-relay.service lacks '$line'"
done
! grep -q -- '--token' "$relay_unit" || fail "mosslark-relay.service has a token on its command line"
# systemd reads the units without a complaint (with the unpacked /usr over the
# machine's, so that the programs they name are there).
if command -v systemd-analyze >/dev/null; then
  for unit in io.caskwheel.MossLark.tunneld.socket io.caskwheel.MossLark.tunneld.service mosslark-relay.service; do
    if ! "$root/tests/support/run-isolated" --overlay "$target/usr" /usr -- \
         systemd-analyze verify --man=no "$units/$unit" >"$work/verify.out" 2>&1 || [[ -s $work/verify.out ]]; then
      fail "systemd-analyze verify $unit: $(cat "$work/verify.out")"
    fi
  done
fi
for shipped in /usr/bin/log /usr/bin/codesign /usr/bin/launchctl; do
  [[ ! -e $target$shipped && ! -L $target$shipped ]] || fail "$shipped is shipped; only postinst may link it"
done
grep -qx 'ExecStart=/usr/libexec/mosslark/MossLarkTunneld' "$target/usr/lib/systemd/system/io.caskwheel.MossLark.tunneld.service" ||
  fail "the service does not start /usr/libexec/mosslark/MossLarkTunneld"
grep -q '^ListenStream=/' "$target/usr/lib/systemd/system/io.caskwheel.MossLark.tunneld.socket" ||
  fail "the socket unit has no ListenStream path"
"$target/usr/bin/mosslark-relay" --version | grep -qF "$version" || fail "mosslark-relay --version does not say $version"
((failures)) || pass "files, modes and owners"

# --- 4. maintainer scripts ---------------------------------------------------
# As dpkg runs them (deb-systemd-helper works only then).
export DPKG_MAINTSCRIPT_PACKAGE=mosslark
DPKG_ROOT="$target" "$work/control/postinst" configure
for name in log codesign launchctl; do
  [[ $(readlink "$target/usr/bin/$name") == "/usr/lib/mosslark/stand-ins/$name" ]] ||
    fail "postinst did not link /usr/bin/$name to its stand-in"
done
[[ -L $target/etc/systemd/system/sockets.target.wants/io.caskwheel.MossLark.tunneld.socket ]] ||
  fail "postinst did not enable the tunnel daemon's socket"
[[ ! -e $target/etc/systemd/system/multi-user.target.wants/mosslark-relay.service ]] ||
  fail "postinst enabled mosslark-relay.service"
# Reinstalling: the package's own links are kept without a word.
DPKG_ROOT="$target" "$work/control/postinst" configure "$version" 2>"$work/reinstall.err"
[[ ! -s $work/reinstall.err ]] || fail "postinst on reinstall said: $(cat "$work/reinstall.err")"
other="$work/other"
mkdir -p "$other/usr/bin"
ln -s usr/bin "$other/bin"
printf '#!/bin/sh\necho the real codesign\n' >"$other/usr/bin/codesign"
DPKG_ROOT="$other" "$work/control/postinst" configure 2>"$work/postinst.err"
[[ ! -L $other/usr/bin/codesign ]] && grep -q 'the real codesign' "$other/usr/bin/codesign" ||
  fail "postinst replaced an existing codesign"
grep -q 'keeping the existing /usr/bin/codesign' "$work/postinst.err" || fail "postinst did not say it kept codesign"
DPKG_ROOT="$other" "$work/control/prerm" remove
[[ -f $other/usr/bin/codesign && ! -e $other/usr/bin/log && ! -L $other/usr/bin/log && ! -L $other/bin/launchctl ]] ||
  fail "prerm did not remove exactly its own links"
DPKG_ROOT="$target" "$work/control/prerm" upgrade
[[ -L $target/usr/bin/log ]] || fail "prerm upgrade removed a link"
# Purge forgets the units and takes the tunnel daemon's state (go-ios's
# pairing identity) and the relay service's token.
purged="$work/purged"
cp -a "$target" "$purged"
mkdir -p "$purged/var/lib/mosslark-tunneld" "$purged/etc/mosslark/trust-anchors"
echo identity >"$purged/var/lib/mosslark-tunneld/selfIdentity.plist"
echo token >"$purged/etc/mosslark/relay-token"
DPKG_ROOT="$purged" "$work/control/prerm" remove
DPKG_ROOT="$purged" "$work/control/postrm" remove
[[ -e $purged/var/lib/mosslark-tunneld/selfIdentity.plist ]] || fail "postrm remove took the tunnel daemon's state"
DPKG_ROOT="$purged" "$work/control/postrm" purge
[[ ! -e $purged/var/lib/mosslark-tunneld && ! -e $purged/etc/mosslark/relay-token ]] ||
  fail "postrm purge left the tunnel daemon's state or the relay token"
[[ -d $purged/etc/mosslark/trust-anchors ]] || fail "postrm purge took the administrator's trust anchors"
[[ ! -e $purged/etc/systemd/system/sockets.target.wants/io.caskwheel.MossLark.tunneld.socket ]] ||
  fail "postrm purge left the socket enabled"
((failures)) || pass "postinst, prerm and postrm"

# --- 5. the installed relay answers -----------------------------------------
# The packaged relay, asked by the packaged client: a stream is accepted with
# the package's version, a wrong token is refused, the apps command answered.
cat >"$work/relay-answers.sh" <<'SH'
# relay-answers.sh VERSION: starts /usr/bin/mosslark-relay and checks what
# /usr/bin/mosslark-client gets from it.
set -u
version=$1 out=$(mktemp -d)
/usr/bin/mosslark-relay serve --token package-test --port 0 >"$out/relay" 2>&1 &
relay=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^mosslark-relay: listening on port \([0-9]*\)$/\1/p' "$out/relay")
  [ -n "$port" ] && break
  sleep 0.1
done
status=0
check() { echo "package-test: ok: $1"; }
problem() { echo "package-test: $1" >&2; status=1; }
if [ -z "$port" ]; then
  problem "the relay did not start: $(cat "$out/relay")"
else
  client=/usr/bin/mosslark-client
  MOSSLARK_TOKEN=package-test "$client" stream "127.0.0.1:$port" --level info --json --no-reconnect \
    >/dev/null 2>"$out/stream" &
  stream=$!
  for _ in $(seq 100); do
    grep -q 'streaming from' "$out/stream" && break
    sleep 0.1
  done
  if [ "$stream" -gt 1 ]; then kill "$stream" 2>/dev/null; fi
  wait "$stream" 2>/dev/null
  if grep -qF "(relay $version, level info)" "$out/stream"; then
    check "the client streamed from relay $version"
  else
    problem "stream: $(cat "$out/stream")"
  fi
  if MOSSLARK_TOKEN=wrong "$client" apps "127.0.0.1:$port" >/dev/null 2>"$out/refused"; then
    problem "a wrong token was served"
  elif grep -q 'the relay answered: invalid token' "$out/refused"; then
    check "a wrong token was refused: invalid token"
  else
    problem "wrong token: $(cat "$out/refused")"
  fi
  if MOSSLARK_TOKEN=package-test "$client" apps "127.0.0.1:$port" --json >"$out/apps" 2>"$out/apps.err" &&
     grep -q '^{"apps":\[' "$out/apps"; then
    check "the apps command was answered"
  else
    problem "apps: $(cat "$out/apps" "$out/apps.err")"
  fi
fi
if [ "$relay" -gt 1 ]; then kill "$relay" 2>/dev/null; fi
wait "$relay" 2>/dev/null
rm -rf "$out"
exit $status
SH
DPKG_ROOT="$target" "$work/control/postinst" configure 2>/dev/null
"$root/tests/support/run-isolated" --overlay "$target/usr" /usr -- sh "$work/relay-answers.sh" "$version" ||
  fail "the installed relay did not answer as expected"

# --- 6. apt in a throwaway Debian root ------------------------------------------
# A pristine minimal Debian 12 root (with openssl, for the admission steps of
# the daemon's man page), made by debootstrap on first use and kept for later
# runs in MOSSLARK_DEBOOTSTRAP_BASE. Each run installs into a throwaway
# overlay of it, so the base stays pristine.
base=$(realpath -m "${MOSSLARK_DEBOOTSTRAP_BASE:-${XDG_CACHE_HOME:-$HOME/.cache}/mosslark/debootstrap-bookworm-1}")
mkdir -p "$(dirname "$base")"
(
  flock 9  # one debootstrap at a time on this machine
  if [[ ! -x $base/usr/bin/apt-get ]]; then
    echo "package-test: making the debootstrap root $base (once; a few minutes)"
    rm -rf "$base.partial"
    debootstrap --variant=minbase --include=openssl bookworm "$base.partial" \
      "${MOSSLARK_DEBIAN_MIRROR:-http://deb.debian.org/debian}" >"$work/debootstrap.log" 2>&1 ||
      { tail -20 "$work/debootstrap.log" >&2; exit 1; }
    mv "$base.partial" "$base"
  fi
) 9>"$base.lock" || fail "debootstrap could not make $base"
mkdir -p "$work/chroot"
if [[ -x $base/usr/bin/apt-get ]]; then
  unshare --mount --propagation private -- "$root/scripts/package-chroot-install.sh" \
    "$base" "$deb" "$work/chroot" "$root/docs/man/MossLarkTunneld.8.scd" ||
    fail "installing with apt in a debootstrap root"
fi

if ((failures)); then
  echo "package-test: $failures failure(s)" >&2
  exit 1
fi
echo "package-test: every check passed"
