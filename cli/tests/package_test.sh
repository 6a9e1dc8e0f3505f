#!/usr/bin/env bash
# Builds the .deb with CPack, unpacks it into a temporary folder and runs the packaged launcher
# from an unrelated folder: the package must hold everything the launcher needs.
set -euo pipefail
BUILD_DIR="$1"
out=$(mktemp -d /tmp/zelto-package.XXXXXX)
root=$(mktemp -d /tmp/zelto-package-root.XXXXXX)
home=$(mktemp -d /tmp/zelto-home.XXXXXX)
trap 'rm -rf "$out" "$root" "$home"' EXIT

(cd "$BUILD_DIR" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
dpkg-deb --field "$deb" Package Version Depends
dpkg-deb -x "$deb" "$root"
cd "$home"
test "$(HOME="$home" "$root/usr/bin/zelto" --version)" = "0.1.3"
HOME="$home" "$root/usr/bin/zelto" demo >/dev/null 2>"$out/log.txt"
for name in Vindle "Threat DB" Quarantine Dravel Sensor; do
  grep -q "✅ $name" "$out/log.txt" || { echo "component $name not found in the package"; exit 1; }
done
echo "package test passed"
