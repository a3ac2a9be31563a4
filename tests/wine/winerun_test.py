#!/usr/bin/env python3
"""What winerun.py does when wine is missing or broken: the reason it gives,
exit 1 or the skip code, and a prefix that failed to start leaves no folder
and no server behind. Stand-in wine scripts on PATH replace the real one, so
these cases run without wine.

Usage: winerun_test.py [unittest arguments]
"""

import os
import shutil
import stat
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import winerun  # noqa: E402


def write_script(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class StandInWine(unittest.TestCase):
    """A PATH that holds only the stand-ins, and no 64-bit loader to fall back on."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="winerun-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.program = write_script(self.folder, "program.exe", "exit 0\n")
        self.server_log = os.path.join(self.folder, "wineserver.log")
        write_script(self.folder, "wineserver", f'echo "$WINEPREFIX $*" >> {self.server_log}\n')
        environment = mock.patch.dict(os.environ, {"PATH": self.folder})
        environment.start()
        self.addCleanup(environment.stop)
        for name in ("LORVANT_SKIP_WINE", "LORVANT_WINEDEBUG", "WINEPREFIX"):
            os.environ.pop(name, None)
        loader = mock.patch.object(winerun, "WINE64_LOADER", os.path.join(self.folder, "no-loader"))
        loader.start()
        self.addCleanup(loader.stop)

    def run_main(self, skip):
        if skip:
            os.environ["LORVANT_SKIP_WINE"] = "1"
        with mock.patch("sys.stderr"):
            return winerun.main(["winerun.py", self.program])

    def test_no_wine_is_said_and_fails_or_skips(self):
        with self.assertRaisesRegex(winerun.WineUnavailable, "not installed"):
            winerun.find_wine()
        self.assertEqual(self.run_main(skip=False), 1)
        self.assertEqual(self.run_main(skip=True), winerun.SKIP_CODE)

    def test_a_wine_that_does_not_start_is_said_with_what_it_printed(self):
        write_script(self.folder, "wine", "echo 'cannot find the loader' >&2\nexit 3\n")
        with self.assertRaisesRegex(winerun.WineUnavailable, "cannot start.*exited with 3.*cannot find the loader"):
            winerun.find_wine()
        self.assertEqual(self.run_main(skip=False), 1)
        self.assertEqual(self.run_main(skip=True), winerun.SKIP_CODE)

    def test_a_prefix_that_does_not_start_leaves_nothing_behind(self):
        write_script(self.folder, "wine",
                     'test "$1" = --version && exit 0\necho "$WINEDEBUG: no kernel32 in $WINEPREFIX" >&2\nexit 1\n')
        made = []
        real_mkdtemp = tempfile.mkdtemp

        def recording_mkdtemp(*args, **kwargs):
            made.append(real_mkdtemp(*args, **kwargs))
            return made[-1]

        with mock.patch.object(tempfile, "mkdtemp", recording_mkdtemp):
            with self.assertRaisesRegex(winerun.WineUnavailable, "could not set up a prefix.*-all: no kernel32"):
                with winerun.Prefix():
                    self.fail("the block ran in a prefix that did not start")
        self.assertEqual(len(made), 1)
        self.assertFalse(os.path.exists(made[0]))
        with open(self.server_log, encoding="utf-8") as log:
            self.assertIn(f"{made[0]} -k", log.read().splitlines())


if __name__ == "__main__":
    unittest.main()
