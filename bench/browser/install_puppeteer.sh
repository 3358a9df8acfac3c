#!/usr/bin/env bash
# Installs puppeteer-core from the npm registry into DIR/node_modules for the
# Firefox peer of bench_browser_runtime. Idempotent and cached: a second run
# with the same version does nothing. Nothing of it is ever committed.
# puppeteer-core downloads no browser; it drives the Firefox the benchmark
# started, over WebDriver BiDi. 24.x is the newest line that runs on
# Debian 12's Node 20.
set -euo pipefail
dir=${1:?usage: install_puppeteer.sh DIR}
package=puppeteer-core@24.43.1
marker="$dir/.installed-$package"

mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
[[ -f $marker ]] && exit 0
npm install --prefix "$dir" --no-save --no-package-lock --no-audit --no-fund --ignore-scripts --loglevel=error \
  "$package" >&2
test -s "$dir/node_modules/puppeteer-core/package.json" || { echo "install_puppeteer.sh: puppeteer-core missing after npm install" >&2; exit 1; }
touch "$marker"
