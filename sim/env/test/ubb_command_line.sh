#!/bin/bash
# ./ubb as a command line: help exits 0, a wrong command line is refused on
# standard error with status 2 before anything is installed or built, and a
# built tree is configured again only when its options change.  The build
# steps run in a copy of ./ubb beside a project of no sources, with meson
# logged and the board environment, the image install and the package
# manager stubbed, so nothing of the real trees is touched.
# Usage: ubb_command_line.sh SOURCE-DIR
set -uo pipefail
SRC=$(cd "${1:?usage: ubb_command_line.sh SOURCE-DIR}" && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The stubs: each call is logged as "NAME ARGS".
LOG=$T/calls
mkdir -p "$T/bin"
for tool in apt-get dpkg-query; do
    cat >"$T/bin/$tool" <<STUB
#!/bin/bash
echo "$tool \$*" >>"$LOG"
[ "$tool" = dpkg-query ] && printf 'install ok installed'
exit 0
STUB
done
cat >"$T/bin/meson" <<STUB
#!/bin/bash
echo "meson \$*" >>"$LOG"
exec $(command -v meson) "\$@"
STUB
chmod +x "$T/bin/"*
export PATH=$T/bin:$PATH

# The project: ./ubb and the project's options, no sources; the scripts
# ./ubb runs after the build log their call.
P=$T/project
mkdir -p "$P/sim/env" "$P/bench"
cp "$SRC/ubb" "$SRC/meson_options.txt" "$P/"
echo "project('p', 'cpp')" >"$P/meson.build"
for script in sim/env/board-env sim/env/install-image bench/run; do
    printf '#!/bin/bash\necho "%s $*" >>"%s"\n' "${script##*/}" "$LOG" >"$P/$script"
    chmod +x "$P/$script"
done

# run ARGS...: ./ubb's status, standard output and error in RC, OUT, ERR.
run() {
    : >"$LOG"
    (cd "$P" && timeout 120 ./ubb "$@" >"$T/out" 2>"$T/err")
    RC=$?
    OUT=$(cat "$T/out")
    ERR=$(cat "$T/err")
}

# Help: the usage alone on standard output, status 0.
for args in --help -h help; do
    run $args
    [ "$RC" = 0 ] || fail "./ubb $args exits $RC"
    grep -q '^  ./ubb sim --until-ready' <<<"$OUT" || fail "./ubb $args: no usage: $OUT"
    grep -q 'set -e\|pipefail' <<<"$OUT" && fail "./ubb $args prints the script's code: $OUT"
    [ -z "$ERR" ] || fail "./ubb $args writes to standard error: $ERR"
done

# Wrong command lines: ARGS | what standard error says.  Each is refused
# at once: nothing installed, nothing configured or built.
while IFS='|' read -r args said; do
    args=$(echo $args) said=${said# }
    # shellcheck disable=SC2086
    run $args
    [ "$RC" = 2 ] || fail "./ubb $args exits $RC, not 2"
    grep -qF "$said" <<<"$ERR" || fail "./ubb $args: standard error lacks \"$said\": $ERR"
    [ -z "$OUT" ] || fail "./ubb $args writes to standard output: $OUT"
    [ ! -s "$LOG" ] || fail "./ubb $args ran before refusing: $(cat "$LOG")"
done <<'CASES'
                            | ubb: no command given
bogus                       | ubb: unknown command: bogus
help me                     | ubb: help takes no arguments
test now                    | ubb: test takes no arguments
bench extra                 | ubb: bench takes no arguments
sim --no-wait               | ubb: --no-wait needs a COMMAND
sim --until-ready busctl    | ubb: --until-ready takes no COMMAND
sim --untilready            | ubb: unknown option of sim: --untilready
CASES

# The release build: set up on the first run, left as it is on the next.
configures() { grep -c '^meson \(setup\|configure\)' "$LOG"; }
run sim --until-ready
[ "$RC" = 0 ] || fail "first ./ubb sim --until-ready exits $RC: $ERR"
grep -q '^meson setup .*build-release' "$LOG" || fail "the first run set nothing up: $(cat "$LOG")"
grep -q '^board-env .*sim-view --serve --until-ready$' "$LOG" || fail "the first run started no board: $(cat "$LOG")"
ninja_file=$P/build-release/build.ninja
before=$(stat -c %Y.%s "$ninja_file" 2>/dev/null)
sleep 1.1
run sim --until-ready
[ "$RC" = 0 ] || fail "second ./ubb sim --until-ready exits $RC: $ERR"
[ "$(configures)" = 0 ] || fail "a built tree was configured again: $(cat "$LOG")"
[ "$(stat -c %Y.%s "$ninja_file" 2>/dev/null)" = "$before" ] ||
    fail "the second run rewrote build.ninja"
grep -q '^board-env .*sim-view --serve --until-ready$' "$LOG" || fail "the second run started no board"

# An option changed by hand is set back as ./ubb wants it; bench the same.
option() { # BUILD NAME
    meson introspect "$1" --buildoptions | python3 -c '
import json, sys
print(next(o["value"] for o in json.load(sys.stdin) if o["name"] == sys.argv[1]))' "$2"
}
meson configure "$P/build-release" -Dbench=false -Db_sanitize=address >/dev/null
run bench
[ "$RC" = 0 ] || fail "./ubb bench exits $RC: $ERR"
[ "$(configures)" = 1 ] || fail "changed options were not set back once: $(cat "$LOG")"
[ "$(option "$P/build-release" bench)" = True ] || fail "bench not set back to true"
[ "$(option "$P/build-release" b_sanitize)" = none ] || fail "b_sanitize not set back to none"
grep -q '^run ' "$LOG" || fail "./ubb bench ran no benchmarks: $(cat "$LOG")"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "ubb command line: OK"
