#!/usr/bin/env python3
"""mokta-sim driven through its control channel while mokta reads and writes
through the driver: an instrument taken off the line and back, a value
changed, a fault aimed at one parameter, a turnaround range, and the plant
written at exit.

Usage: sim_control_test.py MOKTA MOKTA_SIM [unittest arguments]
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import tomllib
import unittest
from exit_codes import EXIT_NO_REPLY, EXIT_OK, EXIT_PROTOCOL

MOKTA = ""
MOKTA_SIM = ""

# Generous bounds that only catch a hang; nothing here times the driver.
RUN_LIMIT = 30


def write_plant(path):
    """Instrument 01 with parameters 0..39 (value 10 * pno), 02 with 0..9."""
    lines = ["[[instrument]]", "id = 0x01", "[instrument.parameters]"]
    lines += [f"{pno} = {10 * pno}" for pno in range(40)]
    lines += ["", "[[instrument]]", "id = 0x02", 'name = "second"', "[instrument.parameters]"]
    lines += [f"{pno} = {{ value = {2000 + pno}, format = 1 }}" for pno in range(10)]
    with open(path, "w", encoding="utf-8") as plant:
        plant.write("\n".join(lines) + "\n")


class Simulator:
    """mokta-sim reached through a link, with its control channel on
    standard input (answers on standard output) or on a socket."""

    def __init__(self, folder, *options, stdin_control=True):
        self.link = os.path.join(folder, "line")
        control = ["--control", "-"] if stdin_control else []
        self.process = subprocess.Popen(
            [MOKTA_SIM, "--link", self.link, *control, *options],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.process.stdout.readline()
        if not line.startswith("port: "):
            raise RuntimeError("mokta-sim did not start: " + line + self.process.stderr.read())
        link = self.process.stdout.readline()
        if not link.startswith("link: "):
            raise RuntimeError("mokta-sim did not make its link: " + link)
        deadline = time.monotonic() + RUN_LIMIT
        while not os.path.islink(self.link) and time.monotonic() < deadline:
            time.sleep(0.01)

    def ask(self, command):
        """One command on standard input, its one-line answer."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip("\n")

    def wait(self, stop_signal=None):
        if stop_signal is not None:
            self.process.send_signal(stop_signal)
        try:
            _, errors = self.process.communicate(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        return self.process.returncode, errors


def read(link, *addresses):
    result = subprocess.run(
        [MOKTA, "--format", "json", "read", link, *addresses, "--timeout", "100"],
        capture_output=True,
        text=True,
        timeout=RUN_LIMIT,
    )
    return result.returncode, json.loads(result.stdout) if result.stdout else []


def write(link, *assignments):
    return subprocess.run(
        [MOKTA, "--format", "json", "write", link, *assignments], capture_output=True, text=True, timeout=RUN_LIMIT
    )


class StdinControlTest(unittest.TestCase):
    """One simulator per test, controlled on its standard input."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mokta-control-")
        self.plant = os.path.join(self.folder, "plant.toml")
        self.dump = os.path.join(self.folder, "end.toml")
        write_plant(self.plant)
        self.sim = Simulator(self.folder, "--plant", self.plant, "--dump-at-exit", self.dump)

    def tearDown(self):
        if self.sim.process.poll() is None:
            self.sim.wait(signal.SIGINT)

    def test_an_instrument_off_the_line_and_back(self):
        self.assertEqual(self.sim.ask("off 02"), "ok 02 off the line")
        code, rows = read(self.sim.link, "02001")
        self.assertEqual(code, EXIT_NO_REPLY, rows)
        self.assertIsNone(rows[0]["value"])
        self.assertEqual(read(self.sim.link, "01001")[0], EXIT_OK, "the other one answers")
        self.assertEqual(self.sim.ask("on 02"), "ok 02 on the line")
        code, rows = read(self.sim.link, "02001")
        self.assertEqual((code, rows[0]["value"]), (EXIT_OK, 2001))

    def test_a_value_set_is_read_and_bad_commands_change_nothing(self):
        self.assertEqual(self.sim.ask("set 01 20 4321"), "ok 01 20 = 4321")
        self.assertEqual(self.sim.ask("set 01 20 70000"), "error: line 2: value '70000' is not 0..65535")
        self.assertEqual(self.sim.ask("set 07 1 1"), "error: line 3: no instrument 07 here")
        self.assertEqual(self.sim.ask("frobnicate"), "error: line 4: unknown command 'frobnicate' (help lists them)")
        code, rows = read(self.sim.link, "01020")
        self.assertEqual((code, rows[0]["value"]), (EXIT_OK, 4321))
        self.assertEqual(self.sim.ask("get 01 20"), "ok 01 20 = 4321 format 0")

    def test_a_fault_aimed_at_one_parameter(self):
        self.assertEqual(self.sim.ask("aim 01:5 nak 1"), "ok aim 01:5 nak 1")
        # Every answer for parameter 5 a NAK: the driver asks three times, then gives up.
        code, rows = read(self.sim.link, "01005")
        self.assertEqual(code, EXIT_PROTOCOL, rows)
        self.assertEqual((rows[0]["attempts"], rows[0]["naks"]), (1, 3))
        for address, value in (("01006", 60), ("02005", 2005)):
            with self.subTest(address=address):
                code, rows = read(self.sim.link, address)
                self.assertEqual((code, rows[0]["value"], rows[0]["naks"]), (EXIT_OK, value, 0))
        # One NAK in two: the reads go through, with NAKs counted.
        self.assertEqual(self.sim.ask("aim 01:5 nak 0.5"), "ok aim 01:5 nak 0.5")
        naks = 0
        for _ in range(6):
            code, rows = read(self.sim.link, "01005")
            naks += rows[0]["naks"]
            if code == EXIT_OK:
                self.assertEqual(rows[0]["value"], 50)
        self.assertGreater(naks, 0)
        self.assertEqual(self.sim.ask("aim clear"), "ok aims cleared")
        code, rows = read(self.sim.link, "01005")
        self.assertEqual((code, rows[0]["naks"]), (EXIT_OK, 0))

    def test_the_plant_at_exit_holds_what_was_written(self):
        self.assertEqual(write(self.sim.link, "01030=777", "02003.=4").returncode, EXIT_OK)
        self.assertEqual(self.sim.ask("set 01 31 31000"), "ok 01 31 = 31000")
        self.assertEqual(self.sim.ask("jitter 02 1..3"), "ok jitter 02 1..3")
        self.assertEqual(self.sim.ask("off 02"), "ok 02 off the line")
        mid = os.path.join(self.folder, "mid.toml")
        self.assertEqual(self.sim.ask("dump " + mid), "ok dumped 2 instruments to " + mid)
        self.assertEqual(self.sim.ask("quit"), "ok quitting")
        code, errors = self.sim.wait()
        self.assertEqual(code, 0, errors)
        with open(self.dump, "rb") as text:
            plant = tomllib.load(text)
        one, two = plant["instrument"]
        values = {int(pno): p["value"] for pno, p in one["parameters"].items()}
        expected = {pno: 10 * pno for pno in range(40)}
        expected.update({30: 777, 31: 31000})
        self.assertEqual(values, expected)
        self.assertEqual((two["name"], two["online"], two["turnaround"]), ("second", False, "1..3"))
        self.assertEqual(two["parameters"]["3"], {"value": 2003, "format": 4})
        with open(mid, encoding="utf-8") as text, open(self.dump, encoding="utf-8") as end:
            self.assertEqual(text.read(), end.read())
        # The dump is a plant file: a simulator serves it again as it was.
        again = Simulator(self.folder, "--plant", self.dump, stdin_control=False)
        try:
            code, rows = read(again.link, "01030", "01031")
            self.assertEqual((code, [r["value"] for r in rows]), (EXIT_OK, [777, 31000]))
            self.assertEqual(read(again.link, "02003")[0], EXIT_NO_REPLY, "still off the line")
        finally:
            again.wait(signal.SIGINT)


class SocketControlTest(unittest.TestCase):
    def test_socket_jitter_and_a_dump_on_sigterm(self):
        folder = tempfile.mkdtemp(prefix="mokta-control-")
        plant = os.path.join(folder, "plant.toml")
        control = os.path.join(folder, "control.sock")
        dump = os.path.join(folder, "end.toml")
        write_plant(plant)
        sim = Simulator(
            folder, "--plant", plant, "--control-socket", control, "--dump-at-exit", dump, stdin_control=False
        )
        try:
            self.assertEqual(sim.process.stdout.readline().strip(), "control: " + control)
            client = socket.socket(socket.AF_UNIX)
            client.connect(control)
            answers = client.makefile("rw")

            def ask(command):
                answers.write(command + "\n")
                answers.flush()
                return answers.readline().rstrip("\n")

            self.assertEqual(ask("jitter 01 40..60"), "ok jitter 01 40..60")
            self.assertEqual(ask("set 01 7 7777"), "ok 01 7 = 7777")
            # Lower bounds only: the turnaround is at least the range's low end.
            for address in ("01007", "01008"):
                code, rows = read(sim.link, address)
                self.assertEqual(code, EXIT_OK, rows)
                self.assertGreaterEqual(rows[0]["turnaround_ms"], 40.0, rows)
            self.assertEqual(read(sim.link, "01007")[1][0]["value"], 7777)
            client.close()
            # A second client after the first.
            with socket.socket(socket.AF_UNIX) as second:
                second.connect(control)
                second.sendall(b"get 01 7\n")
                self.assertEqual(second.makefile().readline(), "ok 01 7 = 7777 format 0\n")
        finally:
            code, errors = sim.wait(signal.SIGTERM)
        self.assertEqual(code, 0, errors)
        self.assertFalse(os.path.exists(control), "the socket goes at exit")
        with open(dump, "rb") as text:
            one = tomllib.load(text)["instrument"][0]
        self.assertEqual((one["turnaround"], one["parameters"]["7"]["value"]), ("40..60", 7777))


if __name__ == "__main__":
    MOKTA, MOKTA_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
