#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build ccache pkg-config
  libssl-dev libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libcpp-httplib-dev
  libhowardhinnant-date-dev tzdata libstb-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmnl-dev libnftables-dev
  openssh-server openssh-client dropbear-bin passwd util-linux iproute2 nftables
  curl ca-certificates openssl
  clang-16 libclang-rt-16-dev
  python3 jq shellcheck
  libqrencode-dev zbar-tools librsvg2-bin
  libsystemd-dev dbus-daemon
  chromium
  wireguard-go wireguard-tools iperf3 tcpdump iputils-ping
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The control page's browser test: playwright-core at the version pinned in its
# package-lock.json, driving the chromium above (it downloads no browser).
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e/browser"
if [ ! -d "$browser_tests/node_modules/playwright-core" ] && command -v npm >/dev/null; then
  (cd "$browser_tests" && npm ci --no-audit --no-fund)
fi
