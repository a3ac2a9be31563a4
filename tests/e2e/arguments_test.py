#!/usr/bin/env python3
"""Command-line arguments of mokta and mokta-sim refused before any line is
served or opened: every file argument given a folder, a file that is not
there and one that may not be read (or written); decode's words for frames
that are not whole and for text that is not hex; the simulator's --version.

Usage: arguments_test.py MOKTA MOKTA_SIM [unittest arguments]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from exit_codes import EXIT_DRIVER, EXIT_OK, EXIT_PROTOCOL, EXIT_USAGE

MOKTA = ""
MOKTA_SIM = ""

RUN_LIMIT = 60


def run(program, *arguments):
    return subprocess.run(
        [program, *arguments], capture_output=True, text=True, timeout=RUN_LIMIT, stdin=subprocess.DEVNULL
    )


# Each file argument: the program and its arguments around FILE, what the file
# is to be, the exit code of a refusal, and what the message says for each
# kind of bad file. A file read must exist; a file written needs its folder.
READ, WRITTEN = "read", "written"
FILE_ARGUMENTS = [
    # name, program, arguments, read or written, exit code, {kind: message}
    (
        "mokta poll --config",
        "mokta",
        ["poll", "--config", "FILE", "-c", "1"],
        READ,
        EXIT_USAGE,
        {
            "folder": "FILE: a folder, not a configuration file",
            "missing": "FILE: the configuration file does not exist",
            "unreadable": "FILE: the configuration file cannot be read: Permission denied",
        },
    ),
    (
        "mokta decode --trace",
        "mokta",
        ["decode", "--trace", "FILE"],
        READ,
        EXIT_USAGE,
        {
            "folder": "FILE: a folder, not a trace file",
            "missing": "FILE: the trace file does not exist",
            "unreadable": "FILE: the trace file cannot be read: Permission denied",
        },
    ),
    (
        "mokta --trace",
        "mokta",
        ["--trace", "FILE", "read", "/dev/null", "01000"],
        WRITTEN,
        EXIT_USAGE,
        {
            "folder": "cannot write the trace file FILE: Is a directory",
            "missing": "cannot write the trace file FILE: No such file or directory",
            "unreadable": "cannot write the trace file FILE: Permission denied",
        },
    ),
    (
        "mokta demo --sim-trace",
        "mokta",
        ["demo", "--sim-trace", "FILE", "-c", "1"],
        WRITTEN,
        EXIT_USAGE,
        {
            "folder": "FILE: a folder, not a trace file",
            "missing": "FILE: its folder FOLDER does not exist",
            "unreadable": "FILE: the trace file cannot be written: Permission denied",
        },
    ),
    (
        "mokta-sim --plant",
        "mokta-sim",
        ["--plant", "FILE"],
        READ,
        EXIT_USAGE,
        {
            "folder": "FILE: a folder, not a plant file",
            "missing": "FILE: the plant file does not exist",
            "unreadable": "FILE: the plant file cannot be read: Permission denied",
        },
    ),
    (
        "mokta-sim --replay",
        "mokta-sim",
        ["--replay", "FILE"],
        READ,
        EXIT_USAGE,
        {
            "folder": "FILE: a folder, not a trace file",
            "missing": "FILE: the trace file does not exist",
            "unreadable": "FILE: the trace file cannot be read: Permission denied",
        },
    ),
    (
        "mokta-sim --trace-file",
        "mokta-sim",
        ["--trace-file", "FILE"],
        WRITTEN,
        EXIT_USAGE,
        {
            "folder": "--trace-file FILE: a folder, not a trace file",
            "missing": "--trace-file FILE: its folder FOLDER does not exist",
            "unreadable": "--trace-file FILE: the trace file cannot be written: Permission denied",
        },
    ),
    (
        "mokta-sim --dump-at-exit",
        "mokta-sim",
        ["--dump-at-exit", "FILE"],
        WRITTEN,
        EXIT_USAGE,
        {
            "folder": "--dump-at-exit FILE: a folder, not a plant file",
            "missing": "--dump-at-exit FILE: its folder FOLDER does not exist",
            "unreadable": "--dump-at-exit FILE: the plant file cannot be written: Permission denied",
        },
    ),
]


class FileArgumentTest(unittest.TestCase):
    """Each file argument × each kind of bad file: the exit code of a
    refusal, a message that names the file and says what is wrong with it,
    and nothing on standard output."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mokta-arguments-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def bad_file(self, kind, written):
        """The path of a bad file of this kind, and the folder it names."""
        if kind == "folder":
            path = os.path.join(self.folder, "a-folder")
            os.makedirs(path, exist_ok=True)
            return path, self.folder
        if kind == "missing":
            # A file read is missing itself; a file written, its folder.
            folder = os.path.join(self.folder, "gone")
            return os.path.join(folder if written else self.folder, "missing.txt"), folder
        path = os.path.join(self.folder, "locked.txt")
        with open(path, "w", encoding="utf-8") as locked:
            locked.write("# kept from this process\n")
        os.chmod(path, 0)
        self.addCleanup(os.chmod, path, 0o600)
        return path, self.folder

    def test_each_file_argument_refuses_each_kind_of_bad_file(self):
        for name, program, arguments, direction, code, messages in FILE_ARGUMENTS:
            for kind, message in messages.items():
                with self.subTest(argument=name, kind=kind):
                    if kind == "unreadable" and os.geteuid() == 0:
                        # Root reads and writes a file whatever its permission
                        # bits say: no such file can be made here.
                        self.skipTest("running as root: permission bits do not keep a file " "from root")
                    path, folder = self.bad_file(kind, direction == WRITTEN)
                    result = run(
                        MOKTA if program == "mokta" else MOKTA_SIM, *[path if a == "FILE" else a for a in arguments]
                    )
                    self.assertEqual(result.returncode, code, result.stderr)
                    expected = message.replace("FOLDER", folder).replace("FILE", path)
                    self.assertEqual(result.stderr.splitlines()[0], f"{program}: {expected}")
                    self.assertEqual(result.stdout, "")

    def test_a_folder_as_the_driver_says_so_with_the_drivers_exit_code(self):
        result = run(MOKTA, "--driver", self.folder, "info")
        self.assertEqual(result.returncode, EXIT_DRIVER, result.stderr)
        self.assertIn(self.folder, result.stderr)
        self.assertIn("Is a directory", result.stderr)
        missing = run(MOKTA, "--driver", os.path.join(self.folder, "missing.so"), "info")
        self.assertEqual(missing.returncode, EXIT_DRIVER, missing.stderr)
        self.assertIn("missing.so", missing.stderr)


class DecodeWordsTest(unittest.TestCase):
    """mokta decode on frames that are not whole and on text that is not
    hex: what each really is, no BCC called wrong where there is none."""

    def test_frames_without_a_bcc_are_named_for_what_they_are(self):
        cases = [
            # bytes, the bcc column, the meaning
            (["04", "81", "85"], "-", "read request cut short: instrument 01, parameter 5, " "no BCC or ENQ"),
            (["ff"], "-", "1 byte outside any frame: no EOT or STX before it"),
            (["02 85 84 81 82 03"], "-", "reply block without its BCC: 4 bytes of data, then ETX"),
            (["04 81 85 84"], "-", "read request without its ENQ: instrument 01, parameter 5, " "BCC 84 ok"),
            # A whole frame with a wrong BCC still says so.
            (["04 81 85 85 05"], "wrong", "read request: instrument 01, parameter 5, BCC 85 " "wrong, expected 84"),
        ]
        for hex_bytes, bcc, meaning in cases:
            with self.subTest(bytes=hex_bytes):
                result = run(MOKTA, "--format", "json", "decode", *hex_bytes)
                self.assertEqual(result.returncode, EXIT_PROTOCOL, result.stderr)
                row = json.loads(result.stdout)[0]
                self.assertEqual((row["bcc"], row["meaning"]), (bcc, meaning))

    def test_text_that_is_not_hex_is_quoted_as_given_and_explained(self):
        cases = [
            (
                ["123"],
                "mokta: '123' is not a run of hexadecimal bytes: 123 has 3 digits: a byte " "is two, or one alone",
            ),
            (["04", "8g"], "mokta: '04 8g' is not a run of hexadecimal bytes: 8g is not " "hexadecimal"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = run(MOKTA, "decode", *arguments)
                self.assertEqual(result.returncode, EXIT_USAGE, result.stderr)
                self.assertEqual(result.stderr.strip(), message)
        piped = subprocess.run(
            [MOKTA, "decode", "-"], input="04 81\n0x123\n", text=True, capture_output=True, timeout=RUN_LIMIT
        )
        self.assertEqual(piped.returncode, EXIT_USAGE, piped.stderr)
        self.assertEqual(
            piped.stderr.strip(),
            "mokta: -:2: '0x123' is not a run of hexadecimal "
            "bytes: 0x123 has 3 digits: a byte is two, or one "
            "alone",
        )


class VersionTest(unittest.TestCase):
    def test_both_programs_print_their_version_in_one_form(self):
        tool = run(MOKTA, "--version")
        sim = run(MOKTA_SIM, "--version")
        self.assertEqual((tool.returncode, sim.returncode), (EXIT_OK, EXIT_OK), sim.stderr)
        version = tool.stdout.strip().removeprefix("mokta ")
        self.assertRegex(version, r"^\d+\.\d+\.\d+$")
        self.assertEqual(sim.stdout.strip(), f"mokta-sim {version}")


if __name__ == "__main__":
    MOKTA, MOKTA_SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
