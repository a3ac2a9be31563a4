#!/usr/bin/env python3
"""How much the poll's read plan saves: rounds of `mokta poll` with the plan
(neighbouring gates read as one block) and without it (--no-plan, gate by
gate), against mokta-sim pacing its answers at the line's baud rate (the
default line, 9600 baud 8E1, and its default turnaround).

    bench/poll_plan.py [--bin DIR] [--rounds N] [--json] [--json-out FILE] [--smoke]

    --bin DIR    the folder holding mokta and mokta-sim (build/default/bin)
    --rounds N   rounds timed per poll (5)
    --json       the table as a JSON array, one object per plant
    --json-out FILE  print the table and write the JSON array to FILE
    --smoke      one round each; only checks that it runs and that both polls
                 give every gate the same value (exit 1 when not)

Two plants: the simulator's built-in one with every gate `mokta demo` polls
(its parameters and their format codes, listed by a round of the demo), and
a plant of one instrument with 100 whole-value parameters, written to a
temporary file. A round's time is the poll's own figure (its statistics'
time over its rounds, with no interval between rounds); requests per round
are the statistics' requests of the last round. A benchmark, not a test:
the figures depend on the machine and its load.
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

LARGE_PARAMETERS = 100


class Simulator:
    """mokta-sim with its line timing on a pseudo-terminal, through a link."""

    def __init__(self, mokta_sim, folder, plant=None):
        self.link = os.path.join(folder, "line")
        arguments = [mokta_sim, "--link", self.link]
        if plant is not None:
            arguments += ["--plant", plant]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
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
    result = subprocess.run([mokta, "--format", "json", "demo", "-c", "1", "--interval", "0",
                             "--no-live"], capture_output=True, text=True, timeout=RUN_LIMIT)
    if result.returncode != 0:
        raise RuntimeError("mokta demo failed: " + result.stderr)
    return [json.loads(line)["gate"] for line in result.stdout.splitlines()]


def write_large_plant(path):
    lines = ["[[instrument]]", "id = 0x01", "[instrument.parameters]"]
    lines += [f"{pno} = {100 + pno}" for pno in range(LARGE_PARAMETERS)]
    with open(path, "w", encoding="utf-8") as plant:
        plant.write("\n".join(lines) + "\n")
    return [f"01{pno:03d}" for pno in range(LARGE_PARAMETERS)]


def poll(mokta, link, gates, rounds, plan):
    """One poll: its ms per round, requests in its last round, and the last
    round's values and results by gate."""
    arguments = [mokta, "--format", "json", "poll", link, *gates, "-c", str(rounds),
                 "--interval", "0"]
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
        if one is None or other is None or one[0] != other[0] or (
                gate not in MOVING and one[1] != other[1]):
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
    return {
        "plant": name,
        "gates": len(gates),
        "requests_plan": plan_requests,
        "requests_no_plan": single_requests,
        "ms_plan": round(plan_ms, 1),
        "ms_no_plan": round(single_ms, 1),
        "speedup": round(single_ms / plan_ms, 2) if plan_ms > 0 else None,
    }, disagreements(planned, single)


def print_table(results):
    header = ["plant", "gates", "requests/round plan", "no plan", "ms/round plan", "no plan",
              "speed-up"]
    rows = [[r["plant"], str(r["gates"]), str(r["requests_plan"]), str(r["requests_no_plan"]),
             f"{r['ms_plan']:.1f}", f"{r['ms_no_plan']:.1f}", f"{r['speedup']:.2f}x"]
            for r in results]
    widths = [max(len(row[k]) for row in [header, *rows]) for k in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--bin", default=os.path.join(root, "build", "default", "bin"),
                        help="the folder holding mokta and mokta-sim")
    parser.add_argument("--rounds", type=int, default=5, help="rounds timed per poll")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    parser.add_argument("--json-out", metavar="FILE", help="also write the figures as JSON to FILE")
    parser.add_argument("--smoke", action="store_true",
                        help="one round each; check that both polls give the same values")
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
    large_plant = os.path.join(folder, "plant.toml")
    large_gates = write_large_plant(large_plant)
    results = []
    wrong = []
    for name, gates, plant in (("built-in", demo_gates(mokta), None),
                               (f"{LARGE_PARAMETERS} parameters", large_gates, large_plant)):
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
