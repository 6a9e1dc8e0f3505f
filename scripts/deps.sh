#!/usr/bin/env bash
# Installs the Debian packages (and npm packages, when the browser tests are present)
# that building and testing need. Quiet and fast when everything is already there.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libpcre2-dev nlohmann-json3-dev libssl-dev libboost-dev libcli11-dev
  libfuzzy-dev liburiparser-dev libtree-sitter-dev libpsl-dev libyaml-cpp-dev libsimdjson-dev
  libnats-dev nats-server
  libgtest-dev libgmock-dev libbenchmark-dev
  libseccomp-dev
  wrk python3 util-linux ccache
  clang libclang-rt-14-dev
)
if [ -f console/page/tests/package.json ]; then
  PACKAGES+=(chromium)
fi
if [ -f console/page/tests/package.json ] || [ -f components/vindle/grammar/package.json ]; then
  # Node.js may come from Debian or from another source that bundles npm (whose own nodejs
  # package then conflicts with Debian's npm): ask for the commands, not the packages.
  command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
  command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser tests: playwright-core only drives the system chromium; it never downloads a browser.
if [ -f console/page/tests/package.json ]; then
  if [ ! -d console/page/tests/node_modules/playwright-core ]; then
    echo "deps: installing npm packages for the browser tests"
    (cd console/page/tests && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
  fi
fi

# The bash grammar's C sources for the input scanner come from the npm registry, pinned by the
# lock file. Nothing runs under node: install scripts (native bindings) are skipped. The copy
# of the lock file kept beside them tells when a changed lock needs a new install.
grammar=components/vindle/grammar
if [ -f "$grammar/package.json" ]; then
  if ! cmp -s "$grammar/package-lock.json" "$grammar/node_modules/.zelto-installed-lock" 2>/dev/null; then
    echo "deps: installing the bash grammar sources for the scanner"
    (cd "$grammar" && npm ci --ignore-scripts --no-audit --no-fund --silent &&
      cp package-lock.json node_modules/.zelto-installed-lock)
  fi
fi
