#!/usr/bin/python3
"""Measures the rate at which a file fills while a command runs.

Usage: rate_probe.py FILE SIZE TIMEOUT RESULT -- COMMAND...

Runs COMMAND, polls the bytes FILE holds on disk (allocated blocks: the
downloaders in the lab write pieces into sparse files) every 50 ms, and
prints one line "RATE <bytes per second> <seconds>" over the span from 10 %
to 90 % of SIZE into RESULT, so that connecting and the last pieces do not
count; "RATE 0 0" when the file never got that far. Exits with COMMAND's
status (124 when TIMEOUT seconds passed first).
"""
import os
import subprocess
import sys
import time


def held(path):
    try:
        return os.stat(path).st_blocks * 512
    except OSError:
        return 0


def main():
    path, size, timeout, result = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    command = sys.argv[sys.argv.index("--") + 1:]
    low, high = size * 0.10, size * 0.90
    t_low = t_high = None
    b_low = b_high = 0
    started = time.monotonic()
    child = subprocess.Popen(command)
    status = None
    while status is None:
        now = time.monotonic()
        if now - started > timeout:
            child.kill()
            child.wait()
            status = 124
            break
        got = held(path)
        if t_low is None and got >= low:
            t_low, b_low = now, got
        if t_high is None and got >= high:
            t_high, b_high = now, got
        time.sleep(0.05)
        status = child.poll()
    with open(result, "w") as out:
        if t_low is not None and t_high is not None and t_high > t_low:
            out.write("RATE %.0f %.2f\n" % ((b_high - b_low) / (t_high - t_low), t_high - t_low))
        else:
            out.write("RATE 0 0\n")
    sys.exit(status)


if __name__ == "__main__":
    main()
