#!/bin/bash
# What a CI run costs on a small machine: a fresh clone of this checkout's
# HEAD, `CI=true .ci/run` pinned to a few cores (taskset) with an empty
# compiler cache, and its per-phase report (wall and CPU time of each build,
# the suites, the fuzzers and the TSan run, and the ten longest suites).
#   bench/ci_budget.sh [--cpus 0,1] [--warm-cache]
# The report and the run's whole output go to $UBB_CI_BUDGET_DIR (default
# /tmp/ubb-ci-budget) beside the clone.
set -euo pipefail
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cpus=0,1
warm=false
while [ $# -gt 0 ]; do
    case "$1" in
        --cpus) cpus=$2; shift 2 ;;
        --warm-cache) warm=true; shift ;;
        *) echo "usage: $0 [--cpus LIST] [--warm-cache]" >&2; exit 2 ;;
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
start=$(date +%s)
rc=0
(cd "$out/main" && taskset -c "$cpus" env "${env_args[@]}" CI=true .ci/run) \
    >"$out/ci.log" 2>&1 || rc=$?
end=$(date +%s)
{
    echo "cores: $cpus ($(taskset -c "$cpus" nproc)), cache: $([ "$warm" = true ] && echo warm || echo empty)"
    echo "commit: $(git -C "$out/main" rev-parse --short HEAD)"
    echo "total wall: $((end - start)) s, exit $rc"
    sed -n '/^phase  /,$p' "$out/ci.log"
} | tee "$out/report.txt"
exit $rc
