#!/bin/sh
# The install rule of the log stand-in: it lands at the log-tool path when
# nothing is there, and leaves an existing tool alone. Installs into a
# temporary DESTDIR only.
#   install_rule_test.sh BUILD_DIR LOG_TOOL_PATH
set -eu
build=$1
tool=$2
root=$(mktemp -d /tmp/mosslark-install.XXXXXX)
trap 'rm -rf "$root"' EXIT

DESTDIR="$root/empty" cmake --install "$build" --component log-tool >/dev/null
[ -x "$root/empty$tool" ] || { echo "not installed at $tool"; exit 1; }
cmp -s "$root/empty$tool" "$build/tools/log/log" || { echo "installed file differs from the built stand-in"; exit 1; }

mkdir -p "$root/taken$(dirname "$tool")"
printf '#!/bin/sh\necho system tool\n' > "$root/taken$tool"
DESTDIR="$root/taken" cmake --install "$build" --component log-tool >/dev/null
[ "$(cat "$root/taken$tool")" = "$(printf '#!/bin/sh\necho system tool')" ] || { echo "existing tool replaced"; exit 1; }

mkdir -p "$root/dangling$(dirname "$tool")"
ln -s /nonexistent "$root/dangling$tool"
DESTDIR="$root/dangling" cmake --install "$build" --component log-tool >/dev/null
[ "$(readlink "$root/dangling$tool")" = /nonexistent ] || { echo "existing link replaced"; exit 1; }
echo "install rule ok"
