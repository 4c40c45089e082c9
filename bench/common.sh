# Shared set-up of the shell benchmarks, sourced by them: the build, the 1 GiB store and
# hyperfine. Sets build_dir and runs; builds scan_bench and the targets in the caller's
# extra_targets array; writes $store when it does not exist.
#   BUILD_DIR (default build/bench, configured with the bench preset), RUNS (default 10),
#   store: set by the caller (the 1 GiB store, written on first use).
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build_dir=${BUILD_DIR:-build/bench}
runs=${RUNS:-10}

command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }
if [[ -z ${BUILD_DIR:-} ]]; then
    cmake --preset bench >/dev/null
fi
cmake --build "$build_dir" --target scan_bench "${extra_targets[@]}"

if [[ ! -f $store ]]; then
    echo "writing $store (1 GiB, every fifth message deleted)"
    "$build_dir/bench/scan_bench" write "$store" 1024
fi
