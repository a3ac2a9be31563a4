#!/usr/bin/env python3
"""mokta poll with three channels, each on a simulator of its own: three
threads of one mokta process calling the one loaded driver at once, with the
wire trace on, the live table drawn from the main thread, and one port lost
and reopened while the other two poll on. In the tsan build a report makes
mokta or mokta-sim exit with the sanitizer's code, which fails the case.

Usage: parallel_poll_test.py MOKTA MOKTA_SIM [unittest arguments]
"""

import json
import os
import sys
import tempfile
import time
import unittest

import host_sim_test as e2e
from exit_codes import EXIT_OK, EXIT_PORT

CHANNELS = 3
# Gates of instrument 01 of the test plant: a block of neighbours the read
# plan joins, a bit, a format code and one more value.
GATES = ["01001", "01002", "01003", "010040", "01005.", "01020"]


class ParallelPollTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mokta-parallel-")
        self.plant = os.path.join(self.folder, "plant.toml")
        e2e.write_plant(self.plant)
        self.sims = [self.simulator(f"line{n}") for n in range(CHANNELS)]

    def simulator(self, name):
        sim = e2e.Simulator(self.folder, name, "--plant", self.plant)
        self.addCleanup(self.stop_simulator, sim)
        return sim

    def stop_simulator(self, sim):
        """A simulator still running stops cleanly: no sanitizer report."""
        if sim.process.poll() is None:
            code, errors = sim.stop()
            self.assertEqual(code, 0, errors)

    def config(self, **settings):
        path = os.path.join(self.folder, "poll.toml")
        with open(path, "w", encoding="utf-8") as out:
            for key, value in settings.items():
                out.write(f"{key} = {value}\n")
            for sim in self.sims:
                gates = ", ".join(f'"{g}"' for g in GATES)
                out.write(f'[[channel]]\nport = "{sim.link}"\ngates = [{gates}]\n')
        return path

    def assertGood(self, row):
        """A good row of a whole value carries the plant's value."""
        self.assertEqual(row["result"], 0, row)
        if row["gate"] in ("01001", "01002", "01003", "01020"):
            self.assertEqual(row["value"], e2e.truth(row["pno"])[0], row)

    def test_three_channels_traced_each_read_their_own_line(self):
        trace = os.path.join(self.folder, "wire.trace")
        rounds = 4
        result = e2e.mokta(
            "--format", "json", "--trace", trace, "poll", "--config", self.config(interval=10, rounds=rounds)
        )
        self.assertEqual(result.returncode, EXIT_OK, result.stderr)
        readings = [json.loads(line) for line in result.stdout.splitlines()]
        for sim in self.sims:
            mine = [r for r in readings if r["port"] == sim.link]
            self.assertEqual(len(mine), rounds * len(GATES), sim.link)
            for row in mine:
                self.assertGood(row)
                self.assertIsInstance(row["turnaround_ms"], float, row)
        # Every channel's bytes in the one trace, each port opened and closed.
        with open(trace, encoding="utf-8") as text:
            events = [line.split()[2] for line in text if not line.startswith("#")]
        self.assertEqual(events.count("open"), CHANNELS)
        self.assertEqual(events.count("close"), CHANNELS)

    def test_three_channels_in_the_live_table(self):
        # Long enough for several redraws (every 500 ms) while the channels poll.
        result = e2e.mokta("poll", "--config", self.config(interval=80, rounds=20), "--live")
        self.assertEqual(result.returncode, EXIT_OK, result.stderr)
        last = result.stdout.split("\x1b[H\x1b[2J")[-1]
        for sim in self.sims:
            self.assertIn(sim.link, last)

    def test_one_port_lost_and_reopened_while_the_others_poll(self):
        poll = e2e.PollWatch("--config", self.config(interval=100))
        lost = self.sims[1]
        try:
            poll.wait_for(lambda rows: len(rows) >= CHANNELS * len(GATES) * 2, "first rounds")
            lost.process.kill()
            lost.process.communicate(timeout=e2e.RUN_LIMIT)
            poll.wait_for(lambda rows: any(r["result"] == -2 for r in rows), "port lost row")
            time.sleep(1.0)
            self.sims[1] = self.simulator("line1")
            poll.wait_for(e2e.lost_then_good(lost.link, GATES), "good rows after the loss")
        finally:
            code, errors = poll.stop()
        self.assertEqual(code, EXIT_PORT, errors)
        self.assertIn("reconnects: lost 1, reopened 1", errors)
        for row in poll.rows:
            if row["port"] != lost.link:
                self.assertGood(row)


if __name__ == "__main__":
    e2e.MOKTA, e2e.MOKTA_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
