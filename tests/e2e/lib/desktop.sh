#!/usr/bin/env bash
# Helpers of the desktop tests: a private X server, the client's main window,
# a window manager's close request, and clicks the toolkit never misses.
# Source this file after setting `scratch` (a scratch folder).
#
#   trap desktop_cleanup EXIT  -> ends the client ($client_pid) and the X server,
#                                 removes $scratch unless VELMORA_KEEP_SCRATCH is set
#   desktop_start_xvfb         -> Xvfb on a free display (screen VELMORA_XVFB_SCREEN,
#                                 1600x1000x24 by default); sets DISPLAY and xvfb_pid
#   desktop_build_wm_delete    -> compiles "$scratch/wm_delete WINDOW", which sends
#                                 WM_DELETE_WINDOW the way a window manager does
#   desktop_find_window PID    -> sets `window` to the client's main window
#   desktop_wait_drawn [N] [S] -> waits (at most S seconds, 30 by default) until
#                                 the client has drawn N more frames (1 by default)
#                                 with every glyph its texts need in place
#   desktop_click WINDOW X Y   -> a left click at window coordinates
#
# The client reports its drawn frames to $VELMORA_FRAME_REPORT (exported by
# desktop_start_xvfb; remove the file before starting another client). A
# visible window draws at least once a second, so a wait for frames is short.

# The client under test never asks the router of the machine's network to
# map a port.
export VELMORA_PORT_MAPPING=off
xvfb_pid=
client_pid=

desktop_cleanup() {
    [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    [ -n "${VELMORA_KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
}

DESKTOP_WINDOW_TITLE='^Velmora BitTorrent Client - Tavrin Real P2P & WebSeed Engine$'

desktop_start_xvfb() {
    export VELMORA_FRAME_REPORT=$scratch/frame_report
    local attempt display
    # A display number of our own, picked at random far from the usual
    # ones: on a machine where several test runs start X servers at the same
    # time, the server's own search (-displayfd) can hand two of them the
    # same number, and a client then reaches the wrong server or none.
    # -noreset: without it the server resets whenever its last client leaves
    # (a test ends one client before starting the next), and a client that
    # connects during the reset fails to open the display.
    for attempt in $(seq 1 10); do
        display=$(( 200 + RANDOM % 700 ))
        [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ] && continue
        Xvfb ":$display" -screen 0 "${VELMORA_XVFB_SCREEN:-1600x1000x24}" -nolisten tcp -noreset >"$scratch/xvfb.log" 2>&1 &
        xvfb_pid=$!
        export DISPLAY=:$display
        # A client in a network namespace of its own cannot see the server's
        # abstract socket; it needs the socket file. Then the server must
        # answer, and still be ours.
        for _ in $(seq 1 100); do
            kill -0 "$xvfb_pid" 2>/dev/null || break
            if [ -S "/tmp/.X11-unix/X$display" ] &&
               { ! command -v xdpyinfo >/dev/null || timeout 5 xdpyinfo >/dev/null 2>&1; }; then
                return 0
            fi
            sleep 0.1
        done
        echo "Xvfb on :$display did not start (attempt $attempt):"
        cat "$scratch/xvfb.log"
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=
    done
    echo "no X server could be started"
    return 1
}

desktop_build_wm_delete() {
    cat >"$scratch/wm_delete.c" <<'C'
#include <X11/Xlib.h>
#include <stdlib.h>
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 1;
    XEvent e = {0};
    e.xclient.type = ClientMessage;
    e.xclient.window = (Window)strtoul(argv[1], NULL, 0);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
}
C
    cc -o "$scratch/wm_delete" "$scratch/wm_delete.c" -lX11
}

desktop_find_window() {  # pid of the client
    window=
    for _ in $(seq 1 150); do
        window=$(timeout 10 xdotool search --name "$DESKTOP_WINDOW_TITLE" 2>/dev/null | head -1 || true)
        [ -n "$window" ] && return 0
        if ! kill -0 "$1" 2>/dev/null; then
            echo "client ended early"
            kill -0 "$xvfb_pid" 2>/dev/null || { echo "the X server is gone:"; cat "$scratch/xvfb.log"; }
            return 1
        fi
        sleep 0.2
    done
    echo "no window"
    return 1
}

# The client's report: "drawn=N settled=0|1"; prints N and the settled flag
# (0 0 before the first drawn frame).
desktop_frame_state() {
    local line
    line=$(cat "$VELMORA_FRAME_REPORT" 2>/dev/null || true)
    if [[ "$line" =~ drawn=([0-9]+)\ settled=([01]) ]]; then
        echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
    else
        echo "0 0"
    fi
}

# Frames the client showed from its kept copy of the last image (0 before any).
desktop_kept_frames() {
    local line
    line=$(cat "$VELMORA_FRAME_REPORT" 2>/dev/null || true)
    if [[ "$line" =~ kept=([0-9]+) ]]; then echo "${BASH_REMATCH[1]}"; else echo 0; fi
}

desktop_wait_drawn() {  # [frames] [seconds]
    local frames=${1:-1} seconds=${2:-30} drawn settled
    read -r drawn settled < <(desktop_frame_state)
    local target=$(( drawn + frames )) until=$(( SECONDS + seconds ))
    while [ "$SECONDS" -le "$until" ]; do
        read -r drawn settled < <(desktop_frame_state)
        [ "$drawn" -ge "$target" ] && [ "$settled" = 1 ] && return 0
        sleep 0.05
    done
    echo "no settled frame drawn within ${seconds} s (report: $(cat "$VELMORA_FRAME_REPORT" 2>/dev/null))"
    return 1
}

desktop_click() {  # window x y
    timeout 10 xdotool mousemove --window "$1" "$2" "$3"
    sleep 0.3  # a frame with the pointer over the control before the press
    # Press and release in separate frames, so neither is lost.
    timeout 10 xdotool mousedown 1
    sleep 0.15
    timeout 10 xdotool mouseup 1
}
