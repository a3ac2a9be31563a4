#!/usr/bin/env python3
"""What publishing costs: the same configuration run by `mokta poll --config
FILE -q` and by `mokta gateway FILE`, which polls the same way and publishes
every value to an MQTT broker (mosquitto, started here on a free loopback
port), against mokta-sim pacing its answers at the line's baud rate.

    bench/gateway_bench.py [--bin DIR] [--rounds N] [--repeats R] [--json]
                           [--json-out FILE] [--smoke]

    --bin DIR    the folder holding mokta and mokta-sim (build/default/bin)
    --rounds N   rounds per run (100)
    --repeats R  runs of each, poll and gateway in turn (5)
    --json       the figures as one JSON object
    --json-out FILE  print the table and write the JSON object to FILE
    --smoke      2 rounds, one run each; only checks that both run, that the
                 gateway publishes and that every gate's topic reaches the
                 broker (exit 1 when not)

The configuration: one channel on the simulator's built-in plant, 8 gates
over its 2 instruments (4 each, read as one block an instrument by the read
plan), no interval between rounds, `rounds = N`. The broker is a mosquitto
of its own: a configuration file of its own, the loopback address only,
no persistence. The timed gateway runs publish to it with no subscriber;
in a run of its own, not timed, a subscriber (mosquitto_sub, where it is
installed) checks that every gate's topic arrives (receiving is the broker's
and the subscriber's work, which on a small machine would weigh on the
timed runs' line). Each gateway run publishes under a prefix of its own, so
that the retained messages of one run do not reach the next run.

A round's time leaves out the program's start and end (loading the driver,
opening the port; for the gateway also connecting to the broker and, at the
end, delivering what waits and saying offline): each program also runs a
fifth of the rounds, and a round is the difference of the two runs' median
wall times over the difference of their rounds. What the start and end
take is given apart. CPU time is the program's user and system time (getrusage of the
children, taken when it has been waited for); the gateway's is given per
value published ("published N" of its last log line), and so is what it
spends over the poll. Exit 77 when mosquitto is not installed (a skip for
ctest). A benchmark, not a test: the figures depend on the machine and its
load.
"""

import argparse
import json
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from poll_plan import Simulator  # noqa: E402  (the simulator on a link, as poll_plan runs it)

RUN_LIMIT = 300
SKIP = 77
GATES = ["01000", "01001", "01002", "01003", "02000", "02001", "02002", "02003"]
PUBLISHED = re.compile(r"published (\d+), refused (\d+), dropped (\d+), broker reconnects (\d+), writes (\d+)")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Broker:
    """mosquitto on a free loopback port, with a configuration of its own:
    anonymous clients, no persistence, errors only."""

    def __init__(self, program, folder):
        self.port = free_port()
        config = os.path.join(folder, "mosquitto.conf")
        with open(config, "w", encoding="utf-8") as out:
            out.write(
                f"listener {self.port} 127.0.0.1\n"
                "allow_anonymous true\n"
                "persistence false\n"
                "log_dest stderr\n"
                "log_type error\n"
                f"user {pwd.getpwuid(os.getuid()).pw_name}\n"
            )
        self.process = subprocess.Popen(
            [program, "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
        )
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("mosquitto ended: " + self.process.stderr.read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"mosquitto did not listen on 127.0.0.1:{self.port}")

    def stop(self):
        self.process.terminate()
        try:
            self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()


class Subscriber:
    """mosquitto_sub on PREFIX/#, its lines kept until it is stopped."""

    def __init__(self, program, port, prefix):
        self.process = subprocess.Popen(
            [program, "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-v", "-t", prefix + "/#"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def stop(self):
        """The topics received, in their order."""
        self.process.send_signal(signal.SIGTERM)
        try:
            out, _ = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
        return [line.split(" ", 1)[0] for line in out.splitlines() if line]


def write_config(path, link, rounds, port, prefix):
    gates = ", ".join(f'"{gate}"' for gate in GATES)
    with open(path, "w", encoding="utf-8") as out:
        out.write(
            f"interval = 0\nrounds = {rounds}\n\n"
            f'[mqtt]\nurl = "mqtt://127.0.0.1:{port}"\nprefix = "{prefix}"\nclient_id = "{prefix}"\n\n'
            f'[[channel]]\nport = "{link}"\nnumber = 0\ngates = [{gates}]\n'
        )


def children_cpu_s():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(arguments):
    """Runs a program to its end: (wall s, CPU s, result)."""
    cpu = children_cpu_s()
    started = time.monotonic()
    result = subprocess.run(arguments, capture_output=True, text=True, timeout=RUN_LIMIT)
    wall = time.monotonic() - started
    return wall, children_cpu_s() - cpu, result


def run_poll(mokta, config, rounds):
    wall, cpu, result = timed([mokta, "poll", "--config", config, "-q"])
    if result.returncode != 0:
        raise RuntimeError(f"mokta poll exited {result.returncode}: {result.stderr}")
    values = len(result.stdout.splitlines())
    if values != rounds * len(GATES):
        raise RuntimeError(f"mokta poll printed {values} values, not {rounds * len(GATES)}")
    return {"ms_per_round": 1000 * wall / rounds, "wall_ms": 1000 * wall, "cpu_ms": 1000 * cpu}


def run_gateway(mokta, config, rounds, subscriber_program, port, prefix):
    subscriber = Subscriber(subscriber_program, port, prefix) if subscriber_program else None
    try:
        if subscriber:
            time.sleep(0.2)  # subscribed before the first value
        wall, cpu, result = timed([mokta, "gateway", config])
        if subscriber:
            time.sleep(0.2)  # the last messages delivered
    finally:
        topics = subscriber.stop() if subscriber else None
    if result.returncode != 0:
        raise RuntimeError(f"mokta gateway exited {result.returncode}: {result.stderr}")
    counts = PUBLISHED.findall(result.stderr)
    if not counts:
        raise RuntimeError("no 'published N, ...' line from the gateway: " + result.stderr)
    published, refused, dropped, reconnects, _ = (int(n) for n in counts[-1])
    run = {
        "ms_per_round": 1000 * wall / rounds,
        "wall_ms": 1000 * wall,
        "cpu_ms": 1000 * cpu,
        "published": published,
        "dropped": dropped,
        "broker_reconnects": reconnects,
        "refused": refused,
    }
    if topics is not None:
        run["received"] = len(topics)
        run["missing_topics"] = [gate for gate in GATES if f"{prefix}/0/{gate}" not in topics]
    return run


def round_and_ends(runs, short_runs, rounds, short):
    """(ms a round, ms of the start and end) from runs of rounds and of short rounds."""
    wall = statistics.median(run["wall_ms"] for run in runs)
    short_wall = statistics.median(run["wall_ms"] for run in short_runs)
    per_round = (wall - short_wall) / (rounds - short)
    return per_round, short_wall - short * per_round


def summary(poll_runs, gateway_runs, rounds, short_runs, short):
    poll_ms, poll_ends = round_and_ends(poll_runs, short_runs["poll"], rounds, short)
    gateway_ms, gateway_ends = round_and_ends(gateway_runs, short_runs["gateway"], rounds, short)
    poll_cpu = statistics.median(run["cpu_ms"] for run in poll_runs)
    gateway_cpu = statistics.median(run["cpu_ms"] for run in gateway_runs)
    published = statistics.median(run["published"] for run in gateway_runs)
    per_value = [run["cpu_ms"] / run["published"] for run in gateway_runs if run["published"]]
    extra = [(run["cpu_ms"] - poll_cpu) / run["published"] for run in gateway_runs if run["published"]]
    result = {
        "rounds": rounds,
        "repeats": len(gateway_runs),
        "gates": len(GATES),
        "poll_ms_per_round": round(poll_ms, 2),
        "gateway_ms_per_round": round(gateway_ms, 2),
        "difference_percent": round(100.0 * (gateway_ms / poll_ms - 1.0), 2),
        "short_rounds": short,
        "poll_start_and_end_ms": round(poll_ends, 1),
        "gateway_start_and_end_ms": round(gateway_ends, 1),
        "poll_cpu_ms": round(poll_cpu, 1),
        "gateway_cpu_ms": round(gateway_cpu, 1),
        "published": published,
        "gateway_cpu_us_per_published": round(1000 * statistics.median(per_value), 1) if per_value else None,
        "extra_cpu_us_per_published": round(1000 * statistics.median(extra), 1) if extra else None,
        "dropped": sum(run["dropped"] for run in gateway_runs),
        "broker_reconnects": sum(run["broker_reconnects"] for run in gateway_runs),
        "runs": {"poll": poll_runs, "gateway": gateway_runs, "short": short_runs},
    }
    return result


def print_table(result):
    header = ["program", "ms/round", "start+end ms", "CPU ms a run", "published", "CPU µs/value", "over poll µs/value"]
    rows = [
        [
            "mokta poll -q",
            f"{result['poll_ms_per_round']:.2f}",
            f"{result['poll_start_and_end_ms']:.1f}",
            f"{result['poll_cpu_ms']:.1f}",
            "",
            "",
            "",
        ],
        [
            "mokta gateway",
            f"{result['gateway_ms_per_round']:.2f}",
            f"{result['gateway_start_and_end_ms']:.1f}",
            f"{result['gateway_cpu_ms']:.1f}",
            f"{result['published']:g}",
            f"{result['gateway_cpu_us_per_published']}",
            f"{result['extra_cpu_us_per_published']}",
        ],
    ]
    widths = [max(len(row[k]) for row in [header, *rows]) for k in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    print(
        f"{result['gates']} gates, {result['rounds']} rounds, {result['repeats']} runs each; "
        f"gateway over poll {result['difference_percent']:+.2f}% a round"
        + (
            f"; a subscriber received {result['delivered_run']['received']} of "
            f"{result['delivered_run']['published']} messages of a run of its own"
            if "delivered_run" in result
            else ""
        )
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument(
        "--bin", default=os.path.join(root, "build", "default", "bin"), help="the folder holding mokta and mokta-sim"
    )
    parser.add_argument("--rounds", type=int, default=100, help="rounds per run")
    parser.add_argument("--repeats", type=int, default=5, help="runs of each program, in turn")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    parser.add_argument("--json-out", metavar="FILE", help="also write the figures as JSON to FILE")
    parser.add_argument("--smoke", action="store_true", help="2 rounds, one run each; checks only that it works")
    options = parser.parse_args()
    if options.rounds < 1 or options.repeats < 1:
        parser.error("--rounds and --repeats must be 1 or more")
    rounds, repeats = (2, 1) if options.smoke else (options.rounds, options.repeats)
    if rounds < 2:
        parser.error("--rounds must be 2 or more: a fifth of them is run too")
    short = max(1, rounds // 5)
    mokta = os.path.join(options.bin, "mokta")
    mokta_sim = os.path.join(options.bin, "mokta-sim")
    for program in (mokta, mokta_sim):
        if not os.access(program, os.X_OK):
            parser.error(f"{program} is not there: build first, or give --bin DIR")
    broker_program = shutil.which("mosquitto") or next(
        (path for path in ("/usr/sbin/mosquitto",) if os.access(path, os.X_OK)), None
    )
    if broker_program is None:
        print("gateway_bench.py: skipped: no mosquitto (Debian: mosquitto)")
        return SKIP
    subscriber_program = shutil.which("mosquitto_sub")

    with tempfile.TemporaryDirectory(prefix="mokta-gateway-bench-") as folder:
        broker = Broker(broker_program, folder)
        simulator = Simulator(mokta_sim, folder)
        poll_runs, gateway_runs = [], []
        short_runs = {"poll": [], "gateway": []}
        try:
            for repeat in range(repeats):
                prefix = f"bench{repeat}"
                config = os.path.join(folder, f"{prefix}.toml")
                write_config(config, simulator.link, rounds, broker.port, prefix)
                short_prefix = f"bench{repeat}s"
                short_config = os.path.join(folder, f"{short_prefix}.toml")
                write_config(short_config, simulator.link, short, broker.port, short_prefix)
                # In turn, each first every other time: a drift of the
                # machine's load weighs on both alike.
                steps = [
                    lambda: poll_runs.append(run_poll(mokta, config, rounds)),
                    lambda: short_runs["poll"].append(run_poll(mokta, short_config, short)),
                    lambda: gateway_runs.append(run_gateway(mokta, config, rounds, None, broker.port, prefix)),
                    lambda: short_runs["gateway"].append(
                        run_gateway(mokta, short_config, short, None, broker.port, short_prefix)
                    ),
                ]
                for step in steps if repeat % 2 == 0 else reversed(steps):
                    step()
            # What reaches a subscriber, in a run of its own: receiving is
            # the broker's and the subscriber's work, which on this small
            # machine would weigh on the timed runs' line.
            config = os.path.join(folder, "delivered.toml")
            write_config(config, simulator.link, short, broker.port, "delivered")
            delivered = run_gateway(mokta, config, short, subscriber_program, broker.port, "delivered")
        finally:
            simulator.stop()
            broker.stop()

    result = summary(poll_runs, gateway_runs, rounds, short_runs, short)
    if "received" in delivered:
        result["delivered_run"] = {
            "rounds": short,
            "published": delivered["published"],
            "received": delivered["received"],
        }
    if options.json:
        print(json.dumps(result))
    else:
        print_table(result)
    if options.json_out:
        with open(options.json_out, "w", encoding="utf-8") as out:
            out.write(json.dumps(result) + "\n")

    wrong = []
    for run in [*gateway_runs, delivered]:
        if run["published"] < len(GATES):
            wrong.append(f"published {run['published']}, fewer than its {len(GATES)} gates")
        if run.get("missing_topics"):
            wrong.append("no message reached the broker on " + ", ".join(run["missing_topics"]))
    for text in wrong:
        print("gateway_bench.py: " + text, file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
