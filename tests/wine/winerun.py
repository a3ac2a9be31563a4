#!/usr/bin/env python3
"""Runs Windows programs of the cross builds under wine: 64-bit ones under
wine64, 32-bit ones under wine32, each in a prefix of its own kind.

As a module:

    from winerun import Prefix, WineUnavailable, SKIP_CODE, WIN32, skip_requested
    with Prefix() as prefix:                     # throwaway 64-bit prefix
        subprocess.run(prefix.wine + ["prog.exe"], env=prefix.env)
    with Prefix(WIN32, path=shared) as prefix:   # a 32-bit prefix kept for later runs
        prefix.run(["prog.exe"])

As a command:

    winerun.py [--arch win64|win32] [--prefix DIR] PROGRAM.exe [ARGS...]
    winerun.py [--arch win64|win32] --make-prefix DIR
    winerun.py [--arch win64|win32] --remove-prefix DIR

The first runs PROGRAM with PROGRAM's folder as the working directory and
exits with its exit code: in a fresh prefix that is removed afterwards, or in
DIR, made and started first if it is not yet. The second makes DIR a new
started prefix (removing what was there) whose server stays (for a group of runs, such as a ctest fixture), the
third stops that server and removes DIR. When wine cannot be used it says why
on stderr and exits 1, or SKIP_CODE (77, what ctest's SKIP_RETURN_CODE
expects) when the environment sets LORVANT_SKIP_WINE=1, or
LORVANT_SKIP_WINE32=1 for the 32-bit kind alone.

The 32-bit kind: Debian's wine32 loader is a 32-bit Linux program, which a
kernel without 32-bit support runs through qemu-i386's user emulation
(registered with binfmt_misc by scripts/setup.sh test). Its server is the
64-bit one, which serves 32-bit clients and so runs at native speed. Where
the set-up built the mmap preload for the emulator (see
tests/wine/qemu/noreplace.c), the emulated programs get it through
QEMU_SET_ENV. wine32 also answers to Debian's `wine` command once installed,
so both kinds name their loader by its full path.
"""

import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

SKIP_CODE = 77

# The low byte of STATUS_DLL_NOT_FOUND (0xC0000135), the exit code wine gives a
# program that imports a DLL it cannot find.
DLL_NOT_FOUND_CODE = 0x35

# Debian's loaders and the 64-bit server, which serves both kinds.
WINE64_LOADER = "/usr/lib/wine/wine64"
WINE32_LOADER = "/usr/lib/wine/wine"
WINESERVER64 = "/usr/lib/wine/wineserver64"

# Where scripts/setup.sh test puts the emulator's mmap preload when it is needed.
WINE32_SUPPORT = "/usr/local/lib/lorvant-wine32"
BINFMT = "/proc/sys/fs/binfmt_misc"

# Creating a prefix takes a few seconds natively, a quarter to half a minute
# for a 32-bit one (emulated), up to two minutes for a 64-bit one beside wine32
# (its 32-bit half is set up emulated too). Now and then an emulated wineboot
# hangs for good: such an attempt is ended after the kind's INIT_TIMEOUT, its
# processes killed and the prefix made again from nothing, up to INIT_ATTEMPTS
# times (within the ctest fixture's limit of 900 s).
INIT_TIMEOUT = {"win32": 180, "win64": 280}
INIT_ATTEMPTS = 3
PROBE_TIMEOUT = 60

# A prefix's file that says it was set up completely.
READY_MARK = ".lorvant-ready"

# wine's heap checks, on in every run, and what wine prints for them and for
# a program that dies of an exception (which can still leave an exit code of
# 0 while wine's debugger runs, or the exception's low byte, such as 5, when
# no debugger is set, as in our prefixes).
HEAP_CHECKS = "err+heap,warn+heap"
FAULT = re.compile(
    r"^(?:[0-9a-f]+:(?:err|warn):heap:.*|wine: Unhandled.*|Unhandled exception:.*"
    r"|.*\*\*\* stack smashing detected.*)$",
    re.MULTILINE,
)

# No debugger: a program that crashes ends at once with the exception instead
# of waiting for wine's debugger (which can hang, emulated).
AEDEBUG = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug"

Arch = collections.namedtuple("Arch", "name bits loader_attribute fix")

SETUP_FIX = "run scripts/setup.sh test (as root, or with sudo)"
WIN64 = Arch("win64", 64, "WINE64_LOADER", "Debian package wine64")
WIN32 = Arch("win32", 32, "WINE32_LOADER", "Debian package wine32:i386 with the i386 architecture")
ARCHES = {arch.name: arch for arch in (WIN64, WIN32)}


class _BootHung(Exception):
    """wineboot did not end within its INIT_TIMEOUT; `printed` is what it wrote."""

    def __init__(self, printed):
        super().__init__("wineboot hung")
        self.printed = printed


def _tail(text, lines=5):
    return " | ".join(text.splitlines()[-lines:])


def _kill_prefix_processes(path):
    """SIGKILL to every process started for the prefix at `path` (found by
    WINEPREFIX in its environment): what a hung server no longer ends."""
    wanted = b"WINEPREFIX=" + os.fsencode(path)
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if wanted not in environ.read().split(b"\0"):
                    continue
            os.kill(int(entry), signal.SIGKILL)
        except OSError:
            continue


class WineUnavailable(RuntimeError):
    """Wine is not installed, or it cannot start a prefix; the message says which."""


def faults(printed):
    """The first heap report or crash in what a wine run printed, or None."""
    found = FAULT.search(printed or "")
    return found.group(0) if found else None


def skip_requested(arch=WIN64):
    """True when the caller asked to skip wine runs of this kind rather than fail them."""
    if os.environ.get("LORVANT_SKIP_WINE") == "1":
        return True
    return arch is WIN32 and os.environ.get("LORVANT_SKIP_WINE32") == "1"


def skip_variable(arch=WIN64):
    return "LORVANT_SKIP_WINE32" if arch is WIN32 else "LORVANT_SKIP_WINE"


def _preload():
    """The emulator's mmap preload, named with ld.so's $LIB so that 64-bit
    programs started by wine find their own build; None where the set-up
    found it not needed."""
    if os.path.exists(os.path.join(WINE32_SUPPORT, "lib", "i386-linux-gnu", "noreplace.so")):
        return os.path.join(WINE32_SUPPORT, "$LIB", "noreplace.so")
    return None


def _quiet_env(arch=WIN64, base=None):
    env = dict(os.environ if base is None else base)
    # Quiet unless the caller asks for wine's own channels (for example
    # LORVANT_WINEDEBUG=err+module to see which DLL a program lacks), but for
    # the heap's checks, which every run keeps on: a block freed twice, or
    # freed where none was allocated, is reported (see faults()).
    env["WINEDEBUG"] = (env.get("LORVANT_WINEDEBUG") or "-all") + "," + HEAP_CHECKS
    # No Mono or Gecko installer dialogs while a prefix is created.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    if os.access(WINESERVER64, os.X_OK):
        env["WINESERVER"] = WINESERVER64
    if arch is WIN32:
        env["WINEARCH"] = "win32"
        preload = _preload()
        if preload:
            env["QEMU_SET_ENV"] = "LD_PRELOAD=" + preload
    return env


def _explain_no_start(arch, command, error):
    """Why a 32-bit loader that the kernel refused cannot run, and the fix."""
    if arch is not WIN32:
        return f"wine cannot start ({' '.join(command)} --version): {error}"
    if not os.path.exists(os.path.join(BINFMT, "status")):
        cause = f"this kernel does not run 32-bit programs, and binfmt_misc is not mounted on {BINFMT}"
    else:
        cause = (
            "this kernel does not run 32-bit programs, and no binfmt_misc entry hands them to "
            "qemu-i386 (package qemu-user-static)"
        )
    return f"{cause} ({' '.join(command)}: {error}): {SETUP_FIX}"


def find_wine(arch=WIN64):
    """The command that runs a Windows program of this kind. For 64-bit ones
    the loader by its full path, else `wine` on PATH; for 32-bit ones the
    32-bit loader. Raises WineUnavailable when none exists or the one found
    cannot start."""
    loader = globals()[arch.loader_attribute]
    if os.access(loader, os.X_OK):
        command = [loader]
    elif arch is WIN64 and shutil.which("wine"):
        command = [shutil.which("wine")]
    elif arch is WIN64:
        raise WineUnavailable(f"wine is not installed: no `wine` on PATH and no {loader} ({arch.fix})")
    else:
        raise WineUnavailable(f"wine32 is not installed: no {loader} ({arch.fix}): {SETUP_FIX}")
    try:
        probe = subprocess.run(
            command + ["--version"],
            env=_quiet_env(arch),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=PROBE_TIMEOUT,
            check=False,
        )
    except subprocess.TimeoutExpired as error:
        raise WineUnavailable(f"wine cannot start ({' '.join(command)} --version): {error}") from error
    except OSError as error:
        raise WineUnavailable(_explain_no_start(arch, command, error)) from error
    if probe.returncode != 0:
        raise WineUnavailable(
            f"wine cannot start ({' '.join(command)} --version exited with "
            f"{probe.returncode}): {(probe.stdout + probe.stderr).strip()}"
        )
    return command


def _find_wineserver(wine):
    if os.access(WINESERVER64, os.X_OK):
        return [WINESERVER64]
    found = shutil.which("wineserver")
    if found:
        return [found]
    beside = os.path.join(os.path.dirname(os.path.realpath(wine[0])), "wineserver")
    if os.access(beside, os.X_OK):
        return [beside]
    return None


class Prefix:
    """A WINEPREFIX of one kind for the length of a `with` block.

    On entry it finds wine and sets the prefix up (wineboot -i); `.path` is
    the prefix, `.env` the environment for subprocess (WINEPREFIX, WINEDEBUG,
    and for 32-bit ones WINEARCH and the emulator's settings), `.wine` the
    command list to start a program. Without `path` the prefix is a new
    temporary folder, and on exit its server is stopped and the folder
    removed. With `path` it is kept: made and started on first use, with a
    server that stays between runs (wineserver -p), left as it is on exit,
    and ended by Prefix.remove. A prefix that does not start raises
    WineUnavailable with what wine printed, and leaves nothing behind.
    """

    def __init__(self, arch=WIN64, wine=None, path=None):
        self.arch = arch
        self.wine = list(wine) if wine else None
        self.path = path
        self.kept = path is not None
        self.env = None
        self._wineserver = None

    def __enter__(self):
        if self.wine is None:
            self.wine = find_wine(self.arch)
        self._wineserver = _find_wineserver(self.wine)
        if self.kept:
            self.path = os.path.abspath(self.path)
            os.makedirs(self.path, exist_ok=True)
        else:
            self.path = tempfile.mkdtemp(prefix=f"lorvant-{self.arch.name}-")
        self.env = _quiet_env(self.arch)
        self.env["WINEPREFIX"] = self.path
        if self.kept and os.path.exists(os.path.join(self.path, READY_MARK)):
            return self
        try:
            self._initialise()
        except BaseException:
            self._close(remove=True)
            raise
        return self

    def __exit__(self, *exc):
        self._close(remove=not self.kept)
        return False

    def _initialise(self):
        limit = INIT_TIMEOUT[self.arch.name]
        for attempt in range(1, INIT_ATTEMPTS + 1):
            try:
                self._boot()
                break
            except _BootHung as hung:
                self._reset()
                if attempt == INIT_ATTEMPTS:
                    hint = ""
                    if self.arch is WIN32 and not _preload():
                        hint = (
                            " (an emulator that maps MAP_FIXED_NOREPLACE requests elsewhere, as qemu-i386 7.2 "
                            f"does, stops wine's loader: {SETUP_FIX} builds the preload that mends it)"
                        )
                    raise WineUnavailable(
                        f"wine did not set up a prefix within {limit} s, "
                        f"{INIT_ATTEMPTS} times{hint}; the last wineboot printed: "
                        f"{_tail(hung.printed) or 'nothing'}"
                    ) from hung
                print(
                    f"winerun: wineboot hung for {limit} s (attempt {attempt} of {INIT_ATTEMPTS}); "
                    "its processes were killed, the prefix is made again",
                    file=sys.stderr,
                )
        debugger = subprocess.run(
            self.wine + ["reg", "add", AEDEBUG, "/v", "Debugger", "/t", "REG_SZ", "/d", "", "/f"],
            env=self.env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=limit,
            check=False,
        )
        if debugger.returncode != 0:
            raise WineUnavailable(
                f"wine could not turn its debugger off (reg add exited with "
                f"{debugger.returncode}): {(debugger.stdout + debugger.stderr).strip()}"
            )
        if self.kept:
            with open(os.path.join(self.path, READY_MARK), "w", encoding="utf-8") as mark:
                mark.write(self.arch.name + "\n")

    def _reset(self):
        """After a hung wineboot: its server and every process of the prefix
        ended, and the folder emptied for the next attempt."""
        _stop_server(self._wineserver, self.env)
        _kill_prefix_processes(self.path)
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.path, exist_ok=True)

    def _boot(self):
        if self.kept and self._wineserver:
            # The server first, persistent: the services that wineboot starts
            # stay with it for the runs to come.
            subprocess.run(
                self._wineserver + ["-p"],
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                timeout=PROBE_TIMEOUT,
                check=False,
            )
        # wine's services inherit wineboot's output and outlive it in a kept
        # prefix, so it goes to a file: a pipe would stay open.
        log_path = os.path.join(self.path, "wineboot.log")
        try:
            with open(log_path, "w+", encoding="utf-8", errors="replace") as log:
                boot = subprocess.run(
                    self.wine + ["wineboot", "-i"],
                    env=self.env,
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    timeout=INIT_TIMEOUT[self.arch.name],
                    check=False,
                )
                log.seek(0)
                printed = log.read().strip()
        except subprocess.TimeoutExpired as error:
            with open(log_path, encoding="utf-8", errors="replace") as log:
                raise _BootHung(log.read().strip()) from error
        except OSError as error:
            raise WineUnavailable(f"wine cannot start: {error}") from error
        if boot.returncode != 0 or not os.path.isdir(os.path.join(self.path, "drive_c")):
            raise WineUnavailable(
                f"wine could not set up a prefix (wineboot exited with "
                f"{boot.returncode}): {printed or 'nothing printed'}"
            )

    def _close(self, remove):
        if self.path is None or not remove:
            return
        _stop_server(self._wineserver, self.env)
        shutil.rmtree(self.path, ignore_errors=True)
        self.path = None

    def run(self, argv, **kwargs):
        """subprocess.run of a Windows program (argv[0] a .exe path) in this prefix."""
        kwargs.setdefault("env", self.env)
        return subprocess.run(self.wine + list(argv), check=False, **kwargs)

    @staticmethod
    def remove(path, arch=WIN64):
        """Stops the server of a kept prefix and removes its folder."""
        if not os.path.isdir(path):
            return
        env = _quiet_env(arch)
        env["WINEPREFIX"] = os.path.abspath(path)
        loader = globals()[arch.loader_attribute]
        _stop_server(_find_wineserver([loader]), env)
        shutil.rmtree(path, ignore_errors=True)


def _stop_server(wineserver, env):
    if not wineserver:
        return
    try:
        subprocess.run(
            wineserver + ["-k"],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=PROBE_TIMEOUT,
            check=False,
        )
        # Wait for the server to be gone before its folder is removed.
        subprocess.run(
            wineserver + ["-w"],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=PROBE_TIMEOUT,
            check=False,
        )
    except (OSError, subprocess.TimeoutExpired):
        pass


def _stop(_signum, _frame):
    raise KeyboardInterrupt


USAGE = """usage: winerun.py [--arch win64|win32] [--prefix DIR] PROGRAM.exe [ARGS...]
       winerun.py [--arch win64|win32] --make-prefix DIR
       winerun.py [--arch win64|win32] --remove-prefix DIR"""


def _unavailable(arch, error, what):
    if skip_requested(arch):
        print(f"winerun: skipped ({skip_variable(arch)}=1): {error}", file=sys.stderr)
        return SKIP_CODE
    print(f"winerun: {error} (set {skip_variable(arch)}=1 to skip {what} instead)", file=sys.stderr)
    return 1


def main(argv):
    arguments = list(argv[1:])
    options = {"--arch": "win64", "--prefix": None, "--make-prefix": None, "--remove-prefix": None}
    while arguments and arguments[0] in options:
        if len(arguments) < 2:
            print(USAGE, file=sys.stderr)
            return 2
        options[arguments[0]] = arguments[1]
        arguments = arguments[2:]
    arch = ARCHES.get(options["--arch"])
    if (
        arch is None
        or (not arguments and not options["--make-prefix"] and not options["--remove-prefix"])
        or (arguments and arguments[0] in ("-h", "--help"))
    ):
        print(USAGE, file=sys.stderr)
        return 2
    if options["--remove-prefix"]:
        Prefix.remove(options["--remove-prefix"], arch)
        return 0
    if options["--make-prefix"]:
        # Anew each time: a prefix left by a run that was stopped may have
        # lost its server.
        Prefix.remove(options["--make-prefix"], arch)
        try:
            with Prefix(arch, path=options["--make-prefix"]) as prefix:
                print(f"winerun: {arch.name} prefix {prefix.path} started")
        except WineUnavailable as error:
            return _unavailable(arch, error, f"the {arch.name} tests")
        return 0
    program = os.path.abspath(arguments[0])
    if not os.path.isfile(program):
        print(f"winerun: no such program: {program}", file=sys.stderr)
        return 2
    # Stopped from outside (ctest's time limit, Ctrl-C), the program is ended
    # and a throwaway prefix removed on the way out.
    signal.signal(signal.SIGTERM, _stop)
    try:
        with Prefix(arch, path=options["--prefix"]) as prefix:
            sys.stdout.flush()
            # Standard error passes through, and is read for wine's reports.
            run = prefix.run(
                [program] + arguments[1:],
                cwd=os.path.dirname(program),
                stderr=subprocess.PIPE,
                text=True,
                errors="replace",
            )
            sys.stderr.write(run.stderr)
            code = run.returncode
            fault = faults(run.stderr)
    except KeyboardInterrupt:
        print(f"winerun: stopped; {os.path.basename(program)} ended", file=sys.stderr)
        return 128 + signal.SIGTERM
    except WineUnavailable as error:
        return _unavailable(arch, error, "this test")
    if fault:
        print(f"winerun: {os.path.basename(program)} failed under wine's checks: {fault}", file=sys.stderr)
        return code or 1
    if code == DLL_NOT_FOUND_CODE:
        print(
            f"winerun: {os.path.basename(program)} exited with {code}, which is also what a program "
            "gets when a DLL it imports is missing; LORVANT_WINEDEBUG=err+module shows which",
            file=sys.stderr,
        )
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
