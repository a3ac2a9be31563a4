#!/usr/bin/env python3
"""The soak: mokta, the driver and mokta-sim on pseudo-terminals, with faults
of every kind on a share of the instruments' answers, for a set number of
transactions, checking every one of them.

A plant of known values (drawn from the seed) is served by one simulator per
channel. First `mokta poll` reads single, bit, format-code and block gates of
every channel in parallel, and part-way one simulator is killed and started
again on the same link: its port vanishes and comes back. Then each channel
gets batches of writes (whole values, bits, format codes) through `mokta
write`, each batch read back through `mokta read`.

Checked for every transaction:
  - a value reported (result 0) equals the plant's: for the static gates the
    value the plant file holds; for the written parameters one the writes so
    far can have left there (a failed write may or may not have reached the
    instrument, so it leaves either; a good read or write settles it);
  - a failure has a non-zero result (1, 2, or -2 for the lost port), no
    value and a message that gives its cause;
  - no transaction lasts longer than its bound: the driver's three failed
    attempts, each a reply time-out plus the frames, gap and RTS hold of the
    attempt, on top of the reply blocks of a good reply (see bound_ms);
  - a parameter the plant lacks is never given a value;
  - the killed simulator's channel reports the port lost (-2) and then reads
    good values again; the other channels never report it.

Usage:
  soak.py --bin DIR [--transactions N] [--channels C] [--seed S]
          [--fault-rate R] [--timeout MS] [--json FILE] [--keep]

DIR holds mokta, mokta-sim and the driver (a build's bin folder). Prints a
summary (and writes it as JSON with --json); exits 0 when every check held,
1 with the problems listed otherwise, 2 on a bad command line.
"""

import argparse
import collections
import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

FAULT_KINDS = ["bcc", "nak", "soh", "eot", "silence", "drop", "extra", "order"]

# The line: 9600 baud 8E1, the simulator's default turnaround.
BAUD = 9600
CHAR_MS = 11 * 1000.0 / BAUD
TURNAROUND_MS = 2.0
# The driver's defaults: the inter-frame gap, RTS held after a frame.
GAP_MS = 12.0
RTS_HOLD_MS = 15.0
# Room for a loaded machine's scheduling, on top of each bound.
SLACK_MS = 1000.0

# Instrument 01: parameters 0..63, every one present. Instrument 02:
# parameters 0..31 but 13, which it lacks. Both: 100..111 for the writes.
STATIC = {0x01: [p for p in range(64)], 0x02: [p for p in range(32) if p != 13]}
WRITE_VALUES = list(range(100, 108))
WRITE_BIT = 108
WRITE_FORMATS = [109, 110, 111]
WRITE_AREA = WRITE_VALUES + [WRITE_BIT] + WRITE_FORMATS

# The poll's gates on every channel: isolated single values (the read plan
# reads them alone), bits, format codes, neighbours the plan joins into one
# block, blocks of one, two and three reply blocks, a format-code block, and
# a parameter and a block that the plant lacks.
POLL_GATES = [
    "01000",
    "01010",
    "01020",
    "02020",  # single values
    "010305",
    "01040F",
    "020017",  # bits
    "01005.",
    "01015.",
    "02025.",  # format codes
    "01050",
    "01051",
    "01053",  # neighbours: one planned block
    "01056:8",
    "02000:12",
    "01032:20",  # blocks
    "01024.:8",  # a block of format codes
    "02013",
    "02010:6",  # not in the plant: EOT
]


def make_plant(seed):
    """(id, pno) -> (value, format code), drawn from the seed."""
    draw = random.Random(seed)
    plant = {}
    for ident, pnos in STATIC.items():
        for pno in pnos + WRITE_AREA:
            plant[(ident, pno)] = (draw.randrange(65536), draw.randrange(5))
    return plant


def write_plant_file(plant, path):
    with open(path, "w", encoding="utf-8") as out:
        for ident in sorted(STATIC):
            out.write(f"[[instrument]]\nid = 0x{ident:02X}\n[instrument.parameters]\n")
            for (i, pno), (value, code) in sorted(plant.items()):
                if i == ident:
                    out.write(f"{pno} = {{ value = {value}, format = {code} }}\n")


def parse_gate(gate):
    """A gate's instrument, first parameter, count, bit (None) and whether it
    reads format codes."""
    name, _, count = gate.partition(":")
    formats = name.endswith(".")
    name = name.rstrip(".")
    ident, pno = int(name[0:2], 16), int(name[2:5])
    bit = int(name[5], 16) if len(name) == 6 else None
    return ident, pno, int(count) if count else 1, bit, formats


def blocks_of(count):
    return max(1, math.ceil(count / 8))


def bound_ms(timeout_ms, count, write=False):
    """The longest a transaction may take: the good reply blocks of a read of
    count parameters, and three failed attempts, each a whole reply time-out
    on top of an attempt's frames (a request or NAK, RTS held, a full reply
    block), the inter-frame gap and the turnaround; a write adds the write
    frame's three attempts."""
    attempt = GAP_MS + RTS_HOLD_MS + TURNAROUND_MS + timeout_ms + (6 + 35) * CHAR_MS + 10.0
    attempts = blocks_of(count) + 3 + (3 if write else 0)
    return attempts * attempt + SLACK_MS


class Simulator:
    """mokta-sim serving the plant on a pty reached through a link."""

    def __init__(self, binary, link, plant_file, seed, rate):
        self.link = link
        self.process = subprocess.Popen(
            [
                binary,
                "--link",
                link,
                "--plant",
                plant_file,
                "--fault-rate",
                str(rate),
                "--fault-seed",
                str(seed),
                "--faults",
                ",".join(FAULT_KINDS),
            ],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.process.stdout.readline()
        if not line.startswith("port: "):
            raise RuntimeError("mokta-sim did not start: " + self.process.stderr.read())
        deadline = time.monotonic() + 10
        while not os.path.islink(link) and time.monotonic() < deadline:
            time.sleep(0.01)

    def kill(self):
        """Gone at once, as an unplugged adapter: no clean-up."""
        self.process.kill()
        self.process.wait()
        if os.path.islink(self.link):
            os.unlink(self.link)

    def stop(self):
        """Stopped by SIGINT; its counters (faults applied and so on)."""
        if self.process.poll() is not None:
            return {}
        self.process.send_signal(signal.SIGINT)
        _, errors = self.process.communicate(timeout=30)
        counters = {}
        for name, value in re.findall(r"([a-zA-Z][a-zA-Z ]*?) (\d+)(?:,|$)", errors.strip()):
            counters[name.replace("mokta-sim: ", "").strip()] = int(value)
        return counters


class Soak:
    def __init__(self, options):
        self.options = options
        self.bin = options.bin
        self.folder = tempfile.mkdtemp(prefix="mokta-soak-")
        self.plant = make_plant(options.seed)
        self.plant_file = os.path.join(self.folder, "plant.toml")
        write_plant_file(self.plant, self.plant_file)
        self.lock = threading.Lock()
        self.problems = []
        self.counts = collections.Counter()  # transactions by kind
        self.good = collections.Counter()
        self.failures = collections.Counter()  # (result, message) of failures
        self.worst_ratio = 0.0  # the longest transaction against its bound
        self.latencies = []
        self.lost_rows = 0
        self.absent = 0  # failures of gates the plant lacks, as they should be
        self.sim_counters = collections.Counter()
        self.sims = []

    # ---------------------------------------------------------------- helpers
    def tool(self, *arguments, timeout=600):
        environment = dict(os.environ)
        environment.pop("LORVANT_TRACE", None)
        return subprocess.run(
            [os.path.join(self.bin, "mokta"), "--format", "json", *arguments],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=environment,
        )

    def problem(self, text):
        with self.lock:
            if len(self.problems) < 200:
                self.problems.append(text)

    def start_sim(self, channel, seed):
        link = os.path.join(self.folder, f"line{channel}")
        return Simulator(os.path.join(self.bin, "mokta-sim"), link, self.plant_file, seed, self.options.fault_rate)

    def check_timing(self, row, count, write=False):
        latency = row.get("latency_ms")
        if latency is None:
            return
        bound = bound_ms(self.options.timeout, count, write)
        with self.lock:
            self.latencies.append(latency)
            self.worst_ratio = max(self.worst_ratio, latency / bound)
        if latency > bound:
            self.problem(f"over its bound ({latency} ms > {bound:.0f} ms): {json.dumps(row)}")

    def check_failure(self, row, where, read=True):
        """A failed transaction: its result and cause, and no value read."""
        result, message = row.get("result"), row.get("message")
        if result not in (1, 2, -2):
            self.problem(f"{where}: result {result!r} is no failure code: {json.dumps(row)}")
        if not isinstance(message, str) or not message:
            self.problem(f"{where}: a failure without its cause: {json.dumps(row)}")
        if read and row.get("value") is not None:
            self.problem(f"{where}: a failure with a value: {json.dumps(row)}")
        with self.lock:
            self.failures[(result, cause_of(message or ""))] += 1

    # ------------------------------------------------------------------ poll
    def expected(self, gate):
        """What a good read of a static gate gives, or None where the plant
        lacks a parameter of it."""
        ident, pno, count, bit, formats = parse_gate(gate)
        values = []
        for p in range(pno, pno + count):
            if (ident, p) not in self.plant:
                return None
            value, code = self.plant[(ident, p)]
            values.append(code if formats else (value >> bit) & 1 if bit is not None else value)
        return values if count > 1 else values[0]

    @staticmethod
    def kind(gate):
        ident, pno, count, bit, formats = parse_gate(gate)
        if count > 1:
            return "format block" if formats else "block"
        return "format code" if formats else "bit" if bit is not None else "single"

    def poll_row(self, row, killed):
        gate = row["gate"]
        result = row["result"]
        where = f"poll {row['port']} round {row['round']} {gate}"
        if result == -2:
            with self.lock:
                self.lost_rows += 1
            if row["port"] != killed:
                self.problem(f"{where}: port lost on a line that stayed: {json.dumps(row)}")
            self.check_failure(row, where)
            return
        kind = self.kind(gate)
        with self.lock:
            self.counts[kind] += 1
        ident, pno, count, bit, formats = parse_gate(gate)
        self.check_timing(row, count)
        want = self.expected(gate)
        if result == 0:
            with self.lock:
                self.good[kind] += 1
            if want is None:
                self.problem(f"{where}: a value for a parameter the plant lacks: {json.dumps(row)}")
            elif row["value"] != want:
                self.problem(f"{where}: wrong value {row['value']!r}, the plant has {want!r}")
        else:
            self.check_failure(row, where)
            if want is None:
                with self.lock:
                    self.absent += 1

    def poll(self, transactions):
        channels = self.options.channels
        per_round = len(POLL_GATES) * channels
        # Rounds for the transactions asked for, and a few more for the round
        # trips the lost port takes from one channel.
        rounds = math.ceil(transactions / per_round) + 8
        config = os.path.join(self.folder, "poll.toml")
        with open(config, "w", encoding="utf-8") as out:
            out.write(f"interval = 500\nrounds = {rounds}\n")
            for channel in range(channels):
                gates = ", ".join(f'"{g}"' for g in POLL_GATES)
                out.write(
                    f'[[channel]]\nport = "{self.sims[channel].link}"\n'
                    f"timeout = {self.options.timeout}\ngates = [{gates}]\n"
                )
        environment = dict(os.environ)
        environment.pop("LORVANT_TRACE", None)
        process = subprocess.Popen(
            [os.path.join(self.bin, "mokta"), "--format", "json", "poll", "--config", config, "--no-live"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=environment,
        )
        errors = []
        reader = threading.Thread(target=lambda: errors.append(process.stderr.read()))
        reader.start()

        # The port of channel 0 vanishes when a third of its rounds is done,
        # and comes back 0.8 s later, on the same link. Rounds start at most
        # every 0.5 s, so that the rounds of the lost port pass while the
        # poll waits to open it again.
        killed = self.sims[0].link
        kill_round = max(2, rounds // 3)
        state = "before"
        after_loss = 0  # good rows of the killed channel after its return
        for line in process.stdout:
            row = json.loads(line)
            self.poll_row(row, killed)
            if row["port"] != killed:
                continue
            if state == "before" and row["round"] >= kill_round:
                self.sims[0].kill()
                state = "gone"
                restart = threading.Timer(0.8, self.restart_first)
                restart.start()
            elif state == "gone" and row["result"] == -2:
                state = "lost"
            elif state == "lost" and row["result"] == 0:
                after_loss += 1
        process.wait()
        reader.join()
        statistics = errors[0] if errors else ""
        if process.returncode not in (0, 4, 5, 6, 7):
            self.problem(f"poll exit {process.returncode}: {statistics[-2000:]}")
        if state != "lost":
            self.problem(f"channel 0 never reported its port lost (state {state})")
        elif after_loss == 0:
            self.problem("channel 0 read no good value after its port came back")
        match = re.search(r"reconnects: lost (\d+), reopened (\d+)", statistics)
        if not match or int(match.group(2)) < 1:
            self.problem("the poll's statistics show no reopened port: " + statistics[-1000:])
        return statistics

    def restart_first(self):
        with self.lock:
            self.sim_counters["simulators killed"] += 1
        self.sims[0] = self.start_sim(0, self.options.seed * 100 + 99)

    # ---------------------------------------------------------------- writes
    def write_batches(self, channel, transactions):
        """Writes to the write area of both instruments, each batch read back."""
        draw = random.Random(self.options.seed * 1000 + channel)
        # What each written parameter may hold: a set of (value, code).
        possible = {(i, p): {self.plant[(i, p)]} for i in STATIC for p in WRITE_AREA}
        done = 0
        while done < transactions:
            link = self.sims[channel].link
            ident = draw.choice(sorted(STATIC))
            batch = []
            for _ in range(12):
                choice = draw.random()
                if choice < 0.5:
                    pno = draw.choice(WRITE_VALUES)
                    batch.append((f"{ident:02X}{pno:03d}", pno, "value", draw.randrange(65536)))
                elif choice < 0.75:
                    bit = draw.randrange(16)
                    batch.append((f"{ident:02X}{WRITE_BIT:03d}{bit:X}", WRITE_BIT, ("bit", bit), draw.randrange(2)))
                else:
                    pno = draw.choice(WRITE_FORMATS)
                    batch.append((f"{ident:02X}{pno:03d}.", pno, "format", draw.randrange(5)))
            result = self.tool(
                "write",
                link,
                "--timeout",
                str(self.options.timeout),
                *[f"{gate}={value}" for gate, _, _, value in batch],
            )
            rows = self.rows(result, f"write on {link}")
            for row, (gate, pno, how, value) in zip(rows, batch):
                self.write_row(row, possible, ident, pno, how, value)
            done += len(rows)
            # Read the area back: the values in one block, the bit word alone,
            # the format codes in one block.
            first = WRITE_VALUES[0]
            gates = [
                f"{ident:02X}{first:03d}:{len(WRITE_VALUES)}",
                f"{ident:02X}{WRITE_BIT:03d}",
                f"{ident:02X}{WRITE_FORMATS[0]:03d}.:{len(WRITE_FORMATS)}",
            ]
            result = self.tool("read", link, "--timeout", str(self.options.timeout), *gates)
            done += self.read_back(self.rows(result, f"read on {link}"), possible, ident)

    def rows(self, result, where):
        if result.returncode not in (0, 5, 6, 7):
            self.problem(f"{where}: exit {result.returncode}: {result.stderr[-1000:]}")
        try:
            return json.loads(result.stdout)
        except ValueError:
            self.problem(f"{where}: output is no JSON: {result.stdout[-500:]!r}")
            return []

    def write_row(self, row, possible, ident, pno, how, value):
        def shown(pair, how):
            """What a gate held, as the write's before column gives it."""
            if how == "format":
                return pair[1]
            if how == "value":
                return pair[0]
            return (pair[0] >> how[1]) & 1

        where = f"write {row.get('gate')}={value}"
        with self.lock:
            self.counts["write"] += 1
        self.check_timing(row, 1, write=True)
        now = possible[(ident, pno)]
        before = row.get("before")
        if before is not None:
            # The driver's read of the parameter, the first half of the write.
            seen = {pair for pair in now if shown(pair, how) == before}
            if not seen:
                self.problem(f"{where}: before {before} is none of {sorted(now)}")
                seen = now
            now = seen
        if how == "value":
            written = {(value, code) for _, code in now}
        elif how == "format":
            written = {(held, value) for held, _ in now}
        else:
            bit = how[1]
            written = {((held & ~(1 << bit)) | (value << bit), code) for held, code in now}
        if row.get("result") == 0:
            with self.lock:
                self.good["write"] += 1
            possible[(ident, pno)] = written
        else:
            self.check_failure(row, where, read=False)
            # It may or may not have reached the instrument.
            possible[(ident, pno)] = possible[(ident, pno)] | written

    def read_back(self, rows, possible, ident):
        """The read-back rows: each good value must be one the writes can have
        left; it settles what the parameter holds."""
        transactions = 0
        for row in rows:
            gate = row["gate"]
            formats = "." in gate
            count = parse_gate(gate)[2]
            if row.get("latency_ms") is not None:
                transactions += 1
                kind = self.kind(gate)
                with self.lock:
                    self.counts[kind] += 1
                    if row["result"] == 0:
                        self.good[kind] += 1
                self.check_timing(row, count)
            if row["result"] != 0:
                if row.get("latency_ms") is not None:
                    self.check_failure(row, f"read back {gate}")
                continue
            pno = row["pno"]
            now = possible[(ident, pno)]
            seen = {pair for pair in now if (pair[1] if formats else pair[0]) == row["value"]}
            if not seen:
                self.problem(f"read back {gate} pno {pno}: {row['value']} is none of {sorted(now)}")
                continue
            possible[(ident, pno)] = seen
        return transactions

    # ------------------------------------------------------------------ run
    def run(self):
        started = time.monotonic()
        options = self.options
        self.sims = [self.start_sim(c, options.seed * 100 + c) for c in range(options.channels)]
        try:
            writes = max(1, options.transactions // 5)
            statistics = self.poll(options.transactions - writes)
            threads = [
                threading.Thread(target=self.write_batches, args=(c, math.ceil(writes / options.channels)))
                for c in range(options.channels)
            ]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            for sim in self.sims:
                for name, value in sim.stop().items():
                    self.sim_counters[name] += value
        total = sum(self.counts.values())
        if total < options.transactions:
            self.problem(f"{total} transactions, fewer than the {options.transactions} asked for")
        summary = {
            "transactions": total,
            "good": sum(self.good.values()),
            "failed": total - sum(self.good.values()),
            "failed_absent": self.absent,
            "wrong_values": sum(1 for p in self.problems if "wrong value" in p or " is none of " in p),
            "problems": len(self.problems),
            "by_kind": {k: {"transactions": self.counts[k], "good": self.good[k]} for k in sorted(self.counts)},
            "failures": [{"result": r, "cause": c, "count": n} for (r, c), n in self.failures.most_common()],
            "port_lost_rows": self.lost_rows,
            "longest_against_bound": round(self.worst_ratio, 3),
            "latency_ms": {
                "median": percentile(self.latencies, 50),
                "p99": percentile(self.latencies, 99),
                "max": max(self.latencies, default=None),
            },
            "simulators": dict(self.sim_counters),
            "fault_rate": options.fault_rate,
            "seed": options.seed,
            "channels": options.channels,
            "seconds": round(time.monotonic() - started, 1),
            "poll_statistics": statistics.strip().splitlines()[-12:],
        }
        if not options.keep:
            shutil.rmtree(self.folder, ignore_errors=True)
        return summary


def cause_of(message):
    """A failure's message as a kind of cause: without the driver's prefix,
    the check characters, numbers and names of one case, or a lost port's
    retry time."""
    cause = message.replace("MOKTA> ", "")
    cause = re.sub(r"port lost: .*", "port lost", cause)
    cause = re.sub(r" \([0-9A-F]{2} <> [0-9A-F]{2}\)", "", cause)
    cause = re.sub(r"'[^']*'", "'G'", cause)
    cause = re.sub(r"\d+", "N", cause)
    return cause


def percentile(values, share):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share / 100))]


def report(summary, problems):
    print(
        f"soak: {summary['transactions']} transactions on {summary['channels']} channels "
        f"in {summary['seconds']} s, fault rate {summary['fault_rate']}, seed {summary['seed']}"
    )
    print(
        f"  good {summary['good']}, failed and reported {summary['failed']} (of them "
        f"{summary['failed_absent']} gates the plant lacks), wrong values "
        f"{summary['wrong_values']}, port-lost rows {summary['port_lost_rows']}"
    )
    for kind, figures in summary["by_kind"].items():
        print(f"  {kind:13} {figures['transactions']:7} transactions, {figures['good']:7} good")
    print("  failures by result and cause:")
    for failure in summary["failures"]:
        print(f"    {failure['count']:6}  result {failure['result']:2}  {failure['cause']}")
    latency = summary["latency_ms"]
    print(
        f"  latency median {latency['median']} ms, p99 {latency['p99']} ms, max {latency['max']} "
        f"ms; longest against its bound {summary['longest_against_bound']}"
    )
    print("  simulators: " + ", ".join(f"{k} {v}" for k, v in sorted(summary["simulators"].items())))
    if problems:
        print(f"\n{len(problems)} problem(s):")
        for text in problems[:40]:
            print("  " + text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", required=True, help="folder of mokta, mokta-sim and the driver")
    parser.add_argument("--transactions", type=int, default=2500)
    parser.add_argument("--channels", type=int, default=2, choices=range(1, 9))
    parser.add_argument("--seed", type=int, default=13)
    parser.add_argument("--fault-rate", type=float, default=0.25)
    parser.add_argument("--timeout", type=int, default=100, help="reply time-out per byte, ms (the tool's --timeout)")
    parser.add_argument("--json", help="write the summary here as JSON")
    parser.add_argument("--keep", action="store_true", help="keep the plant and config files")
    options = parser.parse_args()
    if options.transactions < 100 or not 0 <= options.fault_rate <= 1:
        parser.error("--transactions must be 100 or more, --fault-rate 0 to 1")
    soak = Soak(options)
    summary = soak.run()
    report(summary, soak.problems)
    if options.json:
        with open(options.json, "w", encoding="utf-8") as out:
            json.dump({**summary, "problem_list": soak.problems}, out, indent=1)
    return 1 if soak.problems else 0


if __name__ == "__main__":
    sys.exit(main())
