#!/bin/sh
# Installs puppeteer-core (the DevTools protocol driver; it downloads no
# browser) into the build tree for the browser view's tests, once. Exits 77
# with the reason when the browser or npm cannot be had.
set -eu
dir="$MOSSLARK_BUILD_DIR/tests/view/node"
if [ ! -x /usr/bin/chromium ]; then
  echo "skipped: Chromium is not installed at /usr/bin/chromium (apt-get install chromium)"
  exit 77
fi
if [ -f "$dir/node_modules/puppeteer-core/package.json" ]; then
  echo "puppeteer-core is in $dir"
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "skipped: npm is not installed, so puppeteer-core cannot be had"
  exit 77
fi
mkdir -p "$dir"
# PUPPETEER_SKIP_DOWNLOAD: the tests use Debian's Chromium.
if ! PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$dir" --no-audit --no-fund --no-save puppeteer-core@24 >"$dir/npm.log" 2>&1; then
  echo "skipped: npm could not install puppeteer-core (see $dir/npm.log):"
  tail -n 5 "$dir/npm.log"
  exit 77
fi
echo "installed puppeteer-core into $dir"
