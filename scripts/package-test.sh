#!/usr/bin/env bash
# Builds the Debian package and checks it as an installer would see it:
#   1. the control fields (name, version, computed Depends, maintainer scripts);
#   2. its files and their modes and owners, unpacked into a scratch root;
#   3. the maintainer scripts run against that root (DPKG_ROOT): the stand-in
#      links appear where the paths are free, an existing tool is kept, and
#      removal takes away exactly the links it made;
#   4. the installed relay, run in a private mount namespace with the unpacked
#      /usr laid over the machine's, starts and answers handshakes (it streams
#      through the packaged log stand-in);
#   5. with MOSSLARK_DEBOOTSTRAP_BASE set: apt installs it into a throwaway
#      overlay of a debootstrap root, the relay started there answers, and
#      removal takes the links away (scripts/package-chroot-install.sh).
# Nothing is installed on the machine itself. Needs root (for the namespace),
# dpkg-dev, python3.
#
#   scripts/package-test.sh [BUILD_DIR]
#
# BUILD_DIR defaults to the "package" preset's tree (build-package), configured
# with the install prefix /usr; a given directory is configured the same way.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if (($#)); then
  build=$(realpath -m "$1")
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DMOSSLARK_BUILD_TESTS=OFF -DMOSSLARK_BUILD_BENCHMARKS=OFF >/dev/null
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

# --- 1. control fields -------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
version=$(sed -n 's/^project(mosslark VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ $(field Package) == mosslark ]] && pass "Package: mosslark" || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] && pass "Version: $version" || fail "Version is '$(field Version)', not $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] && pass "Architecture" || fail "Architecture is '$(field Architecture)'"
depends=$(field Depends)
for lib in libc6 libstdc++6 libsystemd0 libssl3 libplist3 libcairo2 libgdk-pixbuf; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
pass "Depends: $depends"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm; do
  [[ $(stat -c %a "$work/control/$script") == 755 ]] || fail "$script is not mode 755"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done

# --- 2. files, modes, owners ------------------------------------------------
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
for program in /usr/bin/mosslark-relay /usr/bin/mosslark-client /usr/bin/mosslark-tunnelctl \
               /usr/libexec/mosslark/MossLarkTunneld /usr/lib/mosslark/stand-ins/log \
               /usr/lib/mosslark/stand-ins/codesign /usr/lib/mosslark/stand-ins/launchctl; do
  expect_mode "$program" 755
  if ! readelf -h "$target$program" >/dev/null 2>&1 || readelf -S "$target$program" | grep -q '\.debug_info'; then
    fail "$program is not a stripped ELF executable"
  fi
done
for unit in io.caskwheel.MossLark.tunneld.socket io.caskwheel.MossLark.tunneld.service; do
  expect_mode "/usr/lib/systemd/system/$unit" 644
done
expect_mode /usr/share/doc/mosslark/README.md 644
for shipped in /usr/bin/log /usr/bin/codesign /usr/bin/launchctl; do
  [[ ! -e $target$shipped && ! -L $target$shipped ]] || fail "$shipped is shipped; only postinst may link it"
done
grep -qx 'ExecStart=/usr/libexec/mosslark/MossLarkTunneld' "$target/usr/lib/systemd/system/io.caskwheel.MossLark.tunneld.service" ||
  fail "the service does not start /usr/libexec/mosslark/MossLarkTunneld"
grep -q '^ListenStream=/' "$target/usr/lib/systemd/system/io.caskwheel.MossLark.tunneld.socket" ||
  fail "the socket unit has no ListenStream path"
"$target/usr/bin/mosslark-relay" --version | grep -qF "$version" || fail "mosslark-relay --version does not say $version"
((failures)) || pass "files, modes and owners"

# --- 3. maintainer scripts ---------------------------------------------------
DPKG_ROOT="$target" "$work/control/postinst" configure
for name in log codesign launchctl; do
  [[ $(readlink "$target/usr/bin/$name") == "/usr/lib/mosslark/stand-ins/$name" ]] ||
    fail "postinst did not link /usr/bin/$name to its stand-in"
done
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
((failures)) || pass "postinst and prerm"

# --- 4. the installed relay answers -----------------------------------------
cat >"$work/handshake.py" <<'PY'
# handshake.py VERSION [PORT]: starts /usr/bin/mosslark-relay (or talks to the
# one on PORT) and checks its answers to three handshakes.
import socket, subprocess, sys
version = sys.argv[1]
relay = None
if len(sys.argv) > 2:
    port = int(sys.argv[2])
else:
    relay = subprocess.Popen(["/usr/bin/mosslark-relay", "serve", "--token", "package-test", "--port", "0"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
try:
    if relay:
        line = relay.stdout.readline()
        if "listening on port" not in line:
            sys.exit("relay did not start: " + line)
        port = int(line.split("listening on port ")[1].split()[0])
    def first_line(handshake):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(handshake.encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(1)
                if not chunk:
                    break
                data += chunk
            return data.decode().strip()
    answers = {
        '{"v":1,"token":"package-test","level":"info"}': '{"ok":true,"version":"%s"}' % version,
        '{"v":1,"token":"wrong"}': '{"ok":false,"error":"invalid token"}',
        '{"v":1,"token":"package-test","cmd":"apps"}': '{"ok":true}',
    }
    for handshake, expected in answers.items():
        got = first_line(handshake)
        if got != expected:
            sys.exit("handshake %s: got %r, expected %r" % (handshake, got, expected))
        print("package-test: ok: relay answered", handshake, "with", got)
finally:
    if relay:
        relay.terminate()
        relay.wait(timeout=10)
PY
DPKG_ROOT="$target" "$work/control/postinst" configure 2>/dev/null
"$root/tests/support/run-isolated" --overlay "$target/usr" /usr -- python3 "$work/handshake.py" "$version" ||
  fail "the installed relay did not answer as expected"

# --- 5. apt and dpkg in a throwaway Debian root (optional) --------------------
# MOSSLARK_DEBOOTSTRAP_BASE names a directory for a pristine minimal Debian 12
# root, made by debootstrap on first use and kept for later runs (it needs the
# network; the first run takes a few minutes). Each run installs into a
# throwaway overlay of it, so the base stays pristine.
if [[ -n ${MOSSLARK_DEBOOTSTRAP_BASE:-} ]]; then
  base=$(realpath -m "$MOSSLARK_DEBOOTSTRAP_BASE")
  if [[ ! -x $base/usr/bin/apt-get ]]; then
    debootstrap --variant=minbase bookworm "$base" "${MOSSLARK_DEBIAN_MIRROR:-http://deb.debian.org/debian}" >/dev/null
  fi
  printf '#!/bin/sh\nexec python3 "%s" "%s" "$1"\n' "$work/handshake.py" "$version" >"$work/check-port"
  chmod +x "$work/check-port"
  mkdir -p "$work/chroot"
  unshare --mount --propagation private -- "$root/scripts/package-chroot-install.sh" \
    "$base" "$deb" "$work/chroot" "$work/check-port" || fail "installing with apt in a debootstrap root"
else
  echo "skipped: installing the .deb with apt in a debootstrap root: set MOSSLARK_DEBOOTSTRAP_BASE to run it"
fi

if ((failures)); then
  echo "package-test: $failures failure(s)" >&2
  exit 1
fi
echo "package-test: every check passed"
