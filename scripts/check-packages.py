#!/usr/bin/env python3
"""Checks the packages scripts/package.sh made in build/packages/.

- Each ZIP holds exactly the files of the Windows layout, its programs built
  for its architecture, and its CMake package serves a cross-built host; its
  tool runs from the unpacked tree under wine of its kind (wine32 or wine64).
- The DEB holds exactly the files of the Linux layout, under /usr, with the
  dependencies, maintainer and description a package needs, and lintian
  finds no error and no warning in it; its gateway unit passes
  `systemd-analyze verify` (where the machine has it) and starts the
  package's own mokta. Its manual pages are gzipped and render without a
  warning from groff, and mokta's has a section for each command of its
  help; its bash completion passes `bash -n`, offers every option the
  programs' help lists, and completes ports, files and values.
- Two installed Linux trees, `cmake --install` of build/default and the DEB
  unpacked, each work on their own: their mokta reads a gate through their
  driver from their simulator on a pseudo-terminal, and a small host project
  (packaging/consumer) builds against their CMake package and runs.

Usage: scripts/check-packages.py [--packages DIR] [--builds DIR] [--deb-only]
(--deb-only: the DEB and the installed tree, without the ZIPs)
Exit code 0 when every check passed, 1 otherwise.
"""

import argparse
import gzip
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONSUMER = os.path.join(ROOT, "packaging", "consumer")
WINERUN = os.path.join(ROOT, "tests", "wine", "winerun.py")
WINE_SKIP_CODE = 77

# Bounds that only catch a hang; a wine prefix takes minutes to set up where
# wine32 is installed beside wine64.
RUN_LIMIT = 120
WINE_LIMIT = 900

HEADER = "include/lorvant/records.h"
MESSAGES_HEADER = "include/lorvant/messages.h"
CMAKE_PACKAGE = [
    "lib/cmake/lorvant/lorvantConfig.cmake",
    "lib/cmake/lorvant/lorvantConfigVersion.cmake",
    "lib/cmake/lorvant/lorvantTargets.cmake",
]

WINDOWS_FILES = {"LORVANT.dll", "README.txt", "tools/KYRPRO.DLL", "examples/host.c", HEADER,
                 MESSAGES_HEADER, *CMAKE_PACKAGE}
# The integrator's guide, which the ZIP's README.txt is made from.
WINDOWS_GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs",
                             "windows-integration.md")
WINDOWS_TOOL = "tools/mokta.exe"
# What the stripped DLLs of a package must still export, by plain name.
WINDOWS_EXPORTS = {"LORVANT.dll": ["VpiMain"], "tools/KYRPRO.DLL": ["err", "Kyr5UnCook"]}

# package suffix -> (preset, toolchain prefix, PE machine)
WINDOWS_PACKAGES = {
    "win32": ("mingw-i686", "i686-w64-mingw32", 0x014C),
    "win64": ("mingw-x86_64", "x86_64-w64-mingw32", 0x8664),
}

DOCS = os.path.join(ROOT, "docs")
MAN_PAGES = {"mokta": "usr/share/man/man1/mokta.1.gz", "mokta-sim": "usr/share/man/man1/mokta-sim.1.gz"}
COMPLETIONS = {"mokta": "usr/share/bash-completion/completions/mokta",
               "mokta-sim": "usr/share/bash-completion/completions/mokta-sim"}
DEB_FILES = {
    "usr/bin/mokta",
    "usr/bin/mokta-sim",
    "usr/lib/LORVANT.so",
    "usr/lib/libKYRPRO.so",
    "usr/share/doc/lorvant/README.md",
    "usr/share/doc/lorvant/copyright",
    "usr/share/doc/lorvant/changelog.gz",
    "usr/share/doc/lorvant/examples/gateway.toml",
    "usr/share/lintian/overrides/lorvant",
    *MAN_PAGES.values(),
    *COMPLETIONS.values(),
    "usr/lib/systemd/system/mokta-gateway@.service",
    "usr/" + HEADER,
    "usr/" + MESSAGES_HEADER,
    *("usr/" + name for name in CMAKE_PACKAGE),
}
# What the programs link against from the system (libmosquitto1: the
# gateway); the package's own libKYRPRO.so must not appear as a dependency.
DEB_DEPENDS = {"libc6", "libstdc++6", "libgcc-s1", "libtomlplusplus3", "libmosquitto1"}
GATEWAY_UNIT = "usr/lib/systemd/system/mokta-gateway@.service"


class Checks:
    """Counts failures; every check prints one line."""

    def __init__(self):
        self.failed = []

    def expect(self, condition, what, detail=""):
        print(("ok    " if condition else "FAIL  ") + what + ("" if condition or not detail else ": " + detail))
        if not condition:
            self.failed.append(what)
        return condition

    def same_files(self, actual, expected, what):
        missing = sorted(expected - actual)
        unexpected = sorted(actual - expected)
        detail = "; ".join(part for part in (
            "missing " + ", ".join(missing) if missing else "",
            "unexpected " + ", ".join(unexpected) if unexpected else "") if part)
        return self.expect(not missing and not unexpected, what, detail)


def run(command, timeout=RUN_LIMIT, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, check=False, **options)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as lists:
        match = re.search(r"project\(\s*lorvant\s+VERSION\s+([0-9.]+)", lists.read())
    if not match:
        sys.exit("check-packages: no project version in CMakeLists.txt")
    return match.group(1)


def pe_machine(data):
    """The machine field of a PE image, or None when the bytes are not one."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def build_consumer(checks, prefix, folder, what, want, toolchain=None, expect_failure=False):
    """Configures and builds packaging/consumer against the package under prefix."""
    command = ["cmake", "-S", CONSUMER, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
               "-DCMAKE_PREFIX_PATH=" + prefix, "-DLORVANT_WANT=" + want]
    if toolchain:
        command.append("--toolchain=" + os.path.join(ROOT, "cmake", toolchain + ".cmake"))
    configured = run(command)
    if expect_failure:
        return checks.expect(configured.returncode != 0 and "lorvant" in configured.stdout + configured.stderr,
                             what, "configured although version " + want + " was asked for")
    if not checks.expect(configured.returncode == 0, what + ": configure", configured.stdout + configured.stderr):
        return False
    built = run(["cmake", "--build", folder])
    return checks.expect(built.returncode == 0, what + ": build", built.stdout + built.stderr)


def run_consumer(checks, folder, what):
    for program, language in (("consumer_c", "c: "), ("consumer_cxx", "c++: ")):
        result = run([os.path.join(folder, program)])
        checks.expect(result.returncode == 0 and result.stdout.startswith(language)
                      and "ChannelContext 208 bytes" in result.stdout,
                      f"{what}: {program} runs", result.stdout + result.stderr)


class Simulator:
    """mokta-sim of an installed tree on a pseudo-terminal of its own."""

    def __init__(self, program, link):
        self.link = link
        self.process = subprocess.Popen([program, "--link", link], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.port = None
        deadline = time.monotonic() + RUN_LIMIT
        while self.port is None and time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("mokta-sim ended: " + self.process.stderr.read())
            if line.startswith("port: "):
                self.port = line.split(":", 1)[1].strip()
        while not os.path.islink(link) and time.monotonic() < deadline:
            time.sleep(0.01)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.communicate(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()


def check_installed_tree(checks, prefix, scratch, what):
    """The tree's mokta reads gate 01000 from the tree's simulator through the
    tree's driver, found through the tool's run path alone."""
    for program in ("bin/mokta", "bin/mokta-sim", "lib/LORVANT.so", "lib/libKYRPRO.so"):
        if not checks.expect(os.path.exists(os.path.join(prefix, program)), f"{what}: {program} installed"):
            return
    environment = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    try:
        simulator = Simulator(os.path.join(prefix, "bin", "mokta-sim"), os.path.join(scratch, "ttySIM"))
    except RuntimeError as error:
        checks.expect(False, f"{what}: mokta-sim starts", str(error))
        return
    try:
        result = run([os.path.join(prefix, "bin", "mokta"), "--format", "json", "read", simulator.link, "01000"],
                     env=environment)
    finally:
        simulator.stop()
    detail = f"exit {result.returncode}: {result.stdout}{result.stderr}"
    if not checks.expect(result.returncode == 0, f"{what}: mokta read {simulator.port} 01000 exits 0", detail):
        return
    rows = json.loads(result.stdout)
    value = rows[0].get("value") if len(rows) == 1 else None
    checks.expect(isinstance(value, int) and 0 <= value <= 65535 and rows[0].get("result") == 0,
                  f"{what}: gate 01000 read as {value}", result.stdout)


def check_windows(checks, path, suffix, builds, scratch, version):
    preset, toolchain, machine = WINDOWS_PACKAGES[suffix]
    what = os.path.basename(path)
    with zipfile.ZipFile(path) as archive:
        names = {name for name in archive.namelist() if not name.endswith("/")}
        expected = set(WINDOWS_FILES)
        # The tool ships wherever the Windows build makes it.
        if os.path.exists(os.path.join(builds, preset, "bin", "mokta.exe")):
            expected.add(WINDOWS_TOOL)
        checks.same_files(names, expected, f"{what}: files")
        for name in sorted(names):
            if name.lower().endswith((".dll", ".exe")):
                found = pe_machine(archive.read(name))
                checks.expect(found == machine, f"{what}: {name} built for {suffix}",
                              f"machine {found:#06x}" if found is not None else "not a PE image")
        if "README.txt" in names:
            readme = archive.read("README.txt")
            checks.expect(readme.count(b"\n") == readme.count(b"\r\n") and version.encode() in readme,
                          f"{what}: README.txt has CRLF line ends and the version")
            with open(WINDOWS_GUIDE, "rb") as guide:
                text = guide.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            checks.expect(text in readme, f"{what}: README.txt holds the whole of docs/windows-integration.md")
        unpacked = os.path.join(scratch, suffix)
        archive.extractall(unpacked)

    for name, symbols in WINDOWS_EXPORTS.items():
        if name in names:
            dump = run([toolchain + "-objdump", "-p", os.path.join(unpacked, name)]).stdout
            table = dump.partition("[Ordinal/Name Pointer] Table")[2]
            exported = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table, re.MULTILINE))
            checks.expect(set(symbols) <= exported, f"{what}: {name} exports {', '.join(symbols)}",
                          "exports " + ", ".join(sorted(exported)))

    if build_consumer(checks, unpacked, os.path.join(scratch, suffix + "-consumer"),
                      f"{what}: host project with find_package(lorvant {version})", version, toolchain):
        built = os.path.join(scratch, suffix + "-consumer", "consumer_c.exe")
        checks.expect(os.path.exists(built), f"{what}: consumer_c.exe built")

    if WINDOWS_TOOL not in names:
        return
    if not os.path.exists(WINERUN):
        print(f"skip  {what}: mokta.exe under wine (no {os.path.relpath(WINERUN, ROOT)})")
        return
    # As tools/README.txt tells a user: the tool finds the driver one folder up.
    # Each under its own wine: the 32-bit one under wine32, in an emulator here.
    result = run([sys.executable, WINERUN, "--arch", suffix, os.path.join(unpacked, "tools", "mokta.exe"), "info"],
                 timeout=WINE_LIMIT)
    if result.returncode == WINE_SKIP_CODE:
        print(f"skip  {what}: mokta.exe under wine ({result.stdout.strip() or 'skipping requested'})")
        return
    checks.expect(result.returncode == 0 and "driverName" in result.stdout,
                  f"{what}: tools/mokta.exe info finds ..\\LORVANT.dll and runs under wine",
                  f"exit {result.returncode}: {result.stdout}{result.stderr}")


def deb_dependencies(depends):
    names = set()
    for clause in depends.split(","):
        for alternative in clause.split("|"):
            if alternative.strip():
                names.add(alternative.split()[0])
    return names


def check_deb(checks, path, scratch, version):
    what = os.path.basename(path)
    listing = run(["dpkg-deb", "-c", path])
    if not checks.expect(listing.returncode == 0, f"{what}: dpkg-deb -c", listing.stderr):
        return None
    names = set()
    for line in listing.stdout.splitlines():
        name = line.split()[5]
        if not name.endswith("/"):
            names.add(name.removeprefix("./"))
    # Every document of docs/, whichever there are, in docs/ beside README.md
    # so that the links between them hold.
    documents = {"usr/share/doc/lorvant/docs/" + name for name in os.listdir(DOCS) if name.endswith(".md")}
    checks.same_files(names, DEB_FILES | documents, f"{what}: files")

    fields = {}
    for field in ("Package", "Version", "Architecture", "Maintainer", "Description", "Depends"):
        fields[field] = run(["dpkg-deb", "-f", path, field]).stdout.strip()
    checks.expect(fields["Package"] == "lorvant" and fields["Version"] == version
                  and fields["Architecture"] == "amd64",
                  f"{what}: package lorvant {version} for amd64", str(fields))
    checks.expect(re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields["Maintainer"]) is not None,
                  f"{what}: maintainer {fields['Maintainer']!r}")
    checks.expect(len(fields["Description"].splitlines()) > 1, f"{what}: a summary and a long description")
    depends = deb_dependencies(fields["Depends"])
    checks.expect(DEB_DEPENDS <= depends and not any("kyrpro" in name.lower() for name in depends),
                  f"{what}: depends on {fields['Depends']}",
                  f"expected at least {sorted(DEB_DEPENDS)} and nothing of its own")

    unpacked = os.path.join(scratch, "deb")
    extracted = run(["dpkg-deb", "-x", path, unpacked])
    if not checks.expect(extracted.returncode == 0, f"{what}: dpkg-deb -x", extracted.stderr):
        return None
    if GATEWAY_UNIT in names:
        check_gateway_unit(checks, unpacked, scratch, what)
    check_man_pages(checks, unpacked, names, what)
    check_completion(checks, unpacked, names, scratch, what)
    check_lintian(checks, path, what)
    return os.path.join(unpacked, "usr")


def help_of(program, *arguments):
    """The help of an unpacked program (it finds its libraries by its run path)."""
    return run([program, *arguments, "--help"]).stdout


def help_commands(text):
    """The commands a help lists under "Subcommands:"."""
    listing = text.partition("\nSubcommands:\n")[2].split("\n\n")[0]
    return [line.split()[0] for line in listing.splitlines() if line.strip()]


def help_options(text):
    """Every option name a help lists under "Options:" ("-h,--help": both)."""
    listing = text.partition("\nOptions:\n")[2].split("\n\n")[0]
    return {name for match in re.finditer(r"^  (-\S+)", listing, re.MULTILINE)
            for name in match.group(1).split(",") if name.startswith("-")}


def help_values(text):
    """The options whose help names every value they take: "--format
    table|csv|json (table)" or "--parity TEXT:{none,odd,even}"."""
    listing = text.partition("\nOptions:\n")[2].split("\n\n")[0]
    values = {}
    for match in re.finditer(r"^  (-\S+) (\S+)", listing, re.MULTILINE):
        name, argument = match.group(1).split(",")[-1], match.group(2)
        listed = re.search(r":\{([^}]+)\}", argument)
        if listed:
            values[name] = listed.group(1).split(",")
        elif "|" in argument:
            values[name] = argument.split("|")
    return values


def check_man_pages(checks, unpacked, names, what):
    """Each page is there, gzipped at the most, and groff renders it without a
    warning; mokta's has a section for every command of its help, each with
    that command's description (the gateway's among them)."""
    pages = {}
    for program, name in MAN_PAGES.items():
        if not checks.expect(name in names, f"{what}: manual page {name}"):
            continue
        with open(os.path.join(unpacked, name), "rb") as page:
            data = page.read()
        # Byte 8 of a gzip header: 2 for the slowest, best compression.
        if not checks.expect(data[:2] == b"\x1f\x8b" and data[8] == 2, f"{what}: {name} gzipped with -9"):
            continue
        source = gzip.decompress(data).decode("utf-8")
        rendered = run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=source)
        said = rendered.stderr.strip()
        checks.expect(rendered.returncode == 0 and not said, f"{what}: {name} renders without warnings",
                      said or f"exit {rendered.returncode}")
        pages[program] = source

    if "mokta" not in pages:
        return
    text = run(["groff", "-man", "-Tascii", "-P-cbou"], input=pages["mokta"]).stdout
    text = " ".join(text.split())
    mokta = os.path.join(unpacked, "usr", "bin", "mokta")
    commands = help_commands(help_of(mokta))
    checks.expect("gateway" in commands, f"{what}: mokta --help lists the gateway", ", ".join(commands))
    for command in commands:
        description = help_of(mokta, command).splitlines()[0]
        checks.expect(f'.SS "mokta {command}"' in pages["mokta"] and " ".join(description.split()) in text,
                      f"{what}: mokta(1) has the {command} command's section and help")


# Completion cases besides the options and values the help lists: the words
# on the line (the last one being completed; {dir} the fixture's folder) and
# what must be offered. "ports": terminals under /dev alone; "plant": the
# fixture's plant.toml (not its plan.txt); a set: at least those; a list:
# exactly those.
COMPLETION_CASES = [
    ("mokta", ["mokta", ""], {"info", "read", "write", "poll", "scan", "gateway"}),
    ("mokta", ["mokta", "--format", "=", "j"], ["json"]),
    ("mokta", ["mokta", "read", ""], "ports"),
    ("mokta", ["mokta", "--format", "json", "write", ""], "ports"),
    ("mokta", ["mokta", "read", "/dev/ttyS0", ""], []),
    ("mokta", ["mokta", "read", "--baud", "4800", "/dev/ttyS0", ""], []),
    ("mokta", ["mokta", "poll", "--config", "{dir}/plant.toml", ""], []),
    ("mokta", ["mokta", "gateway", "{dir}/pl"], "plant"),
    ("mokta", ["mokta", "poll", "--config", "{dir}/pl"], "plant"),
    ("mokta-sim", ["mokta-sim", "--device", ""], "ports"),
    ("mokta-sim", ["mokta-sim", "--plant", "{dir}/pl"], "plant"),
    ("mokta-sim", ["mokta-sim", "--faults", "bcc,n"], ["bcc,nak"]),
    ("mokta-sim", ["mokta-sim", "--parity", "=", "o"], ["odd"]),
]


def complete(script, program, words):
    """What the completion script offers for the words, the last one being
    completed, as bash calls the function `complete -p` names."""
    shell = ('source "$1"; program=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
             'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; '
             'function=$(complete -p "$program" | sed -n "s/.* -F \\([^ ]*\\) .*/\\1/p"); '
             '[ -n "$function" ] || exit 3; "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" '
             '"${COMP_WORDS[COMP_CWORD - 1]}"; printf "%s\\n" "${COMPREPLY[@]}"')
    result = run(["bash", "--norc", "--noprofile", "-c", shell, "complete", script, program, *words])
    if result.returncode != 0:
        return None
    return [line for line in result.stdout.splitlines() if line]


def check_completion(checks, unpacked, names, scratch, what):
    """Each script parses; the options it offers are every one the program's
    help lists, of each command for mokta; ports, files and values as
    COMPLETION_CASES say, with a plant file as the fixture."""
    scripts = {}
    for program, name in COMPLETIONS.items():
        if not checks.expect(name in names, f"{what}: bash completion {name}"):
            continue
        script = os.path.join(unpacked, name)
        parsed = run(["bash", "-n", script])
        if checks.expect(parsed.returncode == 0 and not parsed.stderr, f"{what}: bash -n {name}", parsed.stderr):
            scripts[program] = script

    bin_folder = os.path.join(unpacked, "usr", "bin")
    for program, script in scripts.items():
        executable = os.path.join(bin_folder, program)
        text = help_of(executable)
        commands = [None] + help_commands(text)
        for command in commands:
            listed = help_options(help_of(executable, *([command] if command else [])))
            words = [program] + ([command] if command else []) + ["-"]
            offered = complete(script, program, words) or []
            missing = sorted(listed - set(offered))
            checks.expect(listed and not missing, f"{what}: completion of {' '.join(words)} offers every option "
                          "of the help", "missing " + ", ".join(missing) if missing else "no options in the help")
            if command:
                # The tool's own options are taken after the command too.
                checks.expect(help_options(text) <= set(offered),
                              f"{what}: completion of {' '.join(words)} offers the tool's own options")
            # The values of an option, where the help names them all.
            for option, values in help_values(help_of(executable, *([command] if command else []))).items():
                words = [program] + ([command] if command else []) + [option, ""]
                offered = complete(script, program, words) or []
                checks.expect(sorted(offered) == sorted(values),
                              f"{what}: completion of {' '.join(words[:-1])} offers {', '.join(values)}",
                              ", ".join(offered))

    fixture = os.path.join(scratch, "completion")
    os.makedirs(fixture, exist_ok=True)
    open(os.path.join(fixture, "plant.toml"), "w", encoding="utf-8").close()
    open(os.path.join(fixture, "plan.txt"), "w", encoding="utf-8").close()
    for program, template, want in COMPLETION_CASES:
        if program not in scripts:
            continue
        words = [word.replace("{dir}", fixture) for word in template]
        offered = complete(scripts[program], program, words)
        label = f"{what}: completion of {' '.join(template[:-1])} {template[-1]!r}".replace("{dir}", "FIXTURE")
        if offered is None:
            checks.expect(False, label, "the completion function failed")
        elif want == "ports":
            checks.expect(offered and all(name.startswith("/dev/tty") for name in offered), label + " offers ports",
                          ", ".join(offered[:8]))
        elif want == "plant":
            checks.expect(offered == [os.path.join(fixture, "plant.toml")], label + " offers plant.toml alone",
                          ", ".join(offered))
        elif isinstance(want, set):
            checks.expect(want <= set(offered), label + " offers " + ", ".join(sorted(want)), ", ".join(offered))
        else:
            checks.expect(sorted(offered) == want, label + " offers " + (", ".join(want) or "nothing"),
                          ", ".join(offered))


def check_lintian(checks, path, what):
    """lintian finds neither an error nor a warning (overrides, each with its
    reason, in usr/share/lintian/overrides/lorvant)."""
    lintian = shutil.which("lintian")
    if not checks.expect(lintian is not None, f"{what}: lintian installed", "scripts/setup.sh installs it"):
        return
    result = run([lintian, "--fail-on", "error,warning", "--tag-display-limit", "0", path], timeout=WINE_LIMIT)
    said = (result.stdout + result.stderr).strip()
    checks.expect(result.returncode == 0, f"{what}: lintian --fail-on error,warning",
                  f"exit {result.returncode}:\n{said}")


def check_gateway_unit(checks, unpacked, scratch, what):
    """The unit starts the package's mokta gateway on /etc/lorvant/INSTANCE.toml,
    and systemd-analyze finds nothing to say about it. The unit is verified
    as a copy whose program path points into the unpacked tree, so that the
    check that the program exists is made against the package."""
    with open(os.path.join(unpacked, GATEWAY_UNIT), encoding="utf-8") as unit:
        text = unit.read()
    starts = re.findall(r"^ExecStart=(.*)$", text, re.MULTILINE)
    checks.expect(starts == ["/usr/bin/mokta gateway /etc/lorvant/%i.toml"],
                  f"{what}: the unit runs /usr/bin/mokta gateway /etc/lorvant/%i.toml", str(starts))
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print(f"skip  {what}: systemd-analyze verify (no systemd-analyze here)")
        return
    folder = os.path.join(scratch, "unit")
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, os.path.basename(GATEWAY_UNIT))
    with open(copy, "w", encoding="utf-8") as unit:
        unit.write(text.replace("/usr/bin/mokta", os.path.join(unpacked, "usr", "bin", "mokta")))
    verified = run([analyze, "verify", "--man=no", copy])
    said = (verified.stdout + verified.stderr).strip()
    # verify exits 0 after an unknown key or a value it cannot parse: it
    # only warns, so anything it says is a fault.
    checks.expect(verified.returncode == 0 and not said, f"{what}: systemd-analyze verify of the gateway unit",
                  said or f"exit {verified.returncode}")


def check_linux_tree(checks, prefix, scratch, what, version):
    check_installed_tree(checks, prefix, scratch, what)
    folder = os.path.join(scratch, "consumer")
    if build_consumer(checks, prefix, folder, f"{what}: host project with find_package(lorvant {version})", version):
        run_consumer(checks, folder, what)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packages", default=os.path.join(ROOT, "build", "packages"))
    parser.add_argument("--builds", default=os.path.join(ROOT, "build"),
                        help="the folder of the preset builds (default, mingw-i686, mingw-x86_64)")
    parser.add_argument("--deb-only", action="store_true",
                        help="check the DEB and the installed tree alone, not the Windows ZIPs")
    arguments = parser.parse_args()

    version = project_version()
    checks = Checks()
    with tempfile.TemporaryDirectory(prefix="lorvant-packages-") as scratch:
        for suffix in () if arguments.deb_only else WINDOWS_PACKAGES:
            path = os.path.join(arguments.packages, f"lorvant-{version}-{suffix}.zip")
            if checks.expect(os.path.exists(path), f"{os.path.basename(path)} made"):
                check_windows(checks, path, suffix, arguments.builds, os.path.join(scratch, "zip"), version)

        deb = os.path.join(arguments.packages, f"lorvant_{version}_amd64.deb")
        if checks.expect(os.path.exists(deb), f"{os.path.basename(deb)} made"):
            scratch_deb = os.path.join(scratch, "deb-tree")
            os.makedirs(scratch_deb)
            prefix = check_deb(checks, deb, scratch_deb, version)
            if prefix:
                check_linux_tree(checks, prefix, scratch_deb, "DEB unpacked", version)

        # The same tree as `cmake --install` makes it from the release build.
        scratch_install = os.path.join(scratch, "install-tree")
        prefix = os.path.join(scratch_install, "prefix")
        installed = run(["cmake", "--install", os.path.join(arguments.builds, "default"), "--prefix", prefix])
        if checks.expect(installed.returncode == 0, "cmake --install build/default", installed.stderr):
            check_linux_tree(checks, prefix, scratch_install, "installed tree", version)
            # The version file: the same major and minor version only.
            major, minor = (int(part) for part in version.split(".")[:2])
            refused = [f"{major}.{minor + 1}", f"{major + 1}.{minor}"] + ([f"{major}.{minor - 1}"] if minor else [])
            for want in refused:
                build_consumer(checks, prefix, os.path.join(scratch_install, "consumer-" + want),
                               f"installed tree: find_package(lorvant {want}) refused", want, expect_failure=True)

    if checks.failed:
        print(f"\n{len(checks.failed)} package check(s) failed")
        return 1
    print("\nevery package check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
