#!/bin/bash
# SPDX-License-Identifier: MIT
# scripts/setup.sh's package installation, with the package tools, sudo and
# cmake replaced by stand-ins that record how they were called: as root and
# as a user, when the installation works and when it fails, and when
# nothing is missing.
source "$(dirname "$0")/../e2e/e2e_lib.sh"
SETUP=$(cd "$(dirname "$0")/../.." && pwd)/scripts/setup.sh

STUBS=$E2E_TMP/stubs
mkdir -p "$STUBS"
stub() { # stub NAME BODY: a stand-in for the program NAME
    printf '#!/bin/bash\n%s\n' "$2" >"$STUBS/$1"
    chmod +x "$STUBS/$1"
}
# Every package is missing unless FAKE_INSTALLED is set.
stub dpkg-query '[ -n "${FAKE_INSTALLED:-}" ] && echo "install ok installed"; exit 0'
stub id '[ "$1" = -u ] && echo "$FAKE_UID"'
stub sudo 'echo "sudo $*" >>"$CALLS"; exec "$@"'
stub apt-get 'echo "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >>"$CALLS"
for i in $(seq 40); do echo "apt says line $i"; done
[ "$1" = install ] && exit "$FAKE_APT_STATUS"; exit 0'
stub cmake 'echo "cmake $*" >>"$CALLS"'

# setup UID APT_STATUS [installed]: runs setup.sh; sets STATUS, OUT, ERR.
setup() {
    local case_dir=$E2E_TMP/case$((++CASES))
    mkdir -p "$case_dir"
    export CALLS=$case_dir/calls BUILD=$case_dir/build
    : >"$CALLS"
    STATUS=0
    env PATH="$STUBS:$PATH" FAKE_UID="$1" FAKE_APT_STATUS="$2" FAKE_INSTALLED="${3:-}" BUILD_DIR="$BUILD" \
        bash "$SETUP" >"$case_dir/out" 2>"$case_dir/err" || STATUS=$?
    OUT=$(cat "$case_dir/out")
    ERR=$(cat "$case_dir/err")
}
CASES=0
called() { grep -qE "$1" "$CALLS"; }

echo "# as root, the installation works"
setup 0 0
check "succeeds" test "$STATUS" -eq 0
check "says what it installs, in one line" test "$(grep -c . <<<"$OUT")" -eq 1 -a "${OUT:0:12}" = "Installing: "
check "shows none of the package manager's output" test -z "$(grep -F 'apt says' <<<"$OUT$ERR")"
check "keeps it in the log" test "$(grep -c 'apt says' "$BUILD/setup-packages.log")" -eq 80
check "installs without recommended packages, asking nothing" \
    called '^apt-get install -y --no-install-recommends .* DEBIAN_FRONTEND=noninteractive$'
check "without sudo" test -z "$(grep '^sudo' "$CALLS")"
check "then builds" called '^cmake --build '

echo "# as a user, the installation works"
setup 1000 0
check "succeeds" test "$STATUS" -eq 0
check "updates and installs through sudo" test "$(grep -c '^sudo ' "$CALLS")" -eq 2
check "the package manager still asks nothing" \
    called '^apt-get install -y --no-install-recommends .* DEBIAN_FRONTEND=noninteractive$'

echo "# the installation fails"
setup 0 100
check "fails" test "$STATUS" -ne 0
check "shows the package manager's output" test "$(grep -c 'apt says' <<<"$ERR")" -eq 80
check "names the log" grep -qF "$BUILD/setup-packages.log" <<<"$ERR"
check "builds nothing" test -z "$(grep '^cmake' "$CALLS")"

echo "# nothing is missing"
setup 1000 0 yes
check "succeeds" test "$STATUS" -eq 0
check "calls no package manager and no sudo" test -z "$(grep -E '^(apt-get|sudo)' "$CALLS")"
check "says nothing of installing" test -z "$(grep Installing <<<"$OUT")"
check "builds" called '^cmake --build '

e2e_finish
