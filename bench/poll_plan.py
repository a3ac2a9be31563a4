#!/usr/bin/env python3
"""How close the poll's read plan comes to the line's limit: rounds of `mokta
poll` with the plan (neighbouring gates read as blocks) and without it
(--no-plan, gate by gate), against mokta-sim pacing its answers at the
line's baud rate (the default line, 9600 baud 8E1, the default gap of 12 ms
and the simulator's default turnaround of 2 ms), beside the line's minimum
for the same gates.

    bench/poll_plan.py [--bin DIR] [--rounds N] [--json] [--json-out FILE] [--smoke]

    --bin DIR    the folder holding mokta and mokta-sim (build/default/bin)
    --rounds N   rounds timed per poll (5)
    --json       the table as a JSON array, one object per case
    --json-out FILE  print the table and write the JSON array to FILE
    --smoke      one round each, and not the 500 gates; only checks that it
                 runs and that both polls give every gate the same value
                 (exit 1 when not)

Three cases: the simulator's built-in plant with every gate `mokta demo`
polls (its parameters and their format codes, listed by a round of the
demo), and 100 and 500 gates spread over 4 and 5 instruments of a plant
written to a temporary file, each instrument's gates drawn with gaps between
them (a fixed seed), some of them format codes. A round's time is the poll's
own figure (its statistics' time over its rounds, with no interval between
rounds); requests per round are the statistics' requests of the last round.

The line's minimum is computed here, from the line alone: the cheapest set
of requests that reads the same gates, by a model of what a request costs
on the line (the gap before each frame; RTS held for the frame's time and
a character more, at least 15 ms; the turnaround; four characters a
parameter and three more a reply block, eight parameters a block; an ACK
frame for each further block), searched over every way to cut each
instrument's parameters (values and format codes apart) into requests. The
plan's round is then given as a percentage over that minimum. A benchmark,
not a test: the figures depend on the machine and its load.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

RUN_LIMIT = 300

# The built-in plant's process values and outputs move by themselves, so two
# polls read them at different moments as different values.
MOVING = {"01000", "01002", "02000", "02002"}

# The line the simulator paces and the driver keeps: 9600 baud 8E1, the
# driver's default gap and RTS hold, the simulator's default turnaround.
CHARACTER_MS = 11 / 9.6
GAP_MS = 12.0
MIN_HOLD_MS = 15.0
TURNAROUND_MS = 2.0
PER_REPLY_BLOCK = 8
LAST_PNO = 127

SPREAD = ((100, 4), (500, 5))  # gates, instruments
SEED = 23


def exchange_ms(sent, back):
    hold = max(MIN_HOLD_MS, (sent + 1) * CHARACTER_MS)
    return GAP_MS + max(hold, (sent + back) * CHARACTER_MS + TURNAROUND_MS)


def request_ms(parameters):
    """A single read (1) or a block of parameters."""
    total = 0.0
    for first in range(0, parameters, PER_REPLY_BLOCK):
        in_block = min(PER_REPLY_BLOCK, parameters - first)
        sent = 1 if first else (5 if parameters == 1 else 6)
        total += exchange_ms(sent, 4 * in_block + 3)
    return total


def cheapest(pnos):
    """The cheapest cover of sorted distinct parameters by requests, each
    from one parameter to a later one: (ms, requests)."""
    best = [(0.0, 0)] + [(float("inf"), 0)] * len(pnos)
    for j in range(1, len(pnos) + 1):
        for i in range(j):
            size = pnos[j - 1] - pnos[i] + 1
            if size > 1 and pnos[i] + size > LAST_PNO:
                continue
            candidate = (best[i][0] + request_ms(size), best[i][1] + 1)
            if candidate[0] < best[j][0]:
                best[j] = candidate
    return best[-1]


def line_minimum(gates):
    """The line's minimum for a round of gates: (ms, requests)."""
    groups = {}
    for gate in gates:
        if gate.upper().startswith("IFG"):
            continue
        key = (gate[:2].upper(), gate.endswith("."))
        groups.setdefault(key, set()).add(int(gate[2:5]))
    total, requests = 0.0, 0
    for pnos in groups.values():
        ms, count = cheapest(sorted(pnos))
        total += ms
        requests += count
    return total, requests


class Simulator:
    """mokta-sim with its line timing on a pseudo-terminal, through a link."""

    def __init__(self, mokta_sim, folder, plant=None):
        self.link = os.path.join(folder, "line")
        arguments = [mokta_sim, "--link", self.link]
        if plant is not None:
            arguments += ["--plant", plant]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("port: "):
            raise RuntimeError("mokta-sim did not start: " + line + self.process.stderr.read())
        deadline = time.monotonic() + RUN_LIMIT
        while not os.path.islink(self.link) and time.monotonic() < deadline:
            time.sleep(0.01)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.communicate(timeout=RUN_LIMIT)


def demo_gates(mokta):
    """The gates `mokta demo` polls, in its order: one round of it."""
    result = subprocess.run(
        [mokta, "--format", "json", "demo", "-c", "1", "--interval", "0", "--no-live"],
        capture_output=True,
        text=True,
        timeout=RUN_LIMIT,
    )
    if result.returncode != 0:
        raise RuntimeError("mokta demo failed: " + result.stderr)
    return [json.loads(line)["gate"] for line in result.stdout.splitlines()]


def write_spread_plant(path, gates, instruments):
    """A plant of instruments with every parameter, and gates over them:
    each instrument's share drawn with gaps, about one in five of them a
    format code."""
    draw = __import__("random").Random(SEED + gates)
    lines = []
    chosen = []
    share = gates // instruments
    for k in range(instruments):
        ident = k + 1
        lines += ["[[instrument]]", f"id = 0x{ident:02X}", "[instrument.parameters]"]
        lines += [f"{pno} = {{ value = {1000 * ident + pno}, format = {pno % 5} }}" for pno in range(LAST_PNO + 1)]
        lines.append("")
        count = share if k < instruments - 1 else gates - share * (instruments - 1)
        codes = count // 5
        values = sorted(draw.sample(range(LAST_PNO + 1), count - codes))
        formats = sorted(draw.sample(range(LAST_PNO + 1), codes))
        chosen += [f"{ident:02X}{pno:03d}" for pno in values]
        chosen += [f"{ident:02X}{pno:03d}." for pno in formats]
    with open(path, "w", encoding="utf-8") as plant:
        plant.write("\n".join(lines) + "\n")
    return chosen


def poll(mokta, link, gates, rounds, plan):
    """One poll: its ms per round, requests in its last round, and the last
    round's values and results by gate."""
    arguments = [mokta, "--format", "json", "poll", link, *gates, "-c", str(rounds), "--interval", "0"]
    if not plan:
        arguments.append("--no-plan")
    result = subprocess.run(arguments, capture_output=True, text=True, timeout=RUN_LIMIT)
    if result.returncode != 0:
        raise RuntimeError(f"mokta poll exited {result.returncode}: {result.stderr}")
    elapsed = re.search(r", time (\d+) ms", result.stderr)
    requests = re.search(r"requests: (\d+) in the last round", result.stderr)
    if elapsed is None or requests is None:
        raise RuntimeError("no poll statistics: " + result.stderr)
    rows = [json.loads(line) for line in result.stdout.splitlines()]
    last = {row["gate"]: (row["result"], row["value"]) for row in rows if row["round"] == rounds}
    return int(elapsed.group(1)) / rounds, int(requests.group(1)), last


def disagreements(planned, single):
    """Gates whose last reading differs between the two polls (a moving
    value only in its result)."""
    wrong = []
    for gate in sorted(set(planned) | set(single)):
        one, other = planned.get(gate), single.get(gate)
        if one is None or other is None or one[0] != other[0] or (gate not in MOVING and one[1] != other[1]):
            wrong.append(f"{gate}: plan {one}, no plan {other}")
    return wrong


def measure(mokta, mokta_sim, name, gates, rounds, plant=None):
    folder = tempfile.mkdtemp(prefix="mokta-bench-")
    simulator = Simulator(mokta_sim, folder, plant)
    try:
        plan_ms, plan_requests, planned = poll(mokta, simulator.link, gates, rounds, True)
        single_ms, single_requests, single = poll(mokta, simulator.link, gates, rounds, False)
    finally:
        simulator.stop()
    minimum_ms, minimum_requests = line_minimum(gates)
    return {
        "case": name,
        "gates": len(gates),
        "requests_plan": plan_requests,
        "requests_no_plan": single_requests,
        "requests_minimum": minimum_requests,
        "ms_plan": round(plan_ms, 1),
        "ms_no_plan": round(single_ms, 1),
        "ms_minimum": round(minimum_ms, 1),
        "plan_over_minimum_percent": round(100.0 * (plan_ms / minimum_ms - 1.0), 1),
        "speedup": round(single_ms / plan_ms, 2) if plan_ms > 0 else None,
    }, disagreements(planned, single)


def print_table(results):
    header = [
        "case",
        "gates",
        "requests/round plan",
        "no plan",
        "minimum",
        "ms/round plan",
        "no plan",
        "minimum",
        "plan over minimum",
        "speed-up",
    ]
    rows = [
        [
            r["case"],
            str(r["gates"]),
            str(r["requests_plan"]),
            str(r["requests_no_plan"]),
            str(r["requests_minimum"]),
            f"{r['ms_plan']:.1f}",
            f"{r['ms_no_plan']:.1f}",
            f"{r['ms_minimum']:.1f}",
            f"{r['plan_over_minimum_percent']:+.1f}%",
            f"{r['speedup']:.2f}x",
        ]
        for r in results
    ]
    widths = [max(len(row[k]) for row in [header, *rows]) for k in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument(
        "--bin", default=os.path.join(root, "build", "default", "bin"), help="the folder holding mokta and mokta-sim"
    )
    parser.add_argument("--rounds", type=int, default=5, help="rounds timed per poll")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    parser.add_argument("--json-out", metavar="FILE", help="also write the figures as JSON to FILE")
    parser.add_argument(
        "--smoke", action="store_true", help="one round each; check that both polls give the same values"
    )
    options = parser.parse_args()
    if options.rounds < 1:
        parser.error("--rounds must be 1 or more")
    rounds = 1 if options.smoke else options.rounds
    mokta = os.path.join(options.bin, "mokta")
    mokta_sim = os.path.join(options.bin, "mokta-sim")
    for program in (mokta, mokta_sim):
        if not os.access(program, os.X_OK):
            parser.error(f"{program} is not there: build first, or give --bin DIR")

    folder = tempfile.mkdtemp(prefix="mokta-bench-")
    cases = [("built-in", demo_gates(mokta), None)]
    for gates, instruments in SPREAD:
        if options.smoke and gates > 100:
            continue
        plant = os.path.join(folder, f"plant-{gates}.toml")
        cases.append(
            (f"{gates} gates, {instruments} instruments", write_spread_plant(plant, gates, instruments), plant)
        )
    results = []
    wrong = []
    for name, gates, plant in cases:
        result, differences = measure(mokta, mokta_sim, name, gates, rounds, plant)
        results.append(result)
        wrong += [f"{name}: {text}" for text in differences]
    if options.json:
        print(json.dumps(results))
    else:
        print_table(results)
    if options.json_out:
        with open(options.json_out, "w", encoding="utf-8") as out:
            out.write(json.dumps(results) + "\n")
    for text in wrong:
        print("poll_plan.py: values differ: " + text, file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
