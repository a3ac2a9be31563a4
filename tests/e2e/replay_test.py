#!/usr/bin/env python3
"""A recorded line played back: mokta records its traffic with a faulty
simulator (mokta --trace; the simulator's --trace-file too), mokta-sim
--replay serves that trace, and the same mokta command against the replay
reports the same values and failures. A master that departs from the
recording is told about on the simulator's standard error, and the replay
goes on serving.

Usage: replay_test.py MOKTA MOKTA_SIM [unittest arguments]
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from exit_codes import EXIT_NO_REPLY, EXIT_USAGE

MOKTA = ""
MOKTA_SIM = ""

# Generous bounds that only catch a hang; nothing here times the driver.
RUN_LIMIT = 60


# Faults on the recorded line: three silences in a row spend a read's three
# attempts (a failure, "No reply"), an EOT answers "no such parameter", a
# wrong BCC and a dropped byte are each asked for again with NAK.
FAULTS = "3:silence,4:silence,5:silence,8:eot,11:bcc,13:drop"
POLL = ["01000:3", "01004.", "01001", "-c", "3", "--interval", "100"]

# What must come out the same from a replay: everything but the times and
# the port's name.
SAME = ("round", "gate", "pno", "value", "before", "result", "attempts", "naks", "message")


class Simulator:
    """mokta-sim on a pseudo-terminal of its own, reached through a link."""

    def __init__(self, link, *options):
        self.link = link
        self.process = subprocess.Popen(
            [MOKTA_SIM, "--link", link, *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        line = self.process.stdout.readline()
        if not line.startswith("port: "):
            raise RuntimeError("mokta-sim did not start: " + self.process.stderr.read())
        deadline = time.monotonic() + RUN_LIMIT
        while not os.path.islink(link) and time.monotonic() < deadline:
            time.sleep(0.01)

    def stop(self):
        """Stops the simulator; its exit code and standard error."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            _, errors = self.process.communicate(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        return self.process.returncode, errors


def mokta(*arguments):
    return subprocess.run([MOKTA, *arguments], capture_output=True, text=True, timeout=RUN_LIMIT)


def outcome(result):
    """The JSON rows (or objects) of a mokta run, without times and port."""
    text = result.stdout.strip()
    rows = json.loads(text) if text.startswith("[") else [json.loads(line) for line in text.splitlines()]
    return [{key: row.get(key) for key in SAME} for row in rows]


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mokta-replay-")

    def path(self, name):
        return os.path.join(self.folder, name)

    def record(self, name, faults, *command):
        """Runs mokta with a trace against a faulty simulator; the run and the
        driver's trace (the simulator's own is NAME.sim.trace)."""
        trace = self.path(name + ".trace")
        sim = Simulator(
            self.path(name + ".line"), "--fault-script", faults, "--trace-file", self.path(name + ".sim.trace")
        )
        try:
            result = mokta("--trace", trace, "--format", "json", command[0], sim.link, *command[1:])
        finally:
            sim.stop()
        return result, trace

    def replay(self, trace, *options):
        sim = Simulator(self.path("replay.line"), "--replay", trace, *options)
        self.addCleanup(lambda: sim.process.poll() is None and sim.stop())
        return sim

    def test_a_poll_with_faults_replays_to_the_same_values_and_failures(self):
        recorded, trace = self.record("poll", FAULTS, "poll", *POLL)
        rows = outcome(recorded)
        # The recording has what the replay must reproduce: values that
        # drift from round to round, a read that failed, a refusal, repeats.
        self.assertEqual(len(rows), 9, recorded.stdout + recorded.stderr)
        results = [row["result"] for row in rows]
        self.assertIn(2, results)
        self.assertIn(1, results)
        self.assertTrue(any(row["naks"] > 0 and row["result"] == 0 for row in rows))

        # The driver's trace, and the simulator's own of the same run.
        for recording in (trace, self.path("poll.sim.trace")):
            with self.subTest(recording=recording):
                sim = self.replay(recording)
                replayed = mokta("--format", "json", "poll", sim.link, *POLL)
                code, errors = sim.stop()
                self.assertEqual(replayed.returncode, recorded.returncode, replayed.stderr)
                self.assertEqual(outcome(replayed), rows)
                self.assertEqual(code, 0, errors)
                self.assertNotIn("expected", errors)
                self.assertRegex(errors, r"replay: frames received (\d+), as recorded \1, departures 0,")

    def test_a_write_with_a_refused_frame_replays_the_same(self):
        recorded, trace = self.record("write", "2:nak", "write", "01001=5")
        self.assertEqual(recorded.returncode, 0, recorded.stdout + recorded.stderr)
        sim = self.replay(trace)
        replayed = mokta("--format", "json", "write", sim.link, "01001=5")
        sim.stop()
        self.assertEqual(replayed.returncode, recorded.returncode, replayed.stderr)
        self.assertEqual(outcome(replayed), outcome(recorded))
        self.assertGreater(outcome(replayed)[0]["naks"] + outcome(replayed)[0]["attempts"], 1)

    def test_the_recorded_gap_is_kept(self):
        # A slow instrument: the replay answers no sooner than it did.
        trace = self.path("slow.trace")
        sim = Simulator(self.path("slow.line"), "--turnaround", "120")
        try:
            recorded = mokta("--trace", trace, "--format", "json", "read", sim.link, "01001")
        finally:
            sim.stop()
        self.assertGreaterEqual(outcome(recorded)[0]["value"], 0, recorded.stderr)
        sim = self.replay(trace)
        replayed = mokta("--format", "json", "read", sim.link, "01001")
        sim.stop()
        self.assertEqual(outcome(replayed), outcome(recorded))
        self.assertGreaterEqual(json.loads(replayed.stdout)[0]["turnaround_ms"], 120)

    def test_a_request_never_recorded_is_reported_and_the_replay_goes_on(self):
        recorded, trace = self.record("poll", FAULTS, "poll", *POLL)
        sim = self.replay(trace)
        other = mokta("--format", "json", "read", sim.link, "01005", "--timeout", "50")
        self.assertEqual(other.returncode, EXIT_NO_REPLY, other.stdout + other.stderr)
        # The same poll as recorded, after the departure, still gets what was recorded.
        replayed = mokta("--format", "json", "poll", sim.link, *POLL)
        code, errors = sim.stop()
        self.assertEqual(outcome(replayed), outcome(recorded))
        self.assertEqual(code, 0, errors)
        # Where the master left the recording: the trace's line of the frame
        # expected, the bytes expected and those received.
        with open(trace, encoding="utf-8") as text:
            first_request = next(number for number, line in enumerate(text, 1) if " tx 04 " in line)
        self.assertIn(
            f"mokta-sim: replay: line {first_request}: expected 04 81 80 83 82 05 (read request: "
            "instrument 01, parameters 0..2 (3), BCC 82 ok), received 04 81 85 84 05 (read "
            "request: instrument 01, parameter 5, BCC 84 ok); not recorded here: no answer",
            errors,
        )
        self.assertRegex(errors, r"departures [1-9]\d*, unanswered [1-9]")

    def test_unusable_traces_and_options_are_refused(self):
        good = self.path("good.trace")
        with open(good, "w", encoding="utf-8") as text:
            text.write("1.000000 h1 tx 04 81 84 85 05\n1.020000 h1 rx 02 84 84 82 DE 03 DF\n")
        bad = self.path("bad.trace")
        with open(bad, "w", encoding="utf-8") as text:
            text.write("# recorded\n1.000000 h1 tx 04 81 84 85 05\n1.020000 h1 rx 02 8\n")
        empty = self.path("empty.trace")
        with open(empty, "w", encoding="utf-8") as text:
            text.write("# nothing\n")
        cases = [
            (["--replay", bad], f"{bad}:3: '8' is not a byte"),
            (["--replay", empty], f"{empty}:2: no frame of the master"),
            (["--replay", self.path("missing.trace")], "the trace file does not exist"),
            (["--replay", ""], "--replay"),
            (["--replay", good, "--plant", good], "--plant"),
            (["--replay", good, "--fault-script", "1:bcc"], "--fault-script"),
            (["--replay", good, "--turnaround", "5"], "--turnaround"),
            (["--replay", good, "--control", "-"], "--control"),
            (["--replay", good, "--aim", "01:5 nak 1"], "--aim"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                result = subprocess.run(
                    [MOKTA_SIM, "--link", self.path("refused.line"), *options],
                    capture_output=True,
                    text=True,
                    timeout=RUN_LIMIT,
                )
                self.assertEqual(result.returncode, EXIT_USAGE, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(os.path.lexists(self.path("refused.line")))


if __name__ == "__main__":
    MOKTA, MOKTA_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
