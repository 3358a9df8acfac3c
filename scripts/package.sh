#!/usr/bin/env bash
# Builds the Debian package of the packaged agent:
#   build-package/package/korvane-desktop_<version>_<arch>.deb
# holding /usr/bin/korvane-desktop, the systemd user unit that keeps it
# running (/usr/lib/systemd/user/korvane-desktop.service, from packaging/linux)
# and the README with the backend-mode drop-in under /usr/share/doc.
#
# A build of its own (PACKAGE_BUILD_DIR, default build-package) with
# -DKORVANE_PACKAGED=ON and without tests or benchmarks. The production
# defaults carry the deployment's hosts, given at build time:
#   KORVANE_APP_HOST, KORVANE_API_HOST, KORVANE_CDN_HOST, KORVANE_JMETER_REPORT_HOST
# (each unset one keeps the build's .invalid placeholder). Secrets are never
# built in: the deployment's environment supplies them to the agent.
#
#   ./scripts/package.sh            then: sudo apt install ./build-package/package/korvane-desktop_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${PACKAGE_BUILD_DIR:-build-package}

./scripts/install-deps.sh

hosts=()
for name in KORVANE_APP_HOST KORVANE_API_HOST KORVANE_CDN_HOST KORVANE_JMETER_REPORT_HOST; do
  if [ -n "${!name:-}" ]; then hosts+=("-D$name=${!name}"); fi
done
LAUNCHER=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_PACKAGED=ON \
  -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF "${LAUNCHER[@]}" "${hosts[@]}" >/dev/null
cmake --build "$BUILD_DIR" --target korvane-desktop -j"${JOBS:-$(nproc)}"
rm -f "$BUILD_DIR"/package/korvane-desktop_*.deb
(cd "$BUILD_DIR" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
deb=$(ls "$BUILD_DIR"/package/korvane-desktop_*.deb)
echo "package: $deb"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends
# grep reads the whole listing (no -q): an early exit would fail the pipe.
dpkg-deb -c "$deb" | grep ' ./usr/lib/systemd/user/korvane-desktop.service$' >/dev/null ||
  { echo "package.sh: the user unit is missing from $deb" >&2; exit 1; }
