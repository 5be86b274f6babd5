#!/bin/sh
# Installs a package with apt into a throwaway copy of a Debian root and checks
# the installed relay answers. Run by scripts/package-test.sh as
#
#   unshare --mount --propagation private -- package-chroot-install.sh BASE DEB WORK PORT_CHECK
#
# BASE is a pristine root made by debootstrap; it is not changed: every write
# goes to an overlay upper layer on a tmpfs in WORK, gone with the namespace.
# PORT_CHECK is a program run on this side with the relay's port as argument.
set -eu
base=$1 deb=$2 work=$3 check=$4

mount -t tmpfs tmpfs "$work"
mkdir -p "$work/upper" "$work/scratch" "$work/root"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/scratch" "$work/root"
root="$work/root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/mosslark.deb"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get -q update >/dev/null
in_root apt-get -q install -y --no-install-recommends /tmp/mosslark.deb >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  exit 1
}
in_root dpkg -s mosslark | grep -q '^Status: install ok installed'
for name in log codesign launchctl; do
  [ "$(readlink "$root/usr/bin/$name")" = "/usr/lib/mosslark/stand-ins/$name" ] || {
    echo "no link /usr/bin/$name after dpkg installed the package" >&2
    exit 1
  }
done

in_root /usr/bin/mosslark-relay serve --token package-test --port 0 >"$work/relay.out" 2>&1 &
relay=$!
port=
for _ in $(seq 50); do
  port=$(sed -n 's/^mosslark-relay: listening on port \([0-9]*\).*/\1/p' "$work/relay.out")
  [ -n "$port" ] && break
  sleep 0.1
done
status=0
if [ -z "$port" ]; then
  echo "the relay installed by dpkg did not start:" >&2
  cat "$work/relay.out" >&2
  status=1
else
  "$check" "$port" || status=1
fi
kill "$relay" 2>/dev/null || true
wait "$relay" 2>/dev/null || true
[ "$status" -eq 0 ] || exit 1

in_root apt-get -q remove -y mosslark >/dev/null 2>&1
for name in log codesign launchctl; do
  if [ -e "$root/usr/bin/$name" ] || [ -L "$root/usr/bin/$name" ]; then
    echo "/usr/bin/$name is still there after removal" >&2
    exit 1
  fi
done
echo "package-test: ok: apt installed the package in a debootstrap root, the relay answered, removal cleaned up"
