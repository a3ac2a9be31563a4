#!/usr/bin/env python3
"""What winerun.py does when wine is missing or broken: the reason it gives,
exit 1 or the skip code, and a prefix that failed to start leaves no folder
and no server behind; a 32-bit loader the kernel cannot run is said with its
fix; a kept prefix is set up once and reused; a hung set-up is tried again
from nothing. Stand-in wine scripts replace
the real one, so these cases run without wine.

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


class StandIns:
    """A PATH that holds only the stand-ins, and none of wine's loaders or
    server where Debian puts them."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="winerun-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.program = write_script(self.folder, "program.exe", "exit 0\n")
        self.server_log = os.path.join(self.folder, "wineserver.log")
        write_script(self.folder, "wineserver", f'echo "$WINEPREFIX $*" >> {self.server_log}\n')
        environment = mock.patch.dict(os.environ, {"PATH": self.folder})
        environment.start()
        self.addCleanup(environment.stop)
        for name in ("LORVANT_SKIP_WINE", "LORVANT_SKIP_WINE32", "LORVANT_WINEDEBUG", "WINEPREFIX"):
            os.environ.pop(name, None)
        for attribute in ("WINE64_LOADER", "WINE32_LOADER", "WINESERVER64", "WINE32_SUPPORT"):
            patch = mock.patch.object(winerun, attribute, os.path.join(self.folder, "missing-" + attribute))
            patch.start()
            self.addCleanup(patch.stop)

    def run_main(self, skip, *options, variable="LORVANT_SKIP_WINE"):
        os.environ.pop("LORVANT_SKIP_WINE", None)
        os.environ.pop("LORVANT_SKIP_WINE32", None)
        if skip:
            os.environ[variable] = "1"
        with mock.patch("sys.stderr"):
            return winerun.main(["winerun.py", *options, self.program])


class StandInWine(StandIns, unittest.TestCase):
    """The 64-bit kind, found as `wine` on PATH."""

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
        write_script(
            self.folder,
            "wine",
            'test "$1" = --version && exit 0\necho "$WINEDEBUG: no kernel32 in $WINEPREFIX" >&2\nexit 1\n',
        )
        made = []
        real_mkdtemp = tempfile.mkdtemp

        def recording_mkdtemp(*args, **kwargs):
            made.append(real_mkdtemp(*args, **kwargs))
            return made[-1]

        with mock.patch.object(tempfile, "mkdtemp", recording_mkdtemp):
            with self.assertRaisesRegex(
                winerun.WineUnavailable, r"could not set up a prefix.*-all,err\+heap,warn\+heap: no kernel32"
            ):
                with winerun.Prefix():
                    self.fail("the block ran in a prefix that did not start")
        self.assertEqual(len(made), 1)
        self.assertFalse(os.path.exists(made[0]))
        with open(self.server_log, encoding="utf-8") as log:
            self.assertIn(f"{made[0]} -k", log.read().splitlines())


class StandInWine32(StandIns, unittest.TestCase):
    """The 32-bit loader by its full path, as Debian's wine32 installs it."""

    def loader(self, body):
        path = write_script(self.folder, "wine32-loader", body)
        patch = mock.patch.object(winerun, "WINE32_LOADER", path)
        patch.start()
        self.addCleanup(patch.stop)
        return path

    def test_no_wine32_names_the_package_and_the_set_up(self):
        with self.assertRaisesRegex(winerun.WineUnavailable, "wine32 is not installed.*wine32:i386.*setup.sh test"):
            winerun.find_wine(winerun.WIN32)
        # The 64-bit kind's skip covers both kinds; the 32-bit one only its own.
        self.assertEqual(self.run_main(False, "--arch", "win32"), 1)
        self.assertEqual(self.run_main(True, "--arch", "win32"), winerun.SKIP_CODE)
        self.assertEqual(self.run_main(True, "--arch", "win32", variable="LORVANT_SKIP_WINE32"), winerun.SKIP_CODE)
        self.assertEqual(self.run_main(True, variable="LORVANT_SKIP_WINE32"), 1)

    def test_a_loader_the_kernel_cannot_run_names_binfmt_and_the_fix(self):
        loader = os.path.join(self.folder, "wine32-loader")
        with open(loader, "wb") as image:  # an ELF header no binfmt entry takes
            image.write(b"\x7fELF\x01\x01\x01" + bytes(64))
        os.chmod(loader, 0o755)
        cases = [
            (os.path.join(self.folder, "no-binfmt"), "binfmt_misc is not mounted"),
            (self.folder, "no binfmt_misc entry hands them to qemu-i386"),
        ]
        for binfmt, cause in cases:
            with self.subTest(cause=cause), mock.patch.object(winerun, "WINE32_LOADER", loader), mock.patch.object(
                winerun, "BINFMT", binfmt
            ):
                if binfmt == self.folder:
                    write_script(self.folder, "status", "")
                with self.assertRaisesRegex(winerun.WineUnavailable, cause + ".*setup.sh test"):
                    winerun.find_wine(winerun.WIN32)

    def test_a_32_bit_prefix_has_its_kind_and_the_preload_where_the_set_up_made_it(self):
        self.loader("exit 0\n")
        self.assertEqual(winerun._quiet_env(winerun.WIN32)["WINEARCH"], "win32")
        self.assertNotIn("QEMU_SET_ENV", winerun._quiet_env(winerun.WIN32))
        support = os.path.join(self.folder, "support")
        os.makedirs(os.path.join(support, "lib", "i386-linux-gnu"))
        write_script(os.path.join(support, "lib", "i386-linux-gnu"), "noreplace.so", "")
        with mock.patch.object(winerun, "WINE32_SUPPORT", support):
            self.assertEqual(
                winerun._quiet_env(winerun.WIN32)["QEMU_SET_ENV"], f"LD_PRELOAD={support}/$LIB/noreplace.so"
            )
        self.assertNotIn("WINEARCH", winerun._quiet_env(winerun.WIN64))

    def test_a_kept_prefix_is_set_up_once_and_removed_on_request(self):
        calls = os.path.join(self.folder, "calls.log")
        self.loader(f'echo "$*" >> {calls}\n' 'test "$1" = wineboot && /bin/mkdir -p "$WINEPREFIX/drive_c"\nexit 0\n')
        write_script(self.folder, "wineserver", f'echo "server $*" >> {calls}\n')
        kept = os.path.join(self.folder, "kept")
        with mock.patch("sys.stdout"):
            self.assertEqual(winerun.main(["winerun.py", "--arch", "win32", "--make-prefix", kept]), 0)
        for _ in range(2):
            self.assertEqual(self.run_main(False, "--arch", "win32", "--prefix", kept), 0)
        with open(calls, encoding="utf-8") as log:
            lines = log.read().splitlines()
        self.assertEqual(
            [line for line in lines if "--version" not in line],
            [
                "server -p",
                "wineboot -i",
                f"reg add {winerun.AEDEBUG} /v Debugger /t REG_SZ /d  /f",
                self.program,
                self.program,
            ],
        )
        self.assertTrue(os.path.isdir(kept))
        self.assertEqual(winerun.main(["winerun.py", "--arch", "win32", "--remove-prefix", kept]), 0)
        self.assertFalse(os.path.exists(kept))
        with open(calls, encoding="utf-8") as log:
            self.assertEqual(log.read().splitlines()[-2:], ["server -k", "server -w"])


class HungBoot(StandIns, unittest.TestCase):
    """A wineboot that hangs is ended, its processes killed, and the prefix
    made again; one that hangs every time is given up with what it printed."""

    CASES = [
        # times wineboot hangs, whether the prefix comes up
        (1, True),
        (winerun.INIT_ATTEMPTS - 1, True),
        (winerun.INIT_ATTEMPTS, False),
    ]

    def test_a_hung_wineboot_is_tried_again_from_nothing(self):
        for hangs, starts in self.CASES:
            with self.subTest(hangs=hangs):
                count = os.path.join(self.folder, f"boots-{hangs}")
                # The hang is a child that outlives the loader: only the kill
                # by WINEPREFIX ends it. A folder left from a hung attempt
                # fails the next one.
                loader = write_script(
                    self.folder,
                    "wine32-loader",
                    f"""test "$1" = --version && exit 0
test "$1" = reg && exit 0
echo x >> {count}
test -e "$WINEPREFIX/drive_c" && echo "left from a hung attempt" && exit 1
if [ "$(/usr/bin/wc -l < {count})" -le {hangs} ]; then
  /bin/mkdir "$WINEPREFIX/drive_c"; echo booting; /bin/sleep 60 & wait
fi
/bin/mkdir -p "$WINEPREFIX/drive_c"
""",
                )
                kept = os.path.join(self.folder, f"kept-{hangs}")
                with mock.patch.object(winerun, "WINE32_LOADER", loader), mock.patch.object(
                    winerun, "INIT_TIMEOUT", {"win32": 1, "win64": 1}
                ), mock.patch("sys.stderr") as stderr:
                    if starts:
                        with winerun.Prefix(winerun.WIN32, path=kept) as prefix:
                            self.assertTrue(os.path.isdir(os.path.join(prefix.path, "drive_c")))
                    else:
                        with self.assertRaisesRegex(
                            winerun.WineUnavailable, f"within 1 s, {hangs} times.*printed: booting"
                        ):
                            with winerun.Prefix(winerun.WIN32, path=kept):
                                self.fail("the block ran in a prefix that did not start")
                printed = "".join(call.args[0] for call in stderr.write.call_args_list)
                self.assertEqual(printed.count("wineboot hung"), min(hangs, winerun.INIT_ATTEMPTS - 1))
                with open(count, encoding="utf-8") as boots:
                    self.assertEqual(len(boots.read().splitlines()), min(hangs + 1, winerun.INIT_ATTEMPTS))
                self.assertEqual(os.path.exists(kept), starts)
                self.assertEqual(prefix_processes(kept), [])


def prefix_processes(path):
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if b"WINEPREFIX=" + os.fsencode(path) in environ.read().split(b"\0"):
                    found.append(entry)
        except OSError:
            continue
    return found


class WineReports(StandIns, unittest.TestCase):
    """A program that wine reports for a heap fault or a crash fails its run,
    whatever its exit code."""

    CASES = [
        # what wine printed, the fault found
        ("[32] MOKTA> Send() EscapeCommFunction() failed\n", None),
        (
            "0024:warn:heap:unsafe_block_from_ptr heap 00C80000, ptr FEEEFEE6: invalid ptr alignment\n",
            "0024:warn:heap:unsafe_block_from_ptr heap 00C80000, ptr FEEEFEE6: invalid ptr alignment",
        ),
        ("line\n00a8:err:heap:RtlFreeHeap invalid block\n", "00a8:err:heap:RtlFreeHeap invalid block"),
        (
            "wine: Unhandled page fault on read access to FFFFFFFF at address 7BC29870 (thread 0030)\n",
            "wine: Unhandled page fault on read access to FFFFFFFF at address 7BC29870 (thread 0030)",
        ),
        ("Unhandled exception: page fault on read access\n", "Unhandled exception: page fault on read access"),
        ("0024:warn:module:load_dll heap of words\n", None),
    ]

    def test_reports_are_found(self):
        for printed, fault in self.CASES:
            with self.subTest(printed=printed):
                self.assertEqual(winerun.faults(printed), fault)

    def test_a_report_fails_a_run_that_exited_0(self):
        write_script(
            self.folder,
            "wine",
            'test "$1" = --version && exit 0\n'
            'test "$1" = wineboot && /bin/mkdir -p "$WINEPREFIX/drive_c" && exit 0\n'
            'test "$1" = reg && exit 0\n'
            'echo "$WINEDEBUG" >&2\necho "0024:warn:heap:RtlFreeHeap bad" >&2\nexit 0\n',
        )
        with mock.patch("sys.stderr") as stderr:
            self.assertEqual(winerun.main(["winerun.py", self.program]), 1)
        printed = "".join(call.args[0] for call in stderr.write.call_args_list)
        self.assertIn(f"-all,{winerun.HEAP_CHECKS}", printed)
        self.assertIn("failed under wine's checks: 0024:warn:heap:RtlFreeHeap bad", printed)


if __name__ == "__main__":
    unittest.main()
