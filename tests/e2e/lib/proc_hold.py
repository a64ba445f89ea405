#!/usr/bin/python3
"""What a running process costs over a span of time.

Usage: proc_hold.py PID SECONDS

Reads /proc/PID every 0.2 s for SECONDS and prints one line
"THREADS_PEAK CPU_SECONDS RSS_PEAK_MIB": the most threads seen, the CPU
time (user and system, all threads) used over the span, and the peak
resident memory of the process's life (VmHWM). Exits 1 when the process
ends first.
"""
import os
import sys
import time


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def main():
    pid, seconds = int(sys.argv[1]), float(sys.argv[2])
    hz = os.sysconf("SC_CLK_TCK")
    try:
        start = cpu_ticks(pid)
        peak = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            peak = max(peak, status_field(pid, "Threads"))
            time.sleep(0.2)
        used = cpu_ticks(pid) - start
        rss = status_field(pid, "VmHWM")
    except OSError:
        print("the process ended", file=sys.stderr)
        return 1
    print("%d %.2f %.1f" % (peak, used / hz, rss / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
