#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Pontrel
# need, and only those that are missing. When everything is present this costs
# one dpkg query and touches no network.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config make git lld
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libre2-dev
  libcurl4-openssl-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libprotoc-dev
  libsqlite3-dev sqlite3
  libpq-dev postgresql
  libssl-dev libcrypt-dev
  libspdlog-dev libfmt-dev
  libyaml-cpp-dev libexpat1-dev
  zlib1g-dev libbrotli-dev
  libhiredis-dev
  libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjemalloc-dev
  golang-go golang-github-hashicorp-go-plugin-dev golang-google-grpc-dev golang-goprotobuf-dev
  golang-golang-x-net-dev
)

missing=()
while read -r name status; do
  [ "$status" = "installed" ] || missing+=("$name")
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)

# dpkg-query prints nothing at all for names it has never heard of.
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || {
    [[ " ${missing[*]-} " == *" $p "* ]] || missing+=("$p")
  }
done

# Node.js and npm run the official client libraries in the integration
# tests. Debian 12's nodejs is Node 18, and npm is a package of its own
# there. Installed only when the command is missing, so a Node.js set up
# another way (one that brings its own npm) is left alone.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
