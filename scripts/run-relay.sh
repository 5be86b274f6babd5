#!/usr/bin/env bash
# The relay serving this machine's log, from a fresh machine: installs the
# Debian packages, builds, installs the programs (and the journal-backed `log`
# tool where the system has none), then runs `mosslark-relay serve`.
#
#   scripts/run-relay.sh [--port PORT]
#
# The access token comes from MOSSLARK_TOKEN, else from the token file
# ($XDG_CONFIG_HOME/mosslark/token, made with a fresh random token on first
# use, readable only by you). Set MOSSLARK_NO_AUTH=1 to serve without a token
# (trusted networks only).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Only what `cmake --install` installs: the programs, the stand-ins and the man
# pages. The tests and benchmarks are built by scripts/test.sh.
scripts/build.sh default mosslark-relay MossLarkTunneld mosslark-client mosslark-mcp mosslark-tunnelctl log codesign launchctl man_pages
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" cmake --install build >/dev/null

relay=/usr/local/bin/mosslark-relay
if [[ "${MOSSLARK_NO_AUTH:-}" == 1 ]]; then
  exec "$relay" serve --no-auth "$@"
fi
if [[ -z "${MOSSLARK_TOKEN:-}" ]]; then
  token_file="${XDG_CONFIG_HOME:-$HOME/.config}/mosslark/token"
  if [[ ! -s "$token_file" ]]; then
    mkdir -p "$(dirname "$token_file")"
    (umask 077 && openssl rand -hex 24 > "$token_file")
    echo "run-relay: new access token written to $token_file" >&2
  fi
  MOSSLARK_TOKEN=$(cat "$token_file")
  echo "run-relay: clients authenticate with the token in $token_file" >&2
fi
exec "$relay" serve --token "$MOSSLARK_TOKEN" "$@"
