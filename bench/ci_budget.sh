#!/bin/bash
# What a CI run costs on a small machine: a fresh clone of this checkout's
# HEAD, `CI=true .ci/run` pinned to a few cores (taskset) with an empty
# compiler cache, and its per-phase report (wall and CPU time of each build,
# the suites, the fuzzers and the TSan run, and the ten longest suites).
#   bench/ci_budget.sh [--cpus 0,1] [--warm-cache] [--load]
# --load keeps a busy loop on each of those cores for the run's length, so
# CI gets a share of them the way it would on a slow, busy machine.
# The report and the run's whole output go to $UBB_CI_BUDGET_DIR (default
# /tmp/ubb-ci-budget) beside the clone.
set -euo pipefail
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=0,1
warm=false
load=false
while [ $# -gt 0 ]; do
    case "$1" in
        --cpus) cpus=$2; shift 2 ;;
        --warm-cache) warm=true; shift ;;
        --load) load=true; shift ;;
        *) echo "usage: $0 [--cpus LIST] [--warm-cache] [--load]" >&2; exit 2 ;;
    esac
done
out=${UBB_CI_BUDGET_DIR:-/tmp/ubb-ci-budget}
rm -rf "$out"
mkdir -p "$out"
# CI clones main with the shared folder beside it.
git clone -q "$SRC" "$out/main"
ln -s "$(cd "$SRC/.." && pwd)/shared" "$out/shared"
env_args=()
if [ "$warm" = false ]; then
    mkdir -p "$out/ccache"
    env_args+=(CCACHE_DIR="$out/ccache")
fi
# One busy loop pinned to each core of the list.  They end with this script
# however it ends (failure, Ctrl-C, kill), and by themselves once it is gone
# even after a kill -9.  CI runs as a process group of its own (job control:
# so SIGINT is not ignored in it, as it is in a plain background job) that an
# interrupt ends too.
loaders=()
ci=
stop_all() {
    [ -z "$ci" ] || kill -TERM -- "-$ci" 2>/dev/null || true
    [ ${#loaders[@]} -eq 0 ] || kill "${loaders[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    ci= loaders=()
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
if [ "$load" = true ]; then
    for cpu in $(taskset -c "$cpus" python3 -c \
        'import os; print(*sorted(os.sched_getaffinity(0)))'); do
        taskset -c "$cpu" bash -c '
            while kill -0 "$1" 2>/dev/null; do
                for ((i = 0; i < 1000000; i++)); do :; done
            done' loader $$ &
        loaders+=($!)
    done
fi
start=$(date +%s)
rc=0
set -m
(cd "$out/main" && exec taskset -c "$cpus" env "${env_args[@]}" CI=true .ci/run) \
    >"$out/ci.log" 2>&1 &
ci=$!
set +m
wait "$ci" || rc=$?
ci=
end=$(date +%s)
{
    echo "cores: $cpus ($(taskset -c "$cpus" nproc)), cache: $([ "$warm" = true ] && echo warm || echo empty), load: $([ "$load" = true ] && echo "a busy loop on each core" || echo none)"
    echo "commit: $(git -C "$out/main" rev-parse --short HEAD)"
    echo "total wall: $((end - start)) s, exit $rc"
    sed -n '/^phase  /,$p' "$out/ci.log"
} | tee "$out/report.txt"
exit $rc
