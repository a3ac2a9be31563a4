#!/usr/bin/env python3
"""The host tool, the driver and the instrument simulator together, over
pseudo-terminals: every read, write and poll goes from mokta through
LORVANT.so to mokta-sim and back, as it would on a plant.

Usage: host_sim_test.py MOKTA MOKTA_SIM [unittest arguments]
"""

import datetime
import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from exit_codes import (
    EXIT_INTERRUPTED,
    EXIT_NO_PARAMETER,
    EXIT_NO_REPLY,
    EXIT_OK,
    EXIT_PORT,
    EXIT_PROTOCOL,
    EXIT_REFUSED,
    EXIT_USAGE,
)

MOKTA = ""
MOKTA_SIM = ""

# Generous bounds that only catch a hang; nothing here times the driver.
RUN_LIMIT = 60


BIT_PNO = 100
BIT_PATTERN = 0xA5C3


def truth(pno):
    """The test plant's instrument 01: a value and a format code per parameter."""
    if pno == BIT_PNO:
        return BIT_PATTERN, 0
    return (pno * 257 + 11) % 65536, pno % 5


def write_plant(path):
    lines = ["[[instrument]]", "id = 0x01", 'name = "test bench"', "[instrument.parameters]"]
    for pno in range(128):
        value, code = truth(pno)
        lines.append(f"{pno} = {{ value = {value}, format = {code} }}")
    lines += ["", "[[instrument]]", "id = 0x02", "[instrument.parameters]"]
    for pno in range(10):
        read_only = "true" if pno == 2 else "false"
        lines.append(f"{pno} = {{ value = {1000 + pno}, read_only = {read_only} }}")
    with open(path, "w", encoding="utf-8") as plant:
        plant.write("\n".join(lines) + "\n")


class Simulator:
    """mokta-sim on a pseudo-terminal of its own, reached through a link."""

    def __init__(self, folder, name, *options):
        self.link = os.path.join(folder, name)
        self.process = subprocess.Popen(
            [MOKTA_SIM, "--link", self.link, *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        self.port = None
        deadline = time.monotonic() + RUN_LIMIT
        while self.port is None and time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("mokta-sim ended: " + self.process.stderr.read())
            if line.startswith("port: "):
                self.port = line.split(":", 1)[1].strip()
        while not os.path.islink(self.link) and time.monotonic() < deadline:
            time.sleep(0.01)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            _, errors = self.process.communicate(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        return self.process.returncode, errors


def mokta(*arguments, timeout=RUN_LIMIT):
    return subprocess.run([MOKTA, *arguments], capture_output=True, text=True, timeout=timeout)


def utc_now():
    """Now as the tool writes it, to the millisecond (truncated)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


def rows(result):
    return json.loads(result.stdout)


class HostToolTest(unittest.TestCase):
    """One simulator with the test plant for each test."""

    sim_options = ()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mokta-e2e-")
        self.plant = os.path.join(self.folder, "plant.toml")
        write_plant(self.plant)
        self.sim = Simulator(self.folder, "line", "--plant", self.plant, *self.sim_options)
        self.addCleanup(self.sim.stop)

    def read(self, *arguments):
        return mokta("--format", "json", "read", self.sim.link, *arguments)

    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code, result.stdout + result.stderr)


def wait_for_handler(process, number=signal.SIGINT):
    """Waits until the process catches the signal (its handler installed), so
    that a signal sent next is handled, not fatal, however slowly the program
    starts (a sanitized build on a busy machine)."""
    deadline = time.monotonic() + RUN_LIMIT
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status", encoding="ascii") as status:
                caught = next(line for line in status if line.startswith("SigCgt:"))
        except (OSError, StopIteration):
            caught = "SigCgt: 0"
        if int(caught.split()[1], 16) & (1 << (number - 1)):
            return
        time.sleep(0.01)


# Requests the tool refuses: exit 2, a message naming the problem, and not a
# byte sent. LINK stands for the simulator's port.
REFUSED_REQUESTS = [
    # arguments, what the message says
    (["read", "LINK", "IFG:2"], "IFG"),
    (["read", "LINK", "01001", "IFG:2"], "no block"),
    (["read", "LINK", "01000:128"], "from 1 (a single read) to 127"),
    (["write", "LINK", "010065=65535"], "a bit takes 0 or 1"),
    (["write", "LINK", "01001=5", "010065=2"], "a bit takes 0 or 1"),
    (["write", "LINK", "01005.=5"], "a format code takes 0 to 4"),
    (["write", "LINK", "01001:3=5"], "mokta: '01001:3=5': a block cannot be written"),
    (["write", "LINK", "01001=1", "01000:2=5"], "a block cannot be written"),
    (["read", "LINK", "01001", "--stop-bits", "0"], "1, 1.5 or 2"),
    (["read", "LINK", "01001", "--stop-bits", "3"], "1, 1.5 or 2"),
    (["read", "LINK", "01001", "--baud", "115200"], "16 bits"),
    # Framings no serial port takes.
    (["read", "LINK", "01001", "--stop-bits", "1.5"], "mokta: 1.5 stop bits need 5 data bits"),
    (["write", "LINK", "01001=1", "--stop-bits", "1.5", "--data-bits", "7"], "1.5 stop bits need 5 data bits"),
    (["scan", "LINK", "--stop-bits", "2", "--data-bits", "5"], "mokta: 2 stop bits need 6 to 8 data bits"),
    (["poll", "LINK", "01001", "-c", "1", "--stop-bits", "1.5"], "1.5 stop bits need 5 data bits"),
    # COM names the driver does not take: the tool says so, never guesses.
    (["read", "COM0", "01001"], "COM1 to COM255"),
    (["write", "COM01", "01001=1"], "COM1 to COM255"),
    (["scan", "COM256"], "COM1 to COM255"),
]


class RefusedRequests:
    """Mixed into ReadTest."""

    def test_refused_requests_exit_2_and_send_nothing(self):
        for arguments, message in REFUSED_REQUESTS:
            with self.subTest(arguments=arguments):
                trace = os.path.join(self.folder, "refused.trace")
                if os.path.exists(trace):
                    os.remove(trace)
                line = [self.sim.link if a == "LINK" else a for a in arguments]
                result = mokta("--trace", trace, *line)
                self.assertExit(result, EXIT_USAGE)
                self.assertIn(message, result.stderr)
                if os.path.exists(trace):
                    with open(trace, encoding="utf-8") as text:
                        self.assertNotIn(" tx ", text.read())

    def test_trace_option_beside_the_users_own_trace_is_refused(self):
        own = os.path.join(self.folder, "own.trace")
        result = subprocess.run(
            [MOKTA, "--trace", os.path.join(self.folder, "t"), "read", self.sim.link, "01001"],
            capture_output=True,
            text=True,
            timeout=RUN_LIMIT,
            env={**os.environ, "LORVANT_TRACE": own},
        )
        self.assertExit(result, EXIT_USAGE)
        self.assertIn("LORVANT_TRACE", result.stderr)
        kept = subprocess.run(
            [MOKTA, "read", self.sim.link, "01001"],
            capture_output=True,
            text=True,
            timeout=RUN_LIMIT,
            env={**os.environ, "LORVANT_TRACE": own},
        )
        self.assertExit(kept, EXIT_OK)
        self.assertIn("LORVANT_TRACE is set", kept.stderr)
        with open(own, encoding="utf-8") as text:
            self.assertIn(" tx 04 81 ", text.read())


class CommandLine:
    """Mixed into ReadTest."""

    def test_a_block_of_one_is_a_single_read(self):
        for arguments in (["01005:1"], ["01005", "--count", "1"]):
            with self.subTest(arguments=arguments):
                result = self.read(*arguments)
                self.assertExit(result, EXIT_OK)
                self.assertEqual([(r["pno"], r["value"]) for r in rows(result)], [(5, truth(5)[0])])

    def test_the_tools_options_stand_anywhere(self):
        for arguments in (
            ["--format", "json", "read", self.sim.link, "01001"],
            ["read", self.sim.link, "01001", "--format", "json"],
            ["read", "--format", "json", self.sim.link, "01001"],
        ):
            with self.subTest(arguments=arguments):
                result = mokta(*arguments)
                self.assertExit(result, EXIT_OK)
                self.assertEqual(rows(result)[0]["value"], truth(1)[0])

    def test_help_names_the_choices_and_lists_the_exit_codes(self):
        result = mokta("--help")
        self.assertExit(result, EXIT_OK)
        self.assertIn("table|csv|json", result.stdout)
        self.assertIn("130", result.stdout)
        self.assertIn("examples:", result.stdout)
        read_help = mokta("read", "--help").stdout
        self.assertIn("none|odd|even|mark|space", read_help)
        self.assertIn("1|1.5|2", read_help)
        self.assertNotIn("->", read_help)


class TypedOutput:
    """JSON carries numbers as numbers and nothing as null; CSV leaves it
    empty. Mixed into ReadTest."""

    def test_read_rows_keep_their_types(self):
        result = self.read("01002:2", "0A0A1", "02050", "IFG")
        self.assertExit(result, EXIT_NO_PARAMETER)
        block_first, block_second, refused, missing, gap = rows(result)
        self.assertEqual(block_first["gate"], "01002:2")
        self.assertEqual((block_second["pno"], block_second["value"]), (3, truth(3)[0]))
        self.assertIsNone(block_second["latency_ms"])
        self.assertEqual((refused["result"], refused["pno"], refused["value"]), (-1, None, None))
        self.assertEqual((missing["result"], missing["pno"], missing["value"]), (1, 50, None))
        self.assertIsNone(gap["latency_ms"])
        for row in rows(result):
            self.assertIsInstance(row["result"], int)

    def test_read_shows_each_value_in_hexadecimal(self):
        # "0x" and four upper-case digits, a block's parameters each; nothing
        # for a refused gate or a missing parameter.
        gates = [f"01{BIT_PNO:03d}", "01002:2", "0A0A1", "02050"]
        expected = [f"0x{value:04X}" for value in (BIT_PATTERN, truth(2)[0], truth(3)[0])] + [None, None]
        self.assertEqual(expected[0], "0xA5C3")
        result = self.read(*gates)
        self.assertExit(result, EXIT_NO_PARAMETER)
        self.assertEqual([row["hex"] for row in rows(result)], expected)
        table = mokta("read", self.sim.link, *gates)
        self.assertExit(table, EXIT_NO_PARAMETER)
        header, *lines = table.stdout.split("\n\n")[0].splitlines()
        at = header.index(" hex ") + 1
        self.assertEqual([line[at:].split()[0] if line[at : at + 1].strip() else None for line in lines], expected)

    def test_poll_json_gives_a_block_as_an_array_and_keeps_its_size(self):
        result = mokta("--format", "json", "poll", self.sim.link, "01000:3", "01004.", "-c", "1")
        self.assertExit(result, EXIT_OK)
        block, code = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual((block["gate"], block["pno"]), ("01000:3", 0))
        self.assertEqual(block["value"], [truth(pno)[0] for pno in range(3)])
        self.assertEqual(code["value"], truth(4)[1])

    def test_poll_csv_gives_one_row_per_parameter(self):
        result = mokta("--format", "csv", "poll", self.sim.link, "01000:3", "33001", "-c", "1", "--timeout", "50")
        self.assertExit(result, EXIT_NO_REPLY)
        lines = result.stdout.splitlines()
        self.assertEqual(
            lines[0], "time,round,port,gate,pno,value,result,latency_ms,turnaround_ms," "attempts,naks,message"
        )
        cells = [line.split(",") for line in lines[1:]]
        self.assertEqual(
            [(c[3], c[4], c[5]) for c in cells[:3]], [("01000:3", str(pno), str(truth(pno)[0])) for pno in range(3)]
        )
        self.assertEqual((cells[3][3], cells[3][5], cells[3][6]), ("33001", "", "2"))
        # A block's rows share its time; the next transaction comes later.
        self.assertEqual(len({c[0] for c in cells[:3]}), 1)
        self.assertLessEqual(cells[0][0], cells[3][0])

    def test_every_row_carries_the_time_of_its_transaction(self):
        before = utc_now()
        outputs = [
            [row["time"] for row in rows(self.read("01001", "01002:2", "0A0A1"))],
            [row["time"] for row in rows(mokta("--format", "json", "write", self.sim.link, "01003=7", "0A0A1=1"))],
            [
                json.loads(line)["time"]
                for line in mokta(
                    "--format", "json", "poll", self.sim.link, "01001", "-c", "2", "--interval", "20"
                ).stdout.splitlines()
            ],
            [
                line.split()[0]
                for line in mokta("poll", self.sim.link, "01001", "-c", "1", "--no-live").stdout.splitlines()[:1]
            ],
        ]
        after = utc_now()
        for times in outputs:
            self.assertTrue(times)
            for stamp in times:
                self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                self.assertTrue(before <= stamp <= after, (before, stamp, after))
            self.assertEqual(times, sorted(times))

    def test_the_inter_frame_gap_is_no_transaction(self):
        result = mokta("read", self.sim.link, "01001", "IFG")
        self.assertExit(result, EXIT_OK)
        self.assertIn("1 transactions, 1 ok", result.stdout)


class QuietOutput:
    """-q: values alone, failures on standard error. Mixed into ReadTest."""

    def test_read_prints_one_line_per_gate(self):
        result = mokta("read", self.sim.link, "-q", "01005", "01000:3", "01100" + "0", "01005.")
        self.assertExit(result, EXIT_OK)
        self.assertEqual(
            result.stdout.splitlines(),
            [
                str(truth(5)[0]),
                " ".join(str(truth(pno)[0]) for pno in range(3)),
                str(BIT_PATTERN & 1),
                str(truth(5)[1]),
            ],
        )
        self.assertEqual(result.stderr, "")

    def test_failures_go_to_standard_error_and_set_the_exit_code(self):
        result = mokta("read", self.sim.link, "--quiet", "01001", "02050", "0A0A1", "01002")
        self.assertExit(result, EXIT_NO_PARAMETER)
        self.assertEqual(result.stdout.splitlines(), [str(truth(1)[0]), str(truth(2)[0])])
        failures = result.stderr.splitlines()
        self.assertEqual(len(failures), 2, result.stderr)
        self.assertIn("02050", failures[0])
        self.assertIn("no such parameter", failures[0])
        self.assertIn("0A0A1", failures[1])

    def test_poll_prints_values_and_no_statistics(self):
        result = mokta(
            "poll", self.sim.link, "01001", "01000:2", "33001", "-c", "2", "--interval", "10", "--timeout", "50", "-q"
        )
        self.assertExit(result, EXIT_NO_REPLY)
        line = " ".join(str(truth(pno)[0]) for pno in range(2))
        self.assertEqual(result.stdout.splitlines(), [str(truth(1)[0]), line] * 2)
        self.assertNotIn("statistics", result.stderr)
        failures = result.stderr.splitlines()
        self.assertEqual(len(failures), 2, result.stderr)
        self.assertTrue(all("33001" in failure for failure in failures), failures)

    def test_quiet_beside_another_output_is_refused(self):
        for arguments in (
            ["--format", "json", "read", "LINK", "-q", "01001"],
            ["poll", "LINK", "01001", "-c", "1", "-q", "--format", "csv"],
            ["poll", "LINK", "01001", "-c", "1", "-q", "--live"],
        ):
            with self.subTest(arguments=arguments):
                result = mokta(*[self.sim.link if a == "LINK" else a for a in arguments])
                self.assertExit(result, EXIT_USAGE)
                self.assertIn("-q", result.stderr)
                self.assertEqual(result.stdout, "")


class DecodeStreams:
    """decode - and decode --trace FILE. Mixed into PollTest."""

    def decode(self, *arguments, given=None):
        return subprocess.run(
            [MOKTA, "--format", "json", "decode", *arguments],
            input=given,
            capture_output=True,
            text=True,
            timeout=RUN_LIMIT,
        )

    def test_standard_input_gives_every_frame(self):
        result = self.decode("-", given="04 81 85 84 05\n\n02 85 84\n\t81 82 03 81   06\n")
        self.assertExit(result, EXIT_OK)
        self.assertEqual(
            [(row["frame"], row["bcc"]) for row in rows(result)],
            [("04 81 85 84 05", "ok"), ("02 85 84 81 82 03 81", "ok"), ("06", "-")],
        )
        wrong = self.decode("-", given="04 81 85 85 05\n")
        self.assertExit(wrong, EXIT_PROTOCOL)
        bad = self.decode("-", given="06\n04 8Z\n")
        self.assertExit(bad, EXIT_USAGE)
        self.assertIn("-:2:", bad.stderr)

    def test_both_traces_of_one_read_give_the_same_frames(self):
        sim_trace = os.path.join(self.folder, "sim.trace")
        host_trace = os.path.join(self.folder, "host.trace")
        sim = Simulator(self.folder, "traced", "--plant", self.plant, "--trace-file", sim_trace)
        try:
            self.assertExit(mokta("--trace", host_trace, "read", sim.link, "01000:12"), EXIT_OK)
        finally:
            sim.stop()
        host = self.decode("--trace", host_trace)
        self.assertExit(host, EXIT_OK)
        simulated = self.decode("--trace", sim_trace)
        self.assertExit(simulated, EXIT_OK)
        host_rows, sim_rows = rows(host), rows(simulated)
        # A block of 12 is a request and two reply blocks, the first ACKed.
        self.assertEqual([row["frame"] for row in host_rows], [row["frame"] for row in sim_rows])
        self.assertEqual([row["direction"] for row in host_rows], ["tx", "rx", "tx", "rx"])
        self.assertEqual([row["direction"] for row in sim_rows], ["rx", "tx", "rx", "tx"])
        self.assertTrue(host_rows[1]["meaning"].startswith("reply block (more follow)"))
        self.assertEqual(host_rows[2]["meaning"], "ACK")
        self.assertTrue(host_rows[3]["meaning"].startswith("reply block (last)"))
        self.assertTrue(all(row["bcc"] in ("ok", "-") for row in host_rows))
        self.assertEqual(len({row["port"] for row in host_rows}), 1)
        self.assertRegex(host_rows[0]["port"], r"^h\d+$")
        self.assertTrue(all(row["port"] is None for row in sim_rows))
        for table in (host_rows, sim_rows):
            seconds = [row["seconds"] for row in table]
            self.assertEqual(seconds, sorted(seconds))
        # One clock: each reply was read after the simulator sent it.
        self.assertGreaterEqual(host_rows[1]["seconds"], sim_rows[1]["seconds"])

    def test_a_line_that_cannot_be_read_names_file_and_line(self):
        trace = os.path.join(self.folder, "bad.trace")
        with open(trace, "w", encoding="utf-8") as text:
            text.write("# wire trace\n1.000000 h3 tx 06\n1.000100 h3 rx 0x\n")
        result = self.decode("--trace", trace)
        self.assertExit(result, EXIT_USAGE)
        self.assertIn(f"{trace}:3:", result.stderr)
        self.assertEqual(result.stdout, "")
        missing = self.decode("--trace", os.path.join(self.folder, "none.trace"))
        self.assertExit(missing, EXIT_USAGE)
        self.assertIn("does not exist", missing.stderr)
        self.assertExit(self.decode("--trace", trace, "06"), EXIT_USAGE)


class ReadTest(RefusedRequests, CommandLine, TypedOutput, QuietOutput, HostToolTest):
    def test_message_means_the_same_in_read_and_poll(self):
        # A gate of each kind, and one of an instrument that never answers:
        # "" for a success, the driver's message without its tag for a failure.
        gates = ["01001", "010017", "01001.", "IFG", "01000:3", "33001"]
        read = rows(self.read(*gates, "--timeout", "100"))
        poll = mokta("--format", "json", "poll", self.sim.link, *gates, "-c", "1", "--no-plan", "--timeout", "100")
        polled = [json.loads(line) for line in poll.stdout.splitlines()]
        read_messages = {row["gate"]: row["message"] for row in read}
        self.assertEqual({row["gate"]: row["message"] for row in polled}, read_messages)
        self.assertEqual(
            read_messages,
            {"01001": "", "010017": "", "01001.": "", "IFG": "", "01000:3": "", "33001": "Receive() No reply"},
        )

    def test_single_values(self):
        result = self.read("01005", "01127", "02009")
        self.assertExit(result, EXIT_OK)
        self.assertEqual([row["value"] for row in rows(result)], [truth(5)[0], truth(127)[0], 1009])

    def test_every_bit_of_a_value(self):
        addresses = [f"01{BIT_PNO:03d}{bit:X}" for bit in range(16)]
        result = self.read(*addresses)
        self.assertExit(result, EXIT_OK)
        self.assertEqual([row["value"] for row in rows(result)], [(BIT_PATTERN >> bit) & 1 for bit in range(16)])

    def test_format_codes(self):
        result = self.read(*[f"01{pno:03d}." for pno in range(10, 15)])
        self.assertExit(result, EXIT_OK)
        self.assertEqual([row["value"] for row in rows(result)], [truth(pno)[1] for pno in range(10, 15)])

    def test_a_block_of_127(self):
        result = self.read("01000", "--count", "127")
        self.assertExit(result, EXIT_OK)
        self.assertEqual(
            [(row["pno"], row["value"]) for row in rows(result)], [(pno, truth(pno)[0]) for pno in range(127)]
        )

    def test_missing_parameter(self):
        result = self.read("02050")
        self.assertExit(result, EXIT_NO_PARAMETER)
        self.assertIsNone(rows(result)[0]["value"])

    def test_silent_instrument(self):
        result = mokta("--format", "json", "read", self.sim.link, "33001", "--timeout", "50")
        self.assertExit(result, EXIT_NO_REPLY)
        self.assertEqual(rows(result)[0]["result"], 2)

    def test_refused_address(self):
        result = self.read("0A0A1")
        self.assertExit(result, EXIT_REFUSED)
        self.assertIn("Illegal character", rows(result)[0]["message"])

    def test_worst_outcome_decides_the_exit_code(self):
        result = self.read("01001", "02050", "0A0A1")
        self.assertExit(result, EXIT_NO_PARAMETER)
        self.assertEqual(rows(result)[0]["value"], truth(1)[0])


class WriteTest(HostToolTest):
    def test_value_bit_and_format_code_are_written_and_read_back(self):
        result = mokta(
            "--format",
            "json",
            "write",
            self.sim.link,
            "01020=1234",
            f"01{BIT_PNO:03d}F=0",
            f"01{BIT_PNO:03d}2=1",
            "01030.=3",
            "02005=0x00FF",
        )
        self.assertExit(result, EXIT_OK)
        # A bit gate held a bit, not its parameter's word.
        self.assertEqual([row["before"] for row in rows(result)], [truth(20)[0], 1, 0, truth(30)[1], 1005])
        back = self.read("01020", f"01{BIT_PNO:03d}", "01030.", "01030", "02005")
        self.assertExit(back, EXIT_OK)
        self.assertEqual(
            [row["value"] for row in rows(back)], [1234, (BIT_PATTERN & 0x7FFF) | 0x4, 3, truth(30)[0], 0xFF]
        )

    def test_read_only_parameter_is_refused_by_the_instrument(self):
        result = mokta("--format", "json", "write", self.sim.link, "02002=7")
        self.assertExit(result, EXIT_PROTOCOL)
        self.assertIn("refused the write", rows(result)[0]["message"])
        self.assertEqual(rows(result)[0]["before"], 1002)
        back = self.read("02002")
        self.assertEqual(rows(back)[0]["value"], 1002)

    def test_silent_instrument_is_no_reply_as_for_a_read(self):
        result = mokta("--format", "json", "write", self.sim.link, "33001=1", "--timeout", "50")
        self.assertExit(result, EXIT_NO_REPLY)
        row = rows(result)[0]
        self.assertEqual((row["result"], row["before"]), (2, None))
        self.assertIn("No reply", row["message"])

    def test_bad_assignment_is_a_usage_error(self):
        for assignment in ("01020", "01020=70000", "01020=x"):
            with self.subTest(assignment=assignment):
                result = mokta("write", self.sim.link, assignment)
                self.assertExit(result, EXIT_USAGE)
                self.assertIn("ADDRESS=VALUE", result.stderr)


# Each fault is injected into the first answer of the instrument. The
# expected ends are the driver's documented ones; no value that the tool
# reports is ever other than the instrument's.
FAULT_CASES = [
    # fault, addresses, extra read options, exit code
    ("bcc", ["01005"], [], EXIT_OK),
    ("nak", ["01005"], [], EXIT_OK),
    ("soh", ["01005"], [], EXIT_OK),
    ("silence", ["01005"], [], EXIT_OK),
    ("drop", ["01005"], [], EXIT_OK),
    ("extra", ["01005"], [], EXIT_OK),
    ("eot", ["01005"], [], EXIT_NO_PARAMETER),
    ("bcc", ["01000"], ["--count", "20"], EXIT_OK),
    ("drop", ["01000"], ["--count", "20"], EXIT_OK),
    ("order", ["01000"], ["--count", "20"], EXIT_OK),
]


class FaultTest(unittest.TestCase):
    def test_each_fault_ends_as_documented(self):
        folder = tempfile.mkdtemp(prefix="mokta-e2e-")
        plant = os.path.join(folder, "plant.toml")
        write_plant(plant)
        for fault, addresses, options, code in FAULT_CASES:
            with self.subTest(fault=fault, addresses=addresses, options=options):
                sim = Simulator(folder, "line-" + fault, "--plant", plant, "--fault-script", "1:" + fault)
                try:
                    result = mokta("--format", "json", "read", sim.link, *addresses, *options, "--timeout", "100")
                finally:
                    sim.stop()
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                for row in rows(result):
                    if row["value"] is not None:
                        # A word the instrument did not deliver keeps its
                        # previous contents, 0 for a fresh read.
                        self.assertIn(row["value"], (truth(row["pno"])[0], 0), row)

    def test_faults_on_a_writes_answer(self):
        # Answer 1 is the block of the write's read, answers 2 and on the answers
        # to the write frame. A fault only changes what goes out: the
        # instrument has stored the value even when its ACK was lost.
        folder = tempfile.mkdtemp(prefix="mokta-e2e-")
        plant = os.path.join(folder, "plant.toml")
        write_plant(plant)
        # script, exit code, what the message says, before known
        cases = [
            ("2:nak", EXIT_OK, "", True),
            ("2:silence", EXIT_OK, "", True),
            ("2:eot", EXIT_OK, "", True),
            ("2:nak,3:nak,4:nak", EXIT_PROTOCOL, "refused the write", True),
            ("2:silence,3:silence,4:silence", EXIT_NO_REPLY, "No reply", True),
            ("1:eot", EXIT_NO_PARAMETER, "no such parameter", False),
        ]
        for script, code, message, before_known in cases:
            with self.subTest(script=script):
                sim = Simulator(folder, "line-w", "--plant", plant, "--fault-script", script)
                try:
                    result = mokta("--format", "json", "write", sim.link, "01020=4321", "--timeout", "100")
                    back = mokta("--format", "json", "read", sim.link, "01020")
                finally:
                    sim.stop()
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                row = rows(result)[0]
                self.assertIn(message, row["message"])
                self.assertEqual(row["before"], truth(20)[0] if before_known else None)
                written = before_known
                self.assertEqual(rows(back)[0]["value"], 4321 if written else truth(20)[0])

    def test_frames_per_transaction_follow_the_faults(self):
        # The request frames and NAKs the driver sent for a read, counted
        # from the wire trace.
        folder = tempfile.mkdtemp(prefix="mokta-e2e-")
        plant = os.path.join(folder, "plant.toml")
        write_plant(plant)
        cases = [
            # simulator options, exit code, attempts, naks
            ([], EXIT_OK, 1, 0),
            # A NAK in place of the block: the driver asks again with NAK.
            (["--fault-script", "1:nak"], EXIT_OK, 1, 1),
            # SOH: the driver sends its request again.
            (["--fault-script", "1:soh"], EXIT_OK, 2, 0),
            # Every answer a NAK: the driver gives up after three.
            (["--faults", "nak", "--fault-rate", "1"], EXIT_PROTOCOL, 1, 3),
        ]
        for options, code, attempts, naks in cases:
            with self.subTest(options=options):
                sim = Simulator(folder, "line-frames", "--plant", plant, *options)
                try:
                    result = mokta("--format", "json", "read", sim.link, "01005", "--timeout", "100")
                    table = mokta("read", sim.link, "01005", "--timeout", "100")
                finally:
                    sim.stop()
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                row = rows(result)[0]
                self.assertEqual((row["attempts"], row["naks"]), (attempts, naks), row)
                self.assertIn("frames sent: ", table.stdout)
        # A write's read sends a request of its own before the write frame.
        sim = Simulator(folder, "line-write", "--plant", plant)
        try:
            write = mokta("--format", "json", "write", sim.link, "01020=7")
            # With the user's own LORVANT_TRACE the tool counts nothing.
            own = subprocess.run(
                [MOKTA, "--format", "json", "read", sim.link, "01005"],
                capture_output=True,
                text=True,
                timeout=RUN_LIMIT,
                env={**os.environ, "LORVANT_TRACE": os.path.join(folder, "own.trace")},
            )
        finally:
            sim.stop()
        self.assertEqual((rows(write)[0]["attempts"], rows(write)[0]["naks"]), (2, 0))
        self.assertEqual(own.returncode, EXIT_OK, own.stderr)
        self.assertEqual((rows(own)[0]["attempts"], rows(own)[0]["naks"]), (None, None))

    def test_random_faults_never_give_a_wrong_value(self):
        folder = tempfile.mkdtemp(prefix="mokta-e2e-")
        plant = os.path.join(folder, "plant.toml")
        write_plant(plant)
        sim = Simulator(folder, "line", "--plant", plant, "--fault-rate", "0.3", "--fault-seed", "7")
        try:
            result = mokta(
                "--format",
                "json",
                "poll",
                sim.link,
                "01001",
                "01050",
                "01100",
                "01100.",
                "--interval",
                "0",
                "--rounds",
                "15",
                "--timeout",
                "100",
            )
        finally:
            sim.stop()
        self.assertIn(result.returncode, (EXIT_OK, EXIT_NO_REPLY, EXIT_PROTOCOL, EXIT_NO_PARAMETER))
        readings = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(len(readings), 60)
        good = [r for r in readings if r["result"] == 0]
        self.assertGreater(len(good), 0)
        for reading in good:
            pno = int(reading["gate"][2:5])
            expected = truth(pno)[1] if reading["gate"].endswith(".") else truth(pno)[0]
            self.assertEqual(reading["value"], expected, reading)


class PollTest(DecodeStreams, HostToolTest):
    def test_config_file_polls_two_channels_in_parallel(self):
        second = Simulator(self.folder, "second", "--plant", self.plant)
        self.addCleanup(second.stop)
        config = os.path.join(self.folder, "poll.toml")
        with open(config, "w", encoding="utf-8") as out:
            out.write(
                f"interval = 10\nrounds = 3\n"
                f'[[channel]]\nport = "{self.sim.link}"\ngates = ["01001", "01002:4"]\n'
                f'[[channel]]\nport = "{second.link}"\ntimeout = 200\ngates = ["02003"]\n'
            )
        result = mokta("--format", "json", "poll", "--config", config)
        self.assertExit(result, EXIT_OK)
        readings = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(sorted({r["port"] for r in readings}), sorted([self.sim.link, second.link]))
        self.assertEqual(len(readings), 3 * 3)
        self.assertIn("poll statistics", result.stderr)
        self.assertIn("6 transactions", result.stderr)
        self.assertIn("3 transactions", result.stderr)

    def test_bad_config_names_file_and_line(self):
        config = os.path.join(self.folder, "bad.toml")
        with open(config, "w", encoding="utf-8") as out:
            out.write('[[channel]]\nport = "x"\ngates = ["01001"]\nspeed = 3\n')
        result = mokta("poll", "--config", config)
        self.assertExit(result, EXIT_USAGE)
        self.assertIn(config + ":4:", result.stderr)
        self.assertIn("speed", result.stderr)

    def test_config_problems_name_file_and_line(self):
        # text after the [[channel]] header, exit code, what stderr says
        cases = [
            (f'port = "{self.sim.link}"\ngates = ["01001",\n  "0A0A1"]\n', EXIT_REFUSED, ":5: address 0A0A1 refused"),
            (f'port = "{self.sim.link}"\ngates = ["IFG:2"]\n', EXIT_USAGE, ":4: IFG:2"),
            (
                f'port = "{self.sim.link}"\ngates = ["01001"]\n'
                f'[[channel]]\nport = "{self.sim.port}"\ngates = ["02001"]\n',
                EXIT_USAGE,
                ":6: port " + self.sim.port + " already has a channel",
            ),
            ('port = "nul"\ngates = ["01001"]\n', EXIT_USAGE, ":3: port nul is the null device"),
            (
                f'port = "{self.sim.link}"\ngates = ["01001", "01002",\n  "01001"]\n',
                EXIT_USAGE,
                ":5: gate 01001 is given twice (first on line 4)",
            ),
            ('port = ""\ngates = ["01001"]\n', EXIT_USAGE, ':2: a [[channel]] needs port = "..."'),
        ]
        config = os.path.join(self.folder, "plant-poll.toml")
        for text, code, message in cases:
            with self.subTest(message=message):
                with open(config, "w", encoding="utf-8") as out:
                    out.write("rounds = 1\n[[channel]]\n" + text)
                result = mokta("poll", "--config", config)
                self.assertExit(result, code)
                self.assertIn(config + message, result.stderr)
        missing = mokta("poll", "--config", os.path.join(self.folder, "missing.toml"))
        self.assertExit(missing, EXIT_USAGE)
        self.assertIn("does not exist", missing.stderr)

    def test_ctrl_c_ends_a_read_with_130_and_twice_ends_a_poll_at_once(self):
        # 33001 never answers: each read lasts its retries' time-outs.
        for command in (
            ["read", self.sim.link, "33001", "33001", "--timeout", "300"],
            ["poll", self.sim.link, "33001", "--timeout", "3000"],
        ):
            with self.subTest(command=command[0]):
                process = subprocess.Popen([MOKTA, *command], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                wait_for_handler(process)
                time.sleep(0.5)
                process.send_signal(signal.SIGINT)
                if command[0] == "poll":
                    time.sleep(0.2)
                    process.send_signal(signal.SIGINT)
                out, errors = process.communicate(timeout=RUN_LIMIT)
                self.assertEqual(process.returncode, EXIT_INTERRUPTED, out + errors)
                self.assertIn("Ctrl-C again", errors)
        # The port was released.
        self.assertExit(self.read("01001"), EXIT_OK)

    def test_ctrl_c_closes_the_channel_and_prints_statistics(self):
        process = subprocess.Popen(
            [MOKTA, "poll", self.sim.link, "01001", "--interval", "20"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        wait_for_handler(process)
        time.sleep(1.0)
        process.send_signal(signal.SIGINT)
        out, errors = process.communicate(timeout=RUN_LIMIT)
        self.assertEqual(process.returncode, EXIT_OK, out + errors)
        self.assertIn("poll statistics", out)
        self.assertRegex(out, r"\d+ transactions, \d+ ok, 0 failed")
        # The port was released: the next program gets it at once.
        self.assertExit(self.read("01001"), EXIT_OK)

    def test_a_stop_in_mid_round_tells_the_last_full_round_and_suits_its_signal(self):
        # 33001 never answers: its read lasts its retries' time-outs, and the
        # stop comes while it runs, in round 2.
        cases = [
            (signal.SIGINT, "(Ctrl-C again ends at once)"),
            (signal.SIGTERM, "mokta: SIGTERM: stopping after the transaction in progress\n"),
        ]
        for number, note in cases:
            with self.subTest(signal=number.name):
                process = subprocess.Popen(
                    [
                        MOKTA,
                        "poll",
                        self.sim.link,
                        "01001",
                        "33001",
                        "01002",
                        "--no-plan",
                        "--timeout",
                        "300",
                        "--interval",
                        "0",
                    ],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                )
                lines = []
                for line in process.stdout:
                    lines.append(line)
                    if "  round 2  " in line and "  01001  " in line:
                        process.send_signal(number)
                        break
                out, errors = process.communicate(timeout=RUN_LIMIT)
                out = "".join(lines) + out
                # The exit code is as the transactions went: 33001 was silent.
                self.assertEqual(process.returncode, EXIT_NO_REPLY, out + errors)
                self.assertIn(note, errors)
                if number == signal.SIGTERM:
                    self.assertNotIn("Ctrl-C", errors)
                self.assertIn("requests: 3 in the last round for 3 gates, ", out)
                self.assertRegex(out, r"in 2 rounds \(read plan off\)")

    def test_live_beside_csv_or_json_is_refused(self):
        for command in (["poll", self.sim.link, "01001", "-c", "1"], ["demo", "-c", "1"]):
            for output in ("csv", "json"):
                with self.subTest(command=command[0], format=output):
                    result = mokta("--format", output, *command, "--live")
                    self.assertExit(result, EXIT_USAGE)
                    self.assertIn(f"leave out --format {output} or --live", result.stderr)
                    self.assertEqual(result.stdout, "")
                    # Refused before anything started.
                    self.assertNotIn("simulated plant", result.stderr)

    def test_trace_shows_bytes_rts_edges_and_turnaround(self):
        trace = os.path.join(self.folder, "wire.trace")
        result = mokta("--format", "json", "--trace", trace, "read", self.sim.link, "01005")
        self.assertExit(result, EXIT_OK)
        self.assertIsInstance(rows(result)[0]["turnaround_ms"], float)
        with open(trace, encoding="utf-8") as text:
            events = [line.split(None, 2)[2].strip() for line in text if not line.startswith("#")]
        self.assertIn("tx 04 81 85 84 05", events)
        self.assertTrue(any(e.startswith("rts-on") for e in events))
        self.assertTrue(any(e.startswith("rts-off") for e in events))
        self.assertIn("rx 02", events)

    def test_live_table_shows_each_gates_trend(self):
        result = mokta(
            "poll", self.sim.link, "01001", "33001", "-c", "3", "--interval", "10", "--timeout", "30", "--live"
        )
        self.assertExit(result, EXIT_NO_REPLY)
        last = result.stdout.split("\x1b[H\x1b[2J")[-1].splitlines()
        header = next(line for line in last if line.startswith("port"))
        self.assertRegex(header, r"\bvalue +trend +state\b")
        steady = next(line for line in last if " 01001 " in line)
        silent = next(line for line in last if " 33001 " in line)
        # The test plant's values stand still: a flat line, one block per
        # round; a gate that never answered has none.
        self.assertIn(f" {truth(1)[0]} ", steady)
        self.assertIn(" \u2584\u2584\u2584 ", steady)
        self.assertFalse(any("\u2581" <= c <= "\u2588" for c in silent), silent)


class PortTest(unittest.TestCase):
    def test_missing_port(self):
        result = mokta("read", "/nonexistent/ttyX", "01001")
        self.assertEqual(result.returncode, EXIT_PORT)
        self.assertIn("does not exist", result.stderr)

    def test_busy_port(self):
        folder = tempfile.mkdtemp(prefix="mokta-e2e-")
        sim = Simulator(folder, "line")
        try:
            holder = os.open(sim.port, os.O_RDWR | os.O_NOCTTY)
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            try:
                result = mokta("read", sim.link, "01001")
            finally:
                os.close(holder)
        finally:
            sim.stop()
        self.assertEqual(result.returncode, EXIT_PORT)
        self.assertIn("busy", result.stderr)

    def test_names_of_no_serial_line_are_refused_before_any_request(self):
        # The driver opens NUL as a port without a line: every request on it
        # would fail, so the tool refuses it, in any letter case. An empty
        # name is a usage error too, not a driver that did not load.
        null = (
            "is the null device: the driver opens it without a line, and no request goes through it; "
            "name a serial port"
        )
        cases = [
            (["read", "NUL", "01001"], "mokta: port NUL " + null),
            (["read", "nul", "01001", "-q"], "mokta: port nul " + null),
            (["write", "NUL", "01001=1"], "mokta: port NUL " + null),
            (["scan", "Nul"], "mokta: port Nul " + null),
            (["poll", "NUL", "01001", "-c", "1"], "mokta: port NUL " + null),
            (["read", "", "01000"], "mokta: empty port name\n"),
            (["write", "", "01001=1"], "mokta: empty port name\n"),
            (["scan", ""], "mokta: empty port name\n"),
            (["poll", "", "01001", "-c", "1"], "mokta: empty port name\n"),
            # A second port where the gates stand, said as such before the
            # first port (here missing) is tried.
            (
                ["poll", "/nonexistent/port", "01001", "/dev/ttyS9", "02001", "-c", "1"],
                "mokta: /dev/ttyS9 is a port, not a gate address: one port per command line",
            ),
            (["read", "/nonexistent/port", "01001", "com3"], "mokta: com3 is a port, not a gate address"),
            (
                ["write", "/nonexistent/port", "01001=1", "\\\\.\\COM3"],
                "is a port, not ADDRESS=VALUE: one port per command line",
            ),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = mokta(*arguments)
                self.assertEqual(result.returncode, EXIT_USAGE, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn(message, result.stderr)

    def test_bad_command_lines(self):
        for arguments in (
            [],
            ["read"],
            ["read", "NUL"],
            ["poll", "NUL"],
            ["frobnicate"],
            ["read", "NUL", "01001", "--parity", "sideways"],
            ["decode", "zz"],
        ):
            with self.subTest(arguments=arguments):
                self.assertEqual(mokta(*arguments).returncode, EXIT_USAGE)

    def test_usage_errors_are_said_in_the_users_words(self):
        # The first line of standard error; nothing of the parser's workings.
        cases = [
            ([], "mokta: a command is required: info, check, read, write, poll, scan, decode"),
            (["frobnicate"], "mokta: 'frobnicate' is no command: the commands are info, check"),
            (["--format", "xml", "info"], "mokta: --format: 'xml' is not csv, json or table"),
            (
                ["read", "X", "01001", "--parity", "sideways"],
                "mokta: --parity: 'sideways' is not even, mark, none, odd or space",
            ),
            (
                ["read", "X", "01001", "--timeout", "abc"],
                "mokta: --timeout: 'abc' is not a whole number from 10 to 600000",
            ),
            (["read", "X", "01001", "--channel", "abc"], "mokta: --channel: 'abc' is not a number"),
            (["read", "X", "01001", "--bogus"], "mokta: unexpected --bogus: no such option or argument here"),
            (["read"], "mokta: port is required"),
            (["poll", "X", "01001", "--live", "--no-live"], "mokta: --live excludes --no-live"),
            (["poll", "X", "01001", "--plan", "--no-plan"], "mokta: --plan excludes --no-plan"),
        ]
        for arguments, first_line in cases:
            with self.subTest(arguments=arguments):
                result = mokta(*arguments)
                self.assertEqual(result.returncode, EXIT_USAGE, result.stderr)
                self.assertTrue(result.stderr.startswith(first_line), result.stderr)
                self.assertNotRegex(result.stderr, r"FAILED|->|Could not convert|subcommand")
        help_text = mokta("poll", "--help").stdout
        self.assertNotIn("{false}", help_text)
        self.assertNotIn("INT:INT", help_text)


class ToolTest(unittest.TestCase):
    def test_check_takes_addresses_as_read_and_poll_write_them(self):
        # arguments, exit code, (address, result, pno) of each row or None
        cases = [
            (["01005:3"], EXIT_OK, [("01005:3", 0, 5)]),
            (["01005:1", "01006"], EXIT_OK, [("01005:1", 0, 5), ("01006", 0, 6)]),
            (["01005:2", "01006", "--block", "3"], EXIT_OK, [("01005:2", 0, 5), ("01006", 0, 6)]),
            (["0A0017:3"], EXIT_REFUSED, [("0A0017:3", -1, None)]),
            (["01005:200"], EXIT_USAGE, None),
            (["01005", ":4"], EXIT_USAGE, None),
        ]
        for arguments, code, expected in cases:
            with self.subTest(arguments=arguments):
                result = mokta("--format", "json", "check", *arguments)
                self.assertEqual(result.returncode, code, result.stderr)
                if expected is None:
                    self.assertEqual(result.stdout, "")
                    self.assertTrue(result.stderr.startswith("mokta: "), result.stderr)
                    continue
                self.assertEqual(
                    [(row["address"], row["result"], row["pno"]) for row in json.loads(result.stdout)], expected
                )

    def test_info_shows_the_announcement(self):
        result = mokta("--format", "json", "info")
        self.assertEqual(result.returncode, EXIT_OK, result.stderr)
        fields = {row["field"]: row["value"] for row in json.loads(result.stdout)}
        self.assertIn("MOKTA", fields["banner"])
        self.assertEqual(fields["baudRate"], 9600)

    def test_decode_explains_frames_and_checks_their_bcc(self):
        result = mokta("--format", "json", "decode", "04 81 85 84 05", "02 85 84 81 82 03 81", "06")
        self.assertEqual(result.returncode, EXIT_OK, result.stderr)
        self.assertEqual([row["bcc"] for row in json.loads(result.stdout)], ["ok", "ok", "-"])
        wrong = mokta("decode", "04818585", "05")
        self.assertEqual(wrong.returncode, EXIT_PROTOCOL)
        self.assertIn("wrong", wrong.stdout)

    def test_demo_polls_the_built_in_plant(self):
        result = mokta("demo", "--rounds", "3", "--interval", "50", "--no-live")
        self.assertEqual(result.returncode, EXIT_OK, result.stdout + result.stderr)
        self.assertIn("round 3", result.stdout)
        self.assertIn("poll statistics", result.stdout)


class ScanTest(unittest.TestCase):
    """mokta scan over the test plant, with an instrument that lacks the
    probed parameter 0, and over a line where nobody answers."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mokta-e2e-")
        self.plant = os.path.join(self.folder, "plant.toml")
        write_plant(self.plant)
        with open(self.plant, "a", encoding="utf-8") as plant:
            plant.write("\n[[instrument]]\nid = 0x05\n[instrument.parameters]\n1 = 10\n2 = 20\n")
        self.sim = Simulator(self.folder, "line", "--plant", self.plant)
        self.addCleanup(self.sim.stop)

    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code, result.stdout + result.stderr)

    def test_each_id_answers_data_eot_or_none(self):
        result = mokta("--format", "json", "scan", self.sim.link, "--ids", "00-07")
        self.assertExit(result, EXIT_OK)
        found = {row["id"]: row for row in rows(result)}
        self.assertEqual(list(found), [f"{i:02X}" for i in range(8)])
        self.assertEqual(
            {i: row["answer"] for i, row in found.items()},
            {
                "00": "none",
                "01": "data",
                "02": "data",
                "03": "none",
                "04": "none",
                "05": "eot",
                "06": "none",
                "07": "none",
            },
        )
        self.assertEqual((found["01"]["value"], found["02"]["value"]), (truth(0)[0], 1000))
        self.assertEqual(found["01"]["gate"], "01000")
        for row in found.values():
            self.assertIsInstance(row["latency_ms"], float)
            if row["answer"] != "data":
                self.assertIsNone(row["value"])
        self.assertIsInstance(found["01"]["turnaround_ms"], float)
        self.assertIsNone(found["00"]["turnaround_ms"])
        self.assertIn("EOT", found["05"]["message"])

    def test_the_table_shows_the_ids_that_answer_and_counts_them(self):
        result = mokta("scan", self.sim.link, "--ids", "0-7")
        self.assertExit(result, EXIT_OK)
        self.assertIn("reply time-out 30 ms", result.stdout)
        lines = result.stdout.splitlines()
        shown = [line.split()[1] for line in lines if re.match(r"^\d{4}-", line)]
        self.assertEqual(shown, ["01", "02", "05"])
        self.assertIn("3 instruments answer (data 2, eot 1, fault 0); 8 ids probed in ", result.stdout)
        every = mokta("scan", self.sim.link, "--ids", "0-7", "--all", "--timeout", "50")
        self.assertExit(every, EXIT_OK)
        self.assertIn("reply time-out 50 ms", every.stdout)
        self.assertEqual(len([line for line in every.stdout.splitlines() if re.match(r"^\d{4}-", line)]), 8)

    def test_an_instrument_answering_again_at_its_alias_is_counted_once(self):
        # 81, 82 and 85 go out as the address bytes of 01, 02 and 05.
        result = mokta("scan", self.sim.link, "--ids", "01-85", "--timeout", "10")
        self.assertExit(result, EXIT_OK)
        lines = result.stdout.splitlines()
        shown = {line.split()[1]: line for line in lines if re.match(r"^\d{4}-", line)}
        self.assertEqual(list(shown), ["01", "02", "05", "81", "82", "85"])
        self.assertIn("alias of id 01: the same address byte (81)", shown["81"])
        self.assertIn("3 instruments answer (data 2, eot 1, fault 0); 133 ids probed in ", lines[-2])
        self.assertEqual(
            lines[-1], "aliases (ids 80 to 8F go out as the address byte of 00 to " "0F): 81 is 01, 82 is 02, 85 is 05"
        )

    def test_ids_where_nobody_answers_exit_5(self):
        result = mokta("--format", "csv", "scan", self.sim.link, "--ids", "10-12")
        self.assertExit(result, EXIT_NO_REPLY)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "time,id,gate,answer,value,latency_ms,turnaround_ms,message")
        self.assertEqual(
            [line.split(",")[1:4] for line in lines[1:]],
            [["10", "10000", "none"], ["11", "11000", "none"], ["12", "12000", "none"]],
        )

    def test_a_line_without_a_simulator_exits_5(self):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        result = mokta("--format", "json", "scan", os.ttyname(slave), "--ids", "00-03", "--parity", "none")
        self.assertExit(result, EXIT_NO_REPLY)
        self.assertEqual([row["answer"] for row in rows(result)], ["none"] * 4)
        table = mokta("scan", os.ttyname(slave), "--ids", "01", "--parity", "none")
        self.assertExit(table, EXIT_NO_REPLY)
        self.assertIn("0 instruments answer (data 0, eot 0, fault 0); 1 id probed in ", table.stdout)

    def test_bad_ids_exit_2_and_send_nothing(self):
        for ids, message in (
            ("20-10", "lower one first"),
            ("01-90", "outside 00..8F"),
            ("1G", "hexadecimal"),
            ("01-02-03", "A-B"),
        ):
            with self.subTest(ids=ids):
                trace = os.path.join(self.folder, "scan.trace")
                if os.path.exists(trace):
                    os.remove(trace)
                result = mokta("--trace", trace, "scan", self.sim.link, "--ids", ids)
                self.assertExit(result, EXIT_USAGE)
                self.assertIn(f"--ids {ids}: ", result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                if os.path.exists(trace):
                    with open(trace, encoding="utf-8") as text:
                        self.assertNotIn(" tx ", text.read())

    def test_a_port_lost_on_the_way_stops_the_scan_with_4(self):
        gone = Simulator(self.folder, "gone", "--plant", self.plant)
        process = subprocess.Popen(
            [MOKTA, "scan", gone.link, "--timeout", "100"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        time.sleep(1.0)
        gone.process.kill()
        gone.process.communicate(timeout=RUN_LIMIT)
        out, errors = process.communicate(timeout=RUN_LIMIT)
        self.assertEqual(process.returncode, EXIT_PORT, out + errors)
        self.assertIn("port lost", errors)
        self.assertIn("stopped as the port was lost", out)

    def test_ctrl_c_stops_the_scan_with_130(self):
        process = subprocess.Popen(
            [MOKTA, "--format", "json", "scan", self.sim.link, "--timeout", "300"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        wait_for_handler(process)
        time.sleep(1.5)
        process.send_signal(signal.SIGINT)
        out, errors = process.communicate(timeout=RUN_LIMIT)
        self.assertEqual(process.returncode, EXIT_INTERRUPTED, out + errors)
        probed = json.loads(out)
        # What was probed before the stop is printed, in order; the rest of
        # the range is not.
        self.assertTrue(0 < len(probed) < 0x90, len(probed))
        self.assertEqual([row["id"] for row in probed], [f"{i:02X}" for i in range(len(probed))])
        # The port was released.
        self.assertExit(mokta("scan", self.sim.link, "--ids", "01"), EXIT_OK)


class PollWatch:
    """A poll running in the background; its JSON rows are collected as they
    come."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen(
            [MOKTA, "--format", "json", "poll", *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        self.rows = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.rows.append(json.loads(line))

    def wait_for(self, condition, what):
        deadline = time.monotonic() + RUN_LIMIT
        while not condition(list(self.rows)):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError(f"no {what}: {self.rows}")
            time.sleep(0.05)

    def stop(self):
        """Ctrl-C; the exit code and the statistics."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        errors = self.process.stderr.read()
        self.process.wait(timeout=RUN_LIMIT)
        self.reader.join(timeout=RUN_LIMIT)
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode, errors


def lost_then_good(port, gates):
    """Whether the rows of port show a lost port and, after it, a good round
    of every gate."""

    def check(rows):
        mine = [r for r in rows if r["port"] == port]
        lost = [i for i, r in enumerate(mine) if r["result"] == -2]
        if not lost:
            return False
        after = {r["gate"] for r in mine[lost[-1] + 1 :] if r["result"] == 0}
        return set(gates) <= after

    return check


class ReconnectTest(unittest.TestCase):
    """A poll whose port goes away and comes back: the simulator killed mid-poll
    and started again on the same link, or missing at the start."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mokta-e2e-")
        self.plant = os.path.join(self.folder, "plant.toml")
        write_plant(self.plant)

    def simulator(self, name):
        sim = Simulator(self.folder, name, "--plant", self.plant)
        self.addCleanup(lambda: sim.process.poll() is None and sim.stop())
        return sim

    def assertGood(self, rows):
        """Every good row carries the plant's value of its parameter."""
        for row in rows:
            if row["result"] == 0:
                self.assertEqual(row["value"], truth(row["pno"])[0], row)

    def test_the_poll_survives_a_simulator_killed_and_started_again(self):
        gates = ["01003", "01007"]
        for how in ("SIGKILL", "SIGINT"):
            with self.subTest(how=how):
                sim = self.simulator("line")
                poll = PollWatch(sim.link, *gates, "--interval", "200")
                poll.wait_for(lambda rows: len(rows) >= 4, "first rows")
                if how == "SIGKILL":
                    sim.process.kill()
                    sim.process.communicate(timeout=RUN_LIMIT)
                else:
                    sim.stop()  # removes its link, too
                poll.wait_for(lambda rows: any(r["result"] == -2 for r in rows), "port lost row")
                time.sleep(1.5)
                self.simulator("line")
                poll.wait_for(lost_then_good(sim.link, gates), "good rows after the loss")
                code, errors = poll.stop()

                self.assertEqual(code, EXIT_PORT, errors)
                lost = [r for r in poll.rows if r["result"] == -2]
                for row in lost:
                    self.assertTrue(row["message"].startswith("port lost: "), row)
                    self.assertIsNone(row["value"])
                # The rows of the failed attempts made no request.
                self.assertTrue(all(r["latency_ms"] is None for r in lost[len(gates) :]), lost)
                self.assertTrue(any("; retry in " in r["message"] for r in lost), lost)
                self.assertGood(poll.rows)
                rounds = [r["round"] for r in poll.rows]
                self.assertEqual(rounds, sorted(rounds))
                self.assertIn("reconnects: lost 1, reopened 1, failed attempts ", errors)
                # Every round of every gate counts, the rounds without the
                # port as failures of each gate (a stop may cut the last
                # round short).
                counts = re.search(r"(\d+) transactions, (\d+) ok, (\d+) failed", errors)
                transactions, failed = int(counts.group(1)), int(counts.group(3))
                rounds = int(re.search(r" in (\d+) rounds ", errors).group(1))
                self.assertLessEqual(transactions, len(gates) * rounds, errors)
                self.assertGreaterEqual(transactions, len(gates) * (rounds - 1), errors)
                self.assertGreaterEqual(failed, 2 * len(gates), errors)

    def test_a_long_loss_is_told_once_and_its_end_too(self):
        # The port stays away for several steps of the back-off: the driver's
        # operator lines of a failed reopen (its own, then the port and the
        # system's reason) are shown for the first attempt only, each step
        # has one row, and the return is one line.
        sim = self.simulator("line")
        poll = PollWatch(sim.link, "01003", "--interval", "200")
        poll.wait_for(lambda rows: len(rows) >= 2, "first rows")
        sim.stop()
        poll.wait_for(
            lambda rows: any("; retry in 4 s" in r["message"] for r in rows if r["result"] == -2),
            "a second failed attempt",
        )
        self.simulator("line")
        poll.wait_for(lost_then_good(sim.link, ["01003"]), "good rows after the loss")
        code, errors = poll.stop()

        self.assertEqual(code, EXIT_PORT, errors)
        failed = int(re.search(r"failed attempts (\d+)", errors).group(1))
        self.assertGreaterEqual(failed, 2, errors)
        operator = [line for line in errors.splitlines() if line.startswith("[32] ")]
        self.assertEqual(
            operator,
            [
                "[32] MOKTA> ReOpenCom() open COM port failed, exited 2",
                "[32] MOKTA> OpenChannelPort() port 'COM200' did not open: " "No such file or directory (error 2)",
            ],
            errors,
        )
        self.assertEqual(errors.count(f"mokta: port {sim.link} reopened; polling on\n"), 1, errors)
        # One row for the round that found the loss, then one per failed attempt.
        lost = [r for r in poll.rows if r["result"] == -2]
        self.assertEqual(len(lost), 1 + failed, lost)

    def test_a_port_missing_at_the_start_waits_while_the_other_channel_polls(self):
        sim = self.simulator("line")
        late = os.path.join(self.folder, "late")
        config = os.path.join(self.folder, "poll.toml")
        with open(config, "w", encoding="utf-8") as out:
            out.write(
                f"interval = 100\n"
                f'[[channel]]\nport = "{sim.link}"\ngates = ["01001", "01002"]\n'
                f'[[channel]]\nport = "{late}"\ngates = ["01005"]\n'
            )
        poll = PollWatch("--config", config)
        poll.wait_for(
            lambda rows: sum(r["port"] == sim.link and r["result"] == 0 for r in rows) >= 10, "rows of the present port"
        )
        missing = [r for r in poll.rows if r["port"] == late]
        self.assertTrue(missing and all(r["result"] == -2 for r in missing), missing)
        self.assertIn("does not exist", missing[0]["message"])
        # The port appears: the channel starts and polls.
        self.simulator("late")
        poll.wait_for(lost_then_good(late, ["01005"]), "rows of the late port")
        code, errors = poll.stop()
        self.assertEqual(code, EXIT_PORT, errors)
        self.assertIn("polling on", errors)
        self.assertIn("missing at the start", errors)
        # The cold start that failed said so once; the attempts after it did
        # not say it again, and the port's opening is told.
        self.assertEqual(errors.count("ColdStart() error opening COM port"), 1, errors)
        self.assertIn(f"mokta: port {late} opened; polling on\n", errors)
        self.assertGood(poll.rows)
        present = [r for r in poll.rows if r["port"] == sim.link]
        self.assertTrue(all(r["result"] == 0 for r in present), present)

    def test_a_port_that_never_opened_fails_every_round_in_every_format(self):
        sim = self.simulator("line")
        never = os.path.join(self.folder, "never")
        config = os.path.join(self.folder, "poll.toml")
        with open(config, "w", encoding="utf-8") as out:
            out.write(
                f"interval = 50\nrounds = 3\n"
                f'[[channel]]\nport = "{sim.link}"\ngates = ["01001"]\n'
                f'[[channel]]\nport = "{never}"\ngates = ["01005", "01006:2"]\n'
            )
        for output in ("table", "csv", "json"):
            with self.subTest(format=output):
                result = mokta("--format", output, "poll", "--config", config)
                self.assertEqual(result.returncode, EXIT_PORT, result.stdout + result.stderr)
                statistics = result.stdout if output == "table" else result.stderr
                mine = statistics.split(f"--- {never} poll statistics ---\n")[1].splitlines()
                self.assertTrue(mine[0].startswith("6 transactions, 0 ok, 6 failed, 100.0% failure"), statistics)
                self.assertIn("missing at the start; still lost", statistics)
                present = statistics.split(f"--- {sim.link} poll statistics ---\n")[1]
                self.assertTrue(present.startswith("3 transactions, 3 ok, 0 failed"), statistics)

    def test_one_channel_for_set_rounds_still_stops_at_once(self):
        result = mokta("poll", os.path.join(self.folder, "absent"), "01001", "--rounds", "1")
        self.assertEqual(result.returncode, EXIT_PORT, result.stderr)
        self.assertIn("does not exist", result.stderr)
        self.assertEqual(result.stdout, "")

    def test_a_silent_instrument_is_no_lost_port(self):
        sim = self.simulator("line")
        result = mokta(
            "--format",
            "json",
            "poll",
            sim.link,
            "33001",
            "01001",
            "--rounds",
            "2",
            "--timeout",
            "50",
            "--interval",
            "10",
        )
        self.assertEqual(result.returncode, EXIT_NO_REPLY, result.stderr)
        results = {(r["gate"], r["result"]) for r in map(json.loads, result.stdout.splitlines())}
        self.assertEqual(results, {("33001", 2), ("01001", 0)})
        self.assertNotIn("reconnects", result.stderr)


# Gates of both instruments for the read plan: whole values, bits, format
# codes, a block as given, IFG, the last parameter, and on instrument 02
# (parameters 0 to 9) missing parameters inside what the plan joins.
PLAN_GATES = [
    "01000",
    "01001",
    "010017",
    "01003",
    "01003.",
    "01005.",
    "01006.",
    "01100",
    "011000",
    "011007",
    "01100F",
    "01101",
    "01010:4",
    "01126",
    "01127",
    "IFG",
    "02005",
    "02012",
    "02007",
    "02009",
    "020093",
    "02010",
    "02005.",
    "02009.",
    "02012.",
]
PLAN_MISSING = {"02010", "02012", "02012."}
# A split made for a failure is tried whole again after this many rounds.
ROUNDS_BEFORE_REJOIN = 20


class PlanTest(HostToolTest):
    """The read plan gives every gate what a gate-by-gate poll gives it, in
    fewer requests."""

    def poll(self, *options, rounds=2):
        trace = os.path.join(self.folder, "plan-%d.trace" % len(os.listdir(self.folder)))
        result = mokta(
            "--format",
            "json",
            "--trace",
            trace,
            "poll",
            self.sim.link,
            *PLAN_GATES,
            "-c",
            str(rounds),
            "--interval",
            "0",
            *options,
        )
        self.assertExit(result, EXIT_NO_PARAMETER)
        with open(trace, encoding="utf-8") as text:
            sent = [line for line in text if " tx 04 " in line]
        return [json.loads(line) for line in result.stdout.splitlines()], result.stderr, sent

    def requests(self, statistics):
        match = re.search(
            r"requests: (\d+) in the last round for (\d+) gates, (\d+) in (\d+) " r"rounds \(read plan (on|off)\)",
            statistics,
        )
        self.assertIsNotNone(match, statistics)
        last, gates, total, rounds, plan = match.groups()
        self.assertEqual((int(gates), int(rounds)), (len(PLAN_GATES), 2))
        return int(last), int(total), plan

    def test_the_plan_gives_each_gate_its_gate_by_gate_value_in_fewer_requests(self):
        planned, planned_stats, planned_sent = self.poll()
        single, single_stats, single_sent = self.poll("--no-plan")

        def by_gate(readings):
            return {(r["round"], r["gate"]): r for r in readings}

        self.assertEqual(len(planned), 2 * len(PLAN_GATES))
        self.assertEqual(by_gate(planned).keys(), by_gate(single).keys())
        for key, alone in by_gate(single).items():
            with self.subTest(gate=key):
                joined = by_gate(planned)[key]
                for field in ("pno", "value", "result", "message"):
                    self.assertEqual(joined[field], alone[field], field)
                if key[1] in PLAN_MISSING:
                    self.assertEqual(joined["result"], 1)
                    self.assertIn("no such parameter", joined["message"])
                elif key[1] != "IFG":
                    self.assertEqual(joined["result"], 0, joined)
        # The values themselves, as the test plant holds them.
        values = {gate: r["value"] for (round_, gate), r in by_gate(planned).items() if round_ == 2}
        self.assertEqual(values["010017"], (truth(1)[0] >> 7) & 1)
        self.assertEqual(
            [values[g] for g in ("011000", "011007", "01100F")],
            [BIT_PATTERN & 1, (BIT_PATTERN >> 7) & 1, BIT_PATTERN >> 15],
        )
        self.assertEqual(
            [values[g] for g in ("01003.", "01005.", "01006.", "02005.", "02009.")],
            [truth(3)[1], truth(5)[1], truth(6)[1], 0, 0],
        )
        self.assertEqual(values["01010:4"], [truth(pno)[0] for pno in range(10, 14)])
        self.assertEqual(values["020093"], ((1009 >> 3) & 1))
        self.assertEqual(values["02009"], 1009)

        last, total, plan = self.requests(planned_stats)
        single_last, single_total, single_plan = self.requests(single_stats)
        self.assertEqual((plan, single_plan), ("on", "off"))
        # Gate by gate, a request per gate but IFG; the wire trace shows each.
        self.assertEqual(single_last, len(PLAN_GATES) - 1)
        self.assertEqual(len(single_sent), single_total)
        self.assertEqual(len(planned_sent), total)
        self.assertLess(last, single_last)
        self.assertLess(len(planned_sent), len(single_sent))
        # The first round split the blocks over the missing parameters; the
        # second made no request more than the plan it settled on.
        self.assertLess(last, total - last, planned_stats)

    def test_plan_false_in_the_configuration_reads_gate_by_gate(self):
        config = os.path.join(self.folder, "poll.toml")
        for plan, flag, expected in (
            ("false", [], "off"),
            ("true", [], "on"),
            ("false", ["--plan"], "on"),
            ("true", ["--no-plan"], "off"),
        ):
            with self.subTest(plan=plan, flag=flag):
                with open(config, "w", encoding="utf-8") as out:
                    out.write(
                        f'plan = {plan}\nrounds = 1\n[[channel]]\nport = "{self.sim.link}"\n'
                        f'gates = ["01000", "01001", "01002"]\n'
                    )
                result = mokta("poll", "--config", config, "--no-live", *flag)
                self.assertExit(result, EXIT_OK)
                self.assertIn(
                    f"requests: {1 if expected == 'on' else 3} in the last round " f"for 3 gates", result.stdout
                )
                self.assertIn(f"(read plan {expected})", result.stdout)
        with open(config, "w", encoding="utf-8") as out:
            out.write(f'plan = 0\n[[channel]]\nport = "{self.sim.link}"\ngates = ["01000"]\n')
        refused = mokta("poll", "--config", config)
        self.assertExit(refused, EXIT_USAGE)
        self.assertIn(config + ":1: 'plan' must be true or false", refused.stderr)

    def test_one_bad_parameter_does_not_blind_its_neighbours(self):
        # The plan reads these five gates as one block; the simulator spoils
        # every answer that carries parameter 5. Each fault ends the block
        # differently; each time the block is split down to the bad gate in
        # the same round, so every other gate reads in every round, also
        # when the block is tried whole again after ROUNDS_BEFORE_REJOIN.
        gates = ["01000", "01001", "01004", "01005", "01006"]
        cases = [  # kind, rounds, the result of gate 01005
            ("nak", ROUNDS_BEFORE_REJOIN + 2, 1),
            ("bcc", 3, 1),
            ("silence", 3, 2),
            ("eot", 3, 1),
            ("drop", 3, 1),
            ("order", 3, 0),  # a single element has nothing to swap
        ]
        for kind, rounds, bad in cases:
            with self.subTest(kind=kind):
                sim = Simulator(self.folder, f"aim-{kind}", "--plant", self.plant, "--aim", f"01:5 {kind} 1")
                self.addCleanup(lambda sim=sim: sim.process.poll() is None and sim.stop())
                result = mokta(
                    "--format",
                    "json",
                    "poll",
                    sim.link,
                    *gates,
                    "-c",
                    str(rounds),
                    "--interval",
                    "0",
                    "--timeout",
                    "50",
                )
                got = [json.loads(line) for line in result.stdout.splitlines()]
                self.assertEqual(
                    [row["round"] for row in got], [r for r in range(1, rounds + 1) for _ in gates], result.stderr
                )
                for row in got:
                    if row["gate"] == "01005":
                        self.assertEqual(row["result"], bad, row)
                    else:
                        self.assertEqual((row["result"], row["value"]), (0, truth(row["pno"])[0]), row)

    def test_demo_reads_with_the_plan(self):
        result = mokta("demo", "--rounds", "1", "--interval", "0", "--no-live")
        self.assertExit(result, EXIT_OK)
        # Two zones of eight parameters, four of them with a format code:
        # a block of values and one of format codes for each.
        self.assertIn("requests: 4 in the last round for 24 gates", result.stdout)
        self.assertIn("(read plan on)", result.stdout)


if __name__ == "__main__":
    MOKTA, MOKTA_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
