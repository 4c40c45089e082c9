#!/usr/bin/env bash
# Checks the tree's formatting, then builds and runs every test: the unit tests in the normal build
# and under AddressSanitizer and UndefinedBehaviorSanitizer, and short runs of each fuzz target. The
# sanitizer tree (clang) holds the fuzz targets too, so the sources are built twice, not three
# times.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

./scripts/install-deps.sh
./scripts/check-format.sh

./scripts/build.sh release
ctest --preset release -j "$jobs"

./scripts/build.sh asan
ctest --preset asan -j "$jobs"

./scripts/fuzz.sh "${QUILL_FUZZ_SECONDS:-20}"
