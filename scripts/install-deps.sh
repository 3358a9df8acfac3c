#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent: when everything is present it only runs dpkg-query and exits.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  nlohmann-json3-dev libcurl4-openssl-dev librabbitmq-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libpng-dev libjpeg62-turbo-dev
  pybind11-dev python3-dev libcli11-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium chromium-driver xvfb xauth rabbitmq-server erlang-ssl openssl openjdk-17-jre-headless curl
  libsimdjson-dev python3-pydantic python3-selenium python3-pika ca-certificates
  nodejs npm
  g++-mingw-w64-x86-64-posix wine wine64 googletest
  libarchive-dev tinyproxy-bin webkit2gtk-driver firefox-esr systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  # A node build from elsewhere may bundle npm (and conflict with Debian's);
  # a working npm command is what the tests need.
  if [[ $p == nodejs || $p == npm ]] && command -v npm >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The downloaded packages are installed now; their archives (some 1.7 GB with
# wine and Chromium) would only take disk the build needs.
$SUDO apt-get clean
