#!/usr/bin/env python3
"""Where a frame's time goes: splits the driver's wire trace of one port into
frames and each frame into its waits, and says how far each came out over
what the line and the link layer ask for.

    bench/trace_phases.py TRACE [--turnaround MS] [--character-ms MS]
                          [--gap MS] [--hold MS] [--json]

A frame runs from the end of the previous one (its last byte received) to
the last byte of its answer:

    gap     previous frame's last rx -> rts-on   asked: the gap (12 ms), and half the gap
                                                 more before a block read's request
    write   rts-on -> tx                         asked: nothing (input purged, frame written)
    drain   tx -> sent                           asked: nothing on a pseudo-terminal
    hold    sent -> rts-off                      asked: one drain poll and the RTS hold (16 ms)
    answer  rts-off -> last rx                   asked: what is left of turnaround and
                                                 the answer's characters after rts-off

"over" is the median and the mean of each phase's time less what it asks
for; a frame's over is the sum. Made for traces of bench/wire_bench --case
NAME --turnaround MS --trace FILE: one port, one turnaround, answers that
come at once (the first frame of each port is left out: it has no previous
frame).
"""

import argparse
import json
import statistics
import sys

PHASES = ["gap", "write", "drain", "hold", "answer"]


def frames_of(lines):
    """Frames of each port: dicts of event times, in trace order."""
    frames = []
    current = {}
    last_end = {}
    for line in lines:
        parts = line.split()
        if len(parts) < 3:
            continue
        time, handle, event = float(parts[0]), parts[1], parts[2]
        if event == "open":
            last_end.pop(handle, None)
            continue
        if event == "rts-on":
            if handle in current and "rx" in current[handle]:
                frames.append(current[handle])
                last_end[handle] = current[handle]["rx"]
            current[handle] = {"previous": last_end.get(handle), "rts-on": time}
        elif handle in current:
            frame = current[handle]
            if event == "tx":
                frame["tx"] = time
                frame["request"] = parts[3:]
            elif event in ("sent", "rts-off"):
                frame[event] = time
            elif event == "rx":
                frame["rx"] = time
                frame["answer_bytes"] = frame.get("answer_bytes", 0) + len(parts) - 3
    frames.extend(frame for frame in current.values() if "rx" in frame)
    return [
        f
        for f in frames
        if all(k in f for k in ("previous", "tx", "sent", "rts-off", "rx")) and f["previous"] is not None
    ]


def phases(frame, options):
    """Each phase's time and what it asks for, in ms."""
    ms = 1000.0
    answer_end = frame["tx"] + (options.turnaround + frame["answer_bytes"] * options.character_ms) / ms
    asked_answer = max(0.0, answer_end - frame["rts-off"]) * ms
    request = frame.get("request", [])
    block_request = len(request) == 6 and request[0] == "04" and request[-1] == "05"
    asked_gap = options.gap + (int(options.gap) >> 1 if block_request else 0)
    return {
        "gap": ((frame["rts-on"] - frame["previous"]) * ms, asked_gap),
        "write": ((frame["tx"] - frame["rts-on"]) * ms, 0.0),
        "drain": ((frame["sent"] - frame["tx"]) * ms, 0.0),
        "hold": ((frame["rts-off"] - frame["sent"]) * ms, options.hold),
        "answer": ((frame["rx"] - frame["rts-off"]) * ms, asked_answer),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("trace")
    parser.add_argument("--turnaround", type=float, default=0.0, help="the instrument's, ms")
    parser.add_argument(
        "--character-ms", type=float, default=11 * 1000 / 9600, help="one character's time on the line (9600 baud 8E1)"
    )
    parser.add_argument("--gap", type=float, default=12.0, help="the inter-frame gap, ms")
    parser.add_argument("--hold", type=float, default=16.0, help="drain poll and RTS hold, ms")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    options = parser.parse_args()
    with open(options.trace, encoding="utf-8") as trace:
        frames = frames_of(trace)
    if not frames:
        print("trace_phases.py: no complete frames in " + options.trace, file=sys.stderr)
        return 1
    split = [phases(frame, options) for frame in frames]
    result = {"frames": len(frames)}
    for name in PHASES + ["frame"]:
        if name == "frame":
            over = [sum(p[k][0] - p[k][1] for k in PHASES) for p in split]
            took = [sum(p[k][0] for k in PHASES) for p in split]
        else:
            over = [p[name][0] - p[name][1] for p in split]
            took = [p[name][0] for p in split]
        result[name] = {
            "median_ms": round(statistics.median(took), 3),
            "over_median_ms": round(statistics.median(over), 3),
            "over_mean_ms": round(statistics.fmean(over), 3),
        }
    if options.json:
        print(json.dumps(result))
        return 0
    print(f"{result['frames']} frames")
    print(f"{'phase':8} {'median ms':>10} {'over median':>12} {'over mean':>10}")
    for name in PHASES + ["frame"]:
        r = result[name]
        print(f"{name:8} {r['median_ms']:10.3f} {r['over_median_ms']:12.3f} {r['over_mean_ms']:10.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
