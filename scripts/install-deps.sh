#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need. Idempotent; runs as root
# (or through sudo) on a fresh machine.
set -euo pipefail

packages=(
    cmake ninja-build g++ clang clang-format
    libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
    qt6-base-dev qt6-base-dev-tools libgl-dev qt6-webengine-dev libgmime-3.0-dev
    pkg-config xvfb xauth hyperfine time
    libxml2-dev libhivex-dev
    # msgconvert needs Email::Address, which its own package does not pull in; python3-pypff is
    # a third reader of the PST output.
    pff-tools python3-pypff pst-utils libemail-outlook-message-perl libemail-address-perl unrtf
    # The mbox output is read back with Python's mailbox module.
    python3
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

# The sanitizer and fuzzer runtimes of the installed clang: their package is named after clang's
# major version (libclang-rt-N-dev, or libclang-common-N-dev on releases before it was split out).
if ! command -v clang >/dev/null 2>&1; then
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends clang
fi
clang_major=$(clang -dumpversion | cut -d. -f1)
if apt-cache show "libclang-rt-$clang_major-dev" >/dev/null 2>&1; then
    packages+=("libclang-rt-$clang_major-dev")
else
    packages+=("libclang-common-$clang_major-dev")
fi

# Node.js and npm run the npm readers below; a Node.js from elsewhere (with its own npm) is kept.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The npm readers of the PST and MSG output, at the versions tests/npm/package-lock.json pins,
# into tests/npm/node_modules; skipped when that lock file is what was installed last.
npm_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/npm"
stamp="$npm_dir/node_modules/.installed-lock.json"
if ! cmp -s "$npm_dir/package-lock.json" "$stamp"; then
    (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$npm_dir/package-lock.json" "$stamp"
fi
