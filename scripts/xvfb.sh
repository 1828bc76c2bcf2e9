# SPDX-License-Identifier: MIT
# A private X server for running the console without a display: sourced by
# the end-to-end tests and the benchmarks.

# start_xvfb DIR: starts Xvfb on a display of its own choosing (its screen
# XVFB_SCREEN, 1024x768x24 unless set), its log in
# DIR/xvfb.log; sets XVFB_PID (also when it fails, so that the caller can
# kill it) and exports DISPLAY. Fails, with the log on stderr, when the
# server is not up within 10 s.
# It does not reset itself when its last client leaves (-noreset): a
# program that connected during that reset found no display, and on a
# loaded machine the next console or window manager often came just then.
start_xvfb() {
    local fdfile=$1/display i
    Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1024x768x24}" -nolisten tcp -noreset 3>"$fdfile" >"$1/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for i in $(seq 100); do
        [ -s "$fdfile" ] && break
        sleep 0.1
    done
    if [ ! -s "$fdfile" ]; then
        echo "Xvfb did not start" >&2
        cat "$1/xvfb.log" >&2
        return 1
    fi
    export DISPLAY=:$(head -1 "$fdfile")
}
