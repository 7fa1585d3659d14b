#!/usr/bin/env bash
# Builds the Go test plugin in GOPATH mode against the Debian-packaged Go
# libraries (golang-github-hashicorp-go-plugin-dev and its dependencies),
# with the plugin protocol's Go code generated from proto/plugin.proto.
#   build.sh <output executable> <work dir>
set -euo pipefail
out=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
gopath=$work/gopath
rm -rf "$gopath"
mkdir -p "$gopath/src/pontreltest/pluginpb" "$gopath/src/pontreltest/goplugin"
cp "$root/proto/plugin.proto" "$gopath/src/pontreltest/pluginpb/"
protoc -I"$gopath/src/pontreltest/pluginpb" \
  --go_out=plugins=grpc:"$gopath/src/pontreltest/pluginpb" \
  "$gopath/src/pontreltest/pluginpb/plugin.proto"
cp "$here/main.go" "$gopath/src/pontreltest/goplugin/"
cd "$gopath/src/pontreltest/goplugin"
# Two build jobs at most: the machine is shared.
GO111MODULE=off GOPATH="$gopath:/usr/share/gocode" GOCACHE="$work/gocache" GOFLAGS= \
  go build -p 2 -o "$out" .
