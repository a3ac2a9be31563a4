#!/usr/bin/env python3
"""Runs 64-bit Windows programs of the cross build under wine, each session in
a throwaway prefix that is removed afterwards, so no test depends on (or
leaves anything in) the user's own ~/.wine.

As a module:

    from winerun import Prefix, WineUnavailable, SKIP_CODE, skip_requested
    with Prefix() as prefix:
        subprocess.run(prefix.wine + ["prog.exe"], env=prefix.env)

As a command:

    winerun.py PROGRAM.exe [ARGS...]

runs PROGRAM in a fresh prefix with PROGRAM's folder as the working directory
and exits with its exit code. When wine cannot be used it says why on stderr
and exits 1, or SKIP_CODE (77, what ctest's SKIP_RETURN_CODE expects) when the
environment sets LORVANT_SKIP_WINE=1.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

SKIP_CODE = 77

# The low byte of STATUS_DLL_NOT_FOUND (0xC0000135), the exit code wine gives a
# program that imports a DLL it cannot find.
DLL_NOT_FOUND_CODE = 0x35

# The 64-bit loader, used when the `wine` wrapper is not on PATH.
WINE64_LOADER = "/usr/lib/wine/wine64"

# Creating a prefix takes a few seconds; this only catches a hang.
INIT_TIMEOUT = 180
PROBE_TIMEOUT = 60


class WineUnavailable(RuntimeError):
    """Wine is not installed, or it cannot start a prefix; the message says which."""


def skip_requested():
    """True when the caller asked to skip wine runs rather than fail them."""
    return os.environ.get("LORVANT_SKIP_WINE") == "1"


def _quiet_env(base=None):
    env = dict(os.environ if base is None else base)
    # Quiet unless the caller asks for wine's own channels (for example
    # LORVANT_WINEDEBUG=err+module to see which DLL a program lacks).
    env["WINEDEBUG"] = env.get("LORVANT_WINEDEBUG") or "-all"
    # No Mono or Gecko installer dialogs while a prefix is created.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    return env


def find_wine():
    """The command that runs a 64-bit Windows program: `wine` when it is on PATH,
    else the 64-bit loader. Raises WineUnavailable when neither exists or the
    one found cannot start."""
    found = shutil.which("wine")
    if found:
        command = [found]
    elif os.access(WINE64_LOADER, os.X_OK):
        command = [WINE64_LOADER]
    else:
        raise WineUnavailable(
            f"wine is not installed: no `wine` on PATH and no {WINE64_LOADER} (Debian package: wine64)")
    try:
        probe = subprocess.run(command + ["--version"], env=_quiet_env(), stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=PROBE_TIMEOUT, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise WineUnavailable(f"wine cannot start ({' '.join(command)} --version): {error}") from error
    if probe.returncode != 0:
        raise WineUnavailable(f"wine cannot start ({' '.join(command)} --version exited with "
                              f"{probe.returncode}): {(probe.stdout + probe.stderr).strip()}")
    return command


def _find_wineserver(wine):
    found = shutil.which("wineserver")
    if found:
        return [found]
    beside = os.path.join(os.path.dirname(os.path.realpath(wine[0])), "wineserver")
    if os.access(beside, os.X_OK):
        return [beside]
    for candidate in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"):
        if os.access(candidate, os.X_OK):
            return [candidate]
    return None


class Prefix:
    """A temporary WINEPREFIX for the length of a `with` block.

    On entry it finds wine, makes the folder and initialises it (wineboot -i);
    `.path` is the prefix, `.env` the environment for subprocess (WINEPREFIX,
    WINEDEBUG=-all), `.wine` the command list to start a program. On exit it
    stops the prefix's wineserver and removes the folder. A prefix that does
    not start raises WineUnavailable with what wine printed.
    """

    def __init__(self, wine=None):
        self.wine = list(wine) if wine else None
        self.path = None
        self.env = None
        self._wineserver = None

    def __enter__(self):
        if self.wine is None:
            self.wine = find_wine()
        self._wineserver = _find_wineserver(self.wine)
        self.path = tempfile.mkdtemp(prefix="lorvant-wine-")
        self.env = _quiet_env()
        self.env["WINEPREFIX"] = self.path
        try:
            self._initialise()
        except BaseException:
            self._close()
            raise
        return self

    def __exit__(self, *exc):
        self._close()
        return False

    def _initialise(self):
        try:
            boot = subprocess.run(self.wine + ["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=INIT_TIMEOUT, check=False)
        except subprocess.TimeoutExpired as error:
            raise WineUnavailable(f"wine did not set up a prefix within {INIT_TIMEOUT} s") from error
        except OSError as error:
            raise WineUnavailable(f"wine cannot start: {error}") from error
        printed = (boot.stdout + boot.stderr).strip()
        if boot.returncode != 0 or not os.path.isdir(os.path.join(self.path, "drive_c")):
            raise WineUnavailable(f"wine could not set up a prefix (wineboot exited with "
                                  f"{boot.returncode}): {printed or 'nothing printed'}")

    def _close(self):
        if self.path is None:
            return
        if self._wineserver:
            try:
                subprocess.run(self._wineserver + ["-k"], env=self.env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=PROBE_TIMEOUT, check=False)
                # Wait for the server to be gone before its folder is removed.
                subprocess.run(self._wineserver + ["-w"], env=self.env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=PROBE_TIMEOUT, check=False)
            except (OSError, subprocess.TimeoutExpired):
                pass
        shutil.rmtree(self.path, ignore_errors=True)
        self.path = None

    def run(self, argv, **kwargs):
        """subprocess.run of a Windows program (argv[0] a .exe path) in this prefix."""
        kwargs.setdefault("env", self.env)
        return subprocess.run(self.wine + list(argv), check=False, **kwargs)


def _stop(_signum, _frame):
    raise KeyboardInterrupt


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print("usage: winerun.py PROGRAM.exe [ARGS...]", file=sys.stderr)
        return 2
    program = os.path.abspath(argv[1])
    if not os.path.isfile(program):
        print(f"winerun: no such program: {program}", file=sys.stderr)
        return 2
    # Stopped from outside (ctest's time limit, Ctrl-C), the program is ended
    # and the prefix removed on the way out.
    signal.signal(signal.SIGTERM, _stop)
    try:
        with Prefix() as prefix:
            sys.stdout.flush()
            code = prefix.run([program] + argv[2:], cwd=os.path.dirname(program)).returncode
    except KeyboardInterrupt:
        print(f"winerun: stopped; {os.path.basename(program)} ended and its prefix removed", file=sys.stderr)
        return 128 + signal.SIGTERM
    except WineUnavailable as error:
        if skip_requested():
            print(f"winerun: skipped (LORVANT_SKIP_WINE=1): {error}", file=sys.stderr)
            return SKIP_CODE
        print(f"winerun: {error}", file=sys.stderr)
        return 1
    if code == DLL_NOT_FOUND_CODE:
        print(f"winerun: {os.path.basename(program)} exited with {code}, which is also what a program "
              "gets when a DLL it imports is missing; LORVANT_WINEDEBUG=err+module shows which",
              file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
