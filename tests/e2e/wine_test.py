#!/usr/bin/env python3
"""The Windows build end to end: mokta.exe, LORVANT.dll and KYRPRO.DLL run
under wine against the native instrument simulator on a pseudo-terminal that
the prefix maps as COM7. Every request goes through the driver's kernel32
path (CreateFileA, SetCommState, ReadFile, WriteFile, ...) as wine serves it
over the pseudo-terminal. The 64-bit build runs under wine64 in a throwaway
prefix, from the build's bin/; the 32-bit one, the product, under wine32 in
the build's kept 32-bit prefix, from its ZIP unpacked into an empty folder,
the files exactly as a user gets them. Both are held to the same plant
values, so each case gives the same values on both.

The line runs without parity: wine cannot set even parity again when a
pseudo-terminal is opened a second time.

Usage: wine_test.py (--mokta MOKTA.EXE | --zip PACKAGE.zip) --reopen-host REOPEN_HOST.EXE
                    --example-host HOST.EXE --sim MOKTA_SIM [--arch win64|win32] [--prefix DIR]
                    [--native-mokta MOKTA] [unittest arguments]

--zip unpacks the package and takes tools/mokta.exe, tools/KYRPRO.DLL and
LORVANT.dll from it; the small host then runs from a host's folder made of
them as the documents tell an integrator. --prefix runs in that kept prefix
(winerun.py --make-prefix) instead of a throwaway one.

--native-mokta (by default the mokta beside MOKTA_SIM) gives the Linux build's
time of the same read, printed beside the Windows one; nothing is asserted
about either. When wine cannot start, the test fails saying why, unless the
environment sets LORVANT_SKIP_WINE=1 (or LORVANT_SKIP_WINE32=1 for win32):
then it exits 77 (skipped). Wine's heap checks are on (winerun.py), and a
run in which wine reports a heap fault or an unhandled exception fails,
whatever the program's exit code.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "wine"))

import host_sim_test as linux_e2e  # noqa: E402  the test plant and the simulator runner
from exit_codes import EXIT_DRIVER, EXIT_NO_PARAMETER, EXIT_NO_REPLY, EXIT_OK, EXIT_PORT, EXIT_USAGE  # noqa: E402
from host_sim_test import BIT_PATTERN, BIT_PNO, truth, write_plant  # noqa: E402
from winerun import (  # noqa: E402
    ARCHES,
    SKIP_CODE,
    WIN32,
    Prefix,
    WineUnavailable,
    faults,
    skip_requested,
    skip_variable,
)  # noqa: E402


PORT = "COM7"
MISSING_PORT = "COM9"
LINE = ["--parity", "none"]

# Generous bounds that only catch a hang; a wine process takes a while to start.
RUN_LIMIT = 120
TIMED_READS = 7

MOKTA = ""
DRIVER_DLL = ""
RUNTIME_DLL = ""
REOPEN_HOST = ""
EXAMPLE_HOST = ""
NATIVE_MOKTA = ""
ARCH = None
PREFIX = None


def rows(result):
    return json.loads(result.stdout)


def wine(program, *arguments, cwd=None, timeout=RUN_LIMIT):
    result = PREFIX.run(
        [program, *arguments],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd or os.path.dirname(program),
        stdin=subprocess.DEVNULL,
    )
    fault = faults(result.stderr)
    if fault:
        raise AssertionError(
            f"{os.path.basename(program)} {' '.join(arguments)}: wine reports " f"{fault!r}:\n{result.stderr}"
        )
    return result


def mokta(*arguments, cwd=None):
    return wine(MOKTA, *arguments, cwd=cwd)


class WindowsTestCase(unittest.TestCase):
    def assertExit(self, result, code):
        self.assertEqual(result.returncode, code, result.stdout + result.stderr)


def map_port(device):
    """Points the prefix's COM7 at a device."""
    com = os.path.join(PREFIX.path, "dosdevices", PORT.lower())
    if os.path.lexists(com):
        os.unlink(com)
    os.symlink(device, com)


class WineTest(WindowsTestCase):
    """A fresh simulator with the test plant for each test, mapped as COM7."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mokta-wine-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.plant = os.path.join(self.folder, "plant.toml")
        write_plant(self.plant)
        self.sim_trace = os.path.join(self.folder, "sim.trace")
        self.sim = self.simulator()
        map_port(self.sim.port)

    def simulator(self, *options):
        sim = linux_e2e.Simulator(
            self.folder, "line", "--plant", self.plant, "--parity", "none", *options, "--trace-file", self.sim_trace
        )
        self.addCleanup(lambda: sim.process.poll() is None and sim.stop())
        return sim

    def read(self, *arguments):
        return mokta("--format", "json", "read", PORT, *arguments, *LINE)

    def test_single_bit_and_format_code_reads(self):
        bits = [f"01{BIT_PNO:03d}{bit:X}" for bit in range(16)]
        codes = [f"01{pno:03d}." for pno in range(10, 15)]
        result = self.read("01005", "01127", "02009", *bits, *codes)
        self.assertExit(result, EXIT_OK)
        self.assertEqual(
            [row["value"] for row in rows(result)],
            [truth(5)[0], truth(127)[0], 1009]
            + [(BIT_PATTERN >> bit) & 1 for bit in range(16)]
            + [truth(pno)[1] for pno in range(10, 15)],
        )

    def test_a_block_of_127(self):
        result = self.read("01000", "--count", "127")
        self.assertExit(result, EXIT_OK)
        self.assertEqual(
            [(row["pno"], row["value"]) for row in rows(result)], [(pno, truth(pno)[0]) for pno in range(127)]
        )

    def test_a_block_that_runs_past_the_last_parameter_ends_in_eot(self):
        # Instrument 02 has parameters 0 to 9: a block from 5 of 10 reaches
        # parameter 10, which the instrument answers with EOT.
        result = self.read("02005", "--count", "10")
        self.assertExit(result, EXIT_NO_PARAMETER)
        row = rows(result)[0]
        self.assertEqual((row["gate"], row["result"], row["value"]), ("02005:10", 1, None))
        self.assertIn("EOT", row["message"])
        # The block that stops at the last parameter is read whole.
        whole = self.read("02005", "--count", "5")
        self.assertExit(whole, EXIT_OK)
        self.assertEqual([row["value"] for row in rows(whole)], [1005, 1006, 1007, 1008, 1009])

    def test_a_lost_port_is_reopened_and_the_poll_goes_on(self):
        # The simulator ends, so its pseudo-terminal goes; another one comes on
        # a new terminal, and COM7 is pointed at it as a replugged adapter's
        # port would be. The poll ends by its count of rounds.
        gates = ["01003", "01007"]
        lines = []
        poll = subprocess.Popen(
            PREFIX.wine + [MOKTA, "--format", "json", "poll", PORT, *gates, "--interval", "200", "-c", "40", *LINE],
            env=PREFIX.env,
            cwd=os.path.dirname(MOKTA),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        reader = threading.Thread(target=lambda: lines.extend(poll.stdout), daemon=True)
        reader.start()

        def wait_for(condition, what):
            deadline = time.monotonic() + RUN_LIMIT
            while not condition([json.loads(line) for line in list(lines)]):
                if time.monotonic() > deadline or poll.poll() is not None:
                    poll.kill()
                    raise AssertionError(f"no {what}: {lines}")
                time.sleep(0.05)

        try:
            wait_for(lambda got: len(got) >= 4, "first rows")
            self.sim.stop()
            wait_for(lambda got: any(row["result"] == -2 for row in got), "port lost row")
            map_port(self.simulator().port)
            wait_for(linux_e2e.lost_then_good(PORT, gates), "good rows after the loss")
            errors = poll.stderr.read()
            poll.wait(timeout=RUN_LIMIT)
        finally:
            if poll.poll() is None:
                poll.kill()
        reader.join(timeout=RUN_LIMIT)
        poll.stdout.close()
        poll.stderr.close()
        self.assertIsNone(faults(errors), errors)
        self.assertEqual(poll.returncode, EXIT_PORT, errors)
        got = [json.loads(line) for line in lines]
        # Rounds without the port count, and give rows only when they try it.
        rounds = [row["round"] for row in got]
        self.assertEqual((rounds, rounds[-1]), (sorted(rounds), 40), got)
        lost = [row for row in got if row["result"] == -2]
        self.assertTrue(all(row["message"].startswith("port lost: ") and row["value"] is None for row in lost), lost)
        good = [row for row in got if row["result"] == 0]
        self.assertTrue(all(row["value"] == truth(row["pno"])[0] for row in good), good)
        self.assertEqual(len(good) + len(lost), len(got), got)
        self.assertIn("reconnects: lost 1, reopened 1, failed attempts ", errors)
        self.assertEqual(errors.count(f"mokta: port {PORT} reopened; polling on"), 1, errors)
        self.assertLessEqual(errors.count("ReOpenCom() open COM port failed"), 1, errors)

    def test_value_bit_and_format_code_writes_are_read_back(self):
        result = mokta(
            "--format", "json", "write", PORT, "01020=1234", f"01{BIT_PNO:03d}F=0", "01030.=3", "02005=0x00FF", *LINE
        )
        self.assertExit(result, EXIT_OK)
        # A bit gate held a bit (bit 15 of the pattern), not its parameter's word.
        self.assertEqual([row["before"] for row in rows(result)], [truth(20)[0], 1, truth(30)[1], 1005])
        back = self.read("01020", f"01{BIT_PNO:03d}", "01030.", "01030", "02005")
        self.assertExit(back, EXIT_OK)
        self.assertEqual([row["value"] for row in rows(back)], [1234, BIT_PATTERN & 0x7FFF, 3, truth(30)[0], 0xFF])
        # What the instrument was sent, as the simulator decoded it.
        with open(self.sim_trace, encoding="utf-8") as trace:
            writes = [line for line in trace if "write frame" in line]
        self.assertEqual(len(writes), 4, writes)
        for expected in (
            "parameter 20 := 1234 (format 0)",
            f"parameter {BIT_PNO} := {BIT_PATTERN & 0x7FFF} ",
            "parameter 30 := ",
            "parameter 5 := 255 ",
        ):
            self.assertTrue(any(expected in line for line in writes), (expected, writes))
        self.assertTrue(any(re.search(r"parameter 30 := \d+ \(format 3\)", line) for line in writes), writes)

    def test_missing_port(self):
        result = mokta("read", MISSING_PORT, "01001", *LINE)
        self.assertExit(result, EXIT_PORT)
        self.assertIn(f"port {MISSING_PORT} does not exist", result.stderr)

    def test_silent_instrument(self):
        result = mokta("--format", "json", "read", PORT, "33001", "--timeout", "50", *LINE)
        self.assertExit(result, EXIT_NO_REPLY)
        self.assertEqual(rows(result)[0]["result"], 2)
        # Without --trace nothing is measured on Windows: no turnaround, no
        # frames counted.
        self.assertEqual([rows(result)[0][key] for key in ("turnaround_ms", "attempts", "naks")], [None, None, None])
        # A write's read that gets no answer ends as the read does; the
        # tool's options may follow the command.
        write = mokta("write", PORT, "33001=1", "--timeout", "50", "--format", "json", *LINE)
        self.assertExit(write, EXIT_NO_REPLY)
        self.assertEqual((rows(write)[0]["result"], rows(write)[0]["before"]), (2, None))

    def test_missing_parameter_answers_eot(self):
        result = self.read("02050")
        self.assertExit(result, EXIT_NO_PARAMETER)
        self.assertIn("EOT", rows(result)[0]["message"])

    def test_scan_finds_the_plants_instruments(self):
        result = mokta("--format", "json", "scan", PORT, "--ids", "00-02", *LINE)
        self.assertExit(result, EXIT_OK)
        self.assertEqual(
            [(row["id"], row["answer"]) for row in rows(result)], [("00", "none"), ("01", "data"), ("02", "data")]
        )
        self.assertEqual(rows(result)[1]["value"], truth(0)[0])

    def test_the_sample_host_loads_the_driver_from_its_folder(self):
        # The sample host of examples/host.c in a folder of its own, given the
        # driver's full path: KYRPRO.DLL is found beside the driver, not the
        # host, through LOAD_WITH_ALTERED_SEARCH_PATH.
        folder = tempfile.mkdtemp(prefix="mokta-wine-host-")
        self.addCleanup(shutil.rmtree, folder, True)
        host = shutil.copy(EXAMPLE_HOST, folder)
        driver = os.path.join(os.path.dirname(REOPEN_HOST), "LORVANT.dll")
        result = wine(host, "Z:" + driver.replace("/", "\\"), PORT, "none")
        self.assertExit(result, EXIT_OK)
        context = 196 if ARCH is WIN32 else 208
        self.assertEqual(
            result.stdout.splitlines()[1:],
            [
                f"01005 = {truth(5)[0]}",
                f"01005. = {truth(5)[1]}",
                "01000 of 8 = " + " ".join(str(truth(pno)[0]) for pno in range(8)),
                f"01001 was {truth(1)[0]}",
                "01001 = 1234",
            ],
        )
        self.assertIn(f"context {context} bytes", result.stdout.splitlines()[0])

    def test_close_and_reopen_the_port(self):
        result = wine(REOPEN_HOST, PORT, "01005", str(truth(5)[0]))
        self.assertExit(result, EXIT_OK)
        self.assertIn("ok      SingleRead after ReOpenCom", result.stdout)

    def test_wire_trace_of_the_kernel32_path(self):
        trace = os.path.join(self.folder, "wire.trace")
        result = mokta("--format", "json", "--trace", trace, "read", PORT, "01005", *LINE)
        self.assertExit(result, EXIT_OK)
        self.assertIsInstance(rows(result)[0]["turnaround_ms"], float)
        self.assertEqual((rows(result)[0]["attempts"], rows(result)[0]["naks"]), (1, 0))
        with open(trace, encoding="utf-8") as text:
            lines = text.read().splitlines()
        self.assertTrue(lines[0].startswith("#"), lines[:1])
        events = [line.split(None, 2)[2] for line in lines[1:]]
        self.assertIn(f"open {PORT}", events)
        self.assertIn("tx 04 81 85 84 05", events)
        self.assertIn("rx 02", events)
        self.assertIn("close", events)

    def test_time_of_a_single_read(self):
        gates = ["01005"] * TIMED_READS
        result = self.read(*gates)
        self.assertExit(result, EXIT_OK)
        windows = statistics.median(row["latency_ms"] for row in rows(result))
        kind = "windows i686 (wine32 under qemu-i386)" if ARCH is WIN32 else "windows x86_64 (wine64)"
        report = f"\nsingle read 01005, median of {TIMED_READS}: {kind} {windows:.1f} ms"
        if os.access(NATIVE_MOKTA, os.X_OK):
            native = subprocess.run(
                [NATIVE_MOKTA, "--format", "json", "read", self.sim.link, *gates, *LINE],
                capture_output=True,
                text=True,
                timeout=RUN_LIMIT,
                check=False,
            )
            self.assertExit(native, EXIT_OK)
            linux = statistics.median(row["latency_ms"] for row in rows(native))
            report += f", linux {linux:.1f} ms"
        else:
            report += f", linux not measured (no {NATIVE_MOKTA})"
        print(report, file=sys.stderr)


class ToolTest(WindowsTestCase):
    """The tool's own files: version, and a driver or runtime library missing."""

    def test_version_and_the_drivers_version_resource(self):
        version = mokta("--version")
        self.assertExit(version, EXIT_OK)
        match = re.fullmatch(r"mokta (\d+\.\d+\.\d+)\s*", version.stdout)
        self.assertIsNotNone(match, version.stdout)
        info = mokta("--format", "json", "info")
        self.assertExit(info, EXIT_OK)
        fields = {row["field"]: row["value"] for row in rows(info)}
        self.assertEqual(fields["fileVersion"], match.group(1) + ".0")
        # sizeof(ChannelContext) of the build: the host's layout on 32 bits.
        self.assertEqual(fields["contextSize"], 196 if ARCH is WIN32 else 208)

    def test_demo_is_left_out_and_said_so(self):
        result = mokta("--help")
        self.assertExit(result, EXIT_OK)
        self.assertNotIn("demo", result.stdout)
        # The examples and the port's help name Windows ports.
        self.assertNotIn("/dev/", result.stdout)
        self.assertIn("mokta poll \\\\.\\COM12 ", result.stdout)
        port_help = mokta("read", "--help")
        self.assertExit(port_help, EXIT_OK)
        self.assertIn("a relative name is a file in the current folder, not a port", " ".join(port_help.stdout.split()))
        for asked in (["demo"], ["demo", "--help"], ["demo", "-c", "1"]):
            with self.subTest(asked=asked):
                demo = mokta(*asked)
                self.assertExit(demo, EXIT_USAGE)
                self.assertEqual(demo.stdout, "")
                self.assertEqual(demo.stderr.count("\n"), 1, demo.stderr)
                self.assertIn("simulator, which runs on Linux", demo.stderr)

    def test_the_gateway_says_it_is_in_the_linux_build(self):
        result = mokta("--help")
        self.assertExit(result, EXIT_OK)
        self.assertIn(
            "Linux only", next(line for line in result.stdout.splitlines() if line.strip().startswith("gateway"))
        )
        for asked in (["gateway"], ["gateway", "--help"], ["gateway", "plant.toml"]):
            with self.subTest(asked=asked):
                gateway = mokta(*asked)
                self.assertExit(gateway, EXIT_USAGE)
                self.assertEqual(gateway.stdout, "")
                self.assertEqual(gateway.stderr.count("\n"), 1, gateway.stderr)
                self.assertIn("Linux build of mokta only", gateway.stderr)

    def test_a_name_that_is_no_windows_port_is_refused(self):
        # A relative name would be opened as a file in the current folder:
        # this one exists there, and is left as it was.
        folder = tempfile.mkdtemp(prefix="mokta-wine-relative-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "ttyUSB0"), "w", encoding="utf-8") as file:
            file.write("not a port\n")
        for command in (
            ["read", "ttyUSB0", "01001"],
            ["write", "ttyUSB0", "01001=1"],
            ["poll", "ttyUSB0", "01001", "-c", "1"],
            ["scan", "ttyUSB0"],
        ):
            with self.subTest(command=command):
                result = mokta(*command, *LINE, cwd=folder)
                self.assertExit(result, EXIT_USAGE)
                self.assertIn("is no Windows port name", result.stderr)
        with open(os.path.join(folder, "ttyUSB0"), encoding="utf-8") as file:
            self.assertEqual(file.read(), "not a port\n")

    def test_a_name_longer_than_the_driver_takes_is_refused(self):
        # The driver takes 11 characters of a port name: a longer one would
        # never open, and a poll would try it again for ever.
        long_name = "\\\\.\\COM123456789"
        said = "is longer than the 11 characters the driver can take"
        for command in (
            ["read", long_name, "01001"],
            ["write", long_name, "01001=1"],
            ["poll", long_name, "01001"],
            ["scan", long_name],
        ):
            with self.subTest(command=command):
                result = mokta(*command, *LINE)
                self.assertExit(result, EXIT_USAGE)
                self.assertIn(f"port {long_name} {said}", result.stderr)
        folder = tempfile.mkdtemp(prefix="mokta-wine-long-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "poll.toml"), "w", encoding="utf-8") as file:
            file.write(
                "[[channel]]\nport = 'COM7'\ngates = ['01001']\n"
                f"[[channel]]\nport = '{long_name}'\ngates = ['01001']\n"
            )
        result = mokta("poll", "--config", "poll.toml", cwd=folder)
        self.assertExit(result, EXIT_USAGE)
        self.assertIn(f"poll.toml:5: port {long_name} {said}", result.stderr)
        self.assertEqual(result.stdout, "")

    def test_installed_layout_finds_the_driver_above_the_tool(self):
        # The Windows package: LORVANT.dll at the top, mokta.exe and KYRPRO.DLL in tools\.
        top = tempfile.mkdtemp(prefix="mokta-wine-layout-")
        self.addCleanup(shutil.rmtree, top, True)
        tools = os.path.join(top, "tools")
        os.mkdir(tools)
        shutil.copy(DRIVER_DLL, top)
        shutil.copy(RUNTIME_DLL, tools)
        program = shutil.copy(MOKTA, tools)
        result = wine(program, "--format", "json", "info", cwd=tools)
        self.assertExit(result, EXIT_OK)
        self.assertIn("MOKTA", {row["field"]: row["value"] for row in rows(result)}["banner"])

    def test_a_missing_library_is_named(self):
        cases = [("KYRPRO.DLL", DRIVER_DLL), ("LORVANT.dll", RUNTIME_DLL)]
        for missing, present in cases:
            with self.subTest(missing=missing):
                alone = tempfile.mkdtemp(prefix="mokta-wine-alone-")
                self.addCleanup(shutil.rmtree, alone, True)
                program = shutil.copy(MOKTA, alone)
                shutil.copy(present, alone)
                result = wine(program, "info", cwd=alone)
                self.assertEqual(result.returncode, EXIT_DRIVER, result.stdout + result.stderr)
                self.assertIn(missing, result.stderr)
                self.assertEqual(result.stdout, "")


def unpack(package, scratch):
    """The package unpacked into an empty folder: its tool, driver and
    runtime, and a host's folder with the small host beside the driver and
    the runtime, as an integrator sets one up."""
    top = os.path.join(scratch, "unpacked")
    with zipfile.ZipFile(package) as archive:
        archive.extractall(top)
    host = os.path.join(scratch, "host")
    os.mkdir(host)
    for name in (os.path.join(top, "LORVANT.dll"), os.path.join(top, "tools", "KYRPRO.DLL"), REOPEN_HOST):
        shutil.copy(name, host)
    return (
        os.path.join(top, "tools", "mokta.exe"),
        os.path.join(top, "LORVANT.dll"),
        os.path.join(top, "tools", "KYRPRO.DLL"),
        os.path.join(host, os.path.basename(REOPEN_HOST)),
    )


def main():
    global MOKTA, DRIVER_DLL, RUNTIME_DLL, REOPEN_HOST, EXAMPLE_HOST, NATIVE_MOKTA, ARCH, PREFIX
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--mokta")
    source.add_argument("--zip")
    parser.add_argument("--reopen-host", required=True)
    parser.add_argument("--example-host", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--arch", choices=sorted(ARCHES), default="win64")
    parser.add_argument("--prefix")
    parser.add_argument("--native-mokta")
    options, rest = parser.parse_known_args()
    ARCH = ARCHES[options.arch]
    REOPEN_HOST = os.path.abspath(options.reopen_host)
    EXAMPLE_HOST = os.path.abspath(options.example_host)
    linux_e2e.MOKTA_SIM = os.path.abspath(options.sim)
    NATIVE_MOKTA = options.native_mokta or os.path.join(os.path.dirname(linux_e2e.MOKTA_SIM), "mokta")
    if not os.access(linux_e2e.MOKTA_SIM, os.X_OK):
        print(
            f"wine_test: no native simulator at {linux_e2e.MOKTA_SIM}: build the default preset first "
            "(cmake --preset default && cmake --build --preset default) or set LORVANT_NATIVE_SIM",
            file=sys.stderr,
        )
        return 1
    with tempfile.TemporaryDirectory(prefix="mokta-wine-package-") as scratch:
        if options.zip:
            MOKTA, DRIVER_DLL, RUNTIME_DLL, REOPEN_HOST = unpack(options.zip, scratch)
        else:
            MOKTA = os.path.abspath(options.mokta)
            DRIVER_DLL = os.path.join(os.path.dirname(MOKTA), "LORVANT.dll")
            RUNTIME_DLL = os.path.join(os.path.dirname(MOKTA), "KYRPRO.DLL")
        try:
            with Prefix(ARCH, path=options.prefix) as prefix:
                PREFIX = prefix
                program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
                return 0 if program.result.wasSuccessful() else 1
        except WineUnavailable as error:
            if skip_requested(ARCH):
                print(f"wine_test: skipped ({skip_variable(ARCH)}=1): {error}", file=sys.stderr)
                return SKIP_CODE
            print(
                f"wine_test: wine cannot run the {ARCH.name} build: {error} "
                f"(set {skip_variable(ARCH)}=1 to skip this test instead)",
                file=sys.stderr,
            )
            return 1


if __name__ == "__main__":
    sys.exit(main())
