#!/usr/bin/env bash
# Installs every build and test dependency. Safe to run again; never asks questions.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libboost1.81-dev libcurl4-openssl-dev libssl-dev libyaml-cpp-dev
  nlohmann-json3-dev libminiupnpc-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wireguard-tools wireguard-go iproute2 iptables nftables
  miniupnpd miniupnpc ufw iw procps iputils-ping python3 openssl curl
  python3-aiohttp python3-cryptography python3-aiosmtpd
  dpkg-dev fakeroot lintian systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
# miniupnpd asks about its external interface through debconf; answer it up front.
echo "miniupnpd miniupnpd/start_daemon boolean false" | "${sudo_cmd[@]}" debconf-set-selections 2>/dev/null || true
"${sudo_cmd[@]}" apt-get update -qq </dev/null
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}" </dev/null
