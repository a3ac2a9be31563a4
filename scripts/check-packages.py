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
import io
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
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
RUNTIME_HEADER = "include/kyrpro/kyrpro.h"
CMAKE_PACKAGE_FILES = ["lorvantConfig.cmake", "lorvantConfigVersion.cmake", "lorvantTargets.cmake"]
CMAKE_PACKAGE = ["lib/cmake/lorvant/" + name for name in CMAKE_PACKAGE_FILES]

WINDOWS_FILES = {
    "LORVANT.dll",
    "README.txt",
    "tools/KYRPRO.DLL",
    "examples/host.c",
    HEADER,
    MESSAGES_HEADER,
    RUNTIME_HEADER,
    *CMAKE_PACKAGE,
}
# The integrator's guide, which the ZIP's README.txt is made from.
WINDOWS_GUIDE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "windows-integration.md")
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
COMPLETIONS = {
    "mokta": "usr/share/bash-completion/completions/mokta",
    "mokta-sim": "usr/share/bash-completion/completions/mokta-sim",
}
# Linux trees: the multiarch library folder (the DEB is for amd64), and in
# it the package's private folder of the driver and the runtime stand-in,
# which nothing registers with the system's loader.
LINUX_LIBDIR = "lib/x86_64-linux-gnu"
PRIVATE_DIR = LINUX_LIBDIR + "/lorvant"
LINUX_DRIVER = PRIVATE_DIR + "/LORVANT.so"
LINUX_RUNTIME = PRIVATE_DIR + "/libKYRPRO.so"
EXAMPLES = "share/doc/lorvant/examples"
EXAMPLE_FILES = ["CMakeLists.txt", "host.c", "host.py", "record_layout.c", "gateway.toml"]
PKG_CONFIG = {
    "lorvant": LINUX_LIBDIR + "/pkgconfig/lorvant.pc",
    "lorvant-kyrpro": LINUX_LIBDIR + "/pkgconfig/lorvant-kyrpro.pc",
}
DEB_FILES = {
    "usr/bin/mokta",
    "usr/bin/mokta-sim",
    "usr/" + LINUX_DRIVER,
    "usr/" + LINUX_RUNTIME,
    "usr/share/doc/lorvant/README.md",
    "usr/share/doc/lorvant/copyright",
    "usr/share/doc/lorvant/changelog.gz",
    *(f"usr/{EXAMPLES}/{name}" for name in EXAMPLE_FILES),
    *MAN_PAGES.values(),
    *COMPLETIONS.values(),
    "usr/lib/systemd/system/mokta-gateway@.service",
    "usr/" + HEADER,
    "usr/" + MESSAGES_HEADER,
    "usr/" + RUNTIME_HEADER,
    *(f"usr/{LINUX_LIBDIR}/cmake/lorvant/{name}" for name in CMAKE_PACKAGE_FILES),
    # The stand-in's imported location, for the release build the DEB is of.
    f"usr/{LINUX_LIBDIR}/cmake/lorvant/lorvantTargets-release.cmake",
    *("usr/" + path for path in PKG_CONFIG.values()),
}
# The control archive: no maintainer script, trigger or conffile, so that
# nothing runs at install and `apt-get remove` leaves nothing in state rc.
DEB_CONTROL = {"control", "md5sums"}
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
        detail = "; ".join(
            part
            for part in (
                "missing " + ", ".join(missing) if missing else "",
                "unexpected " + ", ".join(unexpected) if unexpected else "",
            )
            if part
        )
        return self.expect(not missing and not unexpected, what, detail)


def run(command, timeout=RUN_LIMIT, **options):
    options.setdefault("text", True)
    return subprocess.run(command, capture_output=True, timeout=timeout, check=False, **options)


def without_library_path():
    """The environment without LD_LIBRARY_PATH: an installed tree's programs
    must find their libraries through their own run paths."""
    return {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}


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
    if data[offset : offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def build_consumer(checks, prefix, folder, what, want, toolchain=None, expect_failure=False):
    """Configures and builds packaging/consumer against the package under prefix."""
    command = [
        "cmake",
        "-S",
        CONSUMER,
        "-B",
        folder,
        "-G",
        "Ninja",
        "-DCMAKE_BUILD_TYPE=Release",
        "-DCMAKE_PREFIX_PATH=" + prefix,
        "-DLORVANT_WANT=" + want,
    ]
    if toolchain:
        command.append("--toolchain=" + os.path.join(ROOT, "cmake", toolchain + ".cmake"))
    configured = run(command)
    if expect_failure:
        return checks.expect(
            configured.returncode != 0 and "lorvant" in configured.stdout + configured.stderr,
            what,
            "configured although version " + want + " was asked for",
        )
    if not checks.expect(configured.returncode == 0, what + ": configure", configured.stdout + configured.stderr):
        return False
    built = run(["cmake", "--build", folder])
    return checks.expect(built.returncode == 0, what + ": build", built.stdout + built.stderr)


def run_consumer(checks, folder, what):
    for program, language in (("consumer_c", "c: "), ("consumer_cxx", "c++: ")):
        result = run([os.path.join(folder, program)])
        checks.expect(
            result.returncode == 0
            and result.stdout.startswith(language)
            and "ChannelContext 208 bytes" in result.stdout,
            f"{what}: {program} runs",
            result.stdout + result.stderr,
        )
    environment = without_library_path()
    result = run([os.path.join(folder, "consumer_kyrpro")], env=environment)
    checks.expect(
        result.returncode == 0
        and result.stdout == "kyrpro: [64] seen by a sink 1\n"
        and result.stderr == "[32] shown by the default sink\n",
        f"{what}: consumer_kyrpro logs through lorvant::kyrpro at level 32 by default",
        f"exit {result.returncode}: {result.stdout!r} {result.stderr!r}",
    )


class Simulator:
    """mokta-sim of an installed tree on a pseudo-terminal of its own."""

    def __init__(self, program, link, *options):
        self.link = link
        self.process = subprocess.Popen(
            [program, "--link", link, *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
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
    for program in ("bin/mokta", "bin/mokta-sim", LINUX_DRIVER, LINUX_RUNTIME):
        if not checks.expect(os.path.exists(os.path.join(prefix, program)), f"{what}: {program} installed"):
            return
    environment = without_library_path()
    try:
        simulator = Simulator(os.path.join(prefix, "bin", "mokta-sim"), os.path.join(scratch, "ttySIM"))
    except RuntimeError as error:
        checks.expect(False, f"{what}: mokta-sim starts", str(error))
        return
    try:
        result = run(
            [os.path.join(prefix, "bin", "mokta"), "--format", "json", "read", simulator.link, "01000"], env=environment
        )
    finally:
        simulator.stop()
    detail = f"exit {result.returncode}: {result.stdout}{result.stderr}"
    if not checks.expect(result.returncode == 0, f"{what}: mokta read {simulator.port} 01000 exits 0", detail):
        return
    rows = json.loads(result.stdout)
    value = rows[0].get("value") if len(rows) == 1 else None
    checks.expect(
        isinstance(value, int) and 0 <= value <= 65535 and rows[0].get("result") == 0,
        f"{what}: gate 01000 read as {value}",
        result.stdout,
    )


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
                checks.expect(
                    found == machine,
                    f"{what}: {name} built for {suffix}",
                    f"machine {found:#06x}" if found is not None else "not a PE image",
                )
        if "README.txt" in names:
            readme = archive.read("README.txt")
            checks.expect(
                readme.count(b"\n") == readme.count(b"\r\n") and version.encode() in readme,
                f"{what}: README.txt has CRLF line ends and the version",
            )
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
            checks.expect(
                set(symbols) <= exported,
                f"{what}: {name} exports {', '.join(symbols)}",
                "exports " + ", ".join(sorted(exported)),
            )

    if build_consumer(
        checks,
        unpacked,
        os.path.join(scratch, suffix + "-consumer"),
        f"{what}: host project with find_package(lorvant {version})",
        version,
        toolchain,
    ):
        built = os.path.join(scratch, suffix + "-consumer", "consumer_c.exe")
        checks.expect(os.path.exists(built), f"{what}: consumer_c.exe built")

    if WINDOWS_TOOL not in names:
        return
    if not os.path.exists(WINERUN):
        print(f"skip  {what}: mokta.exe under wine (no {os.path.relpath(WINERUN, ROOT)})")
        return
    # As tools/README.txt tells a user: the tool finds the driver one folder up.
    # Each under its own wine: the 32-bit one under wine32, in an emulator here.
    result = run(
        [sys.executable, WINERUN, "--arch", suffix, os.path.join(unpacked, "tools", "mokta.exe"), "info"],
        timeout=WINE_LIMIT,
    )
    if result.returncode == WINE_SKIP_CODE:
        print(f"skip  {what}: mokta.exe under wine ({result.stdout.strip() or 'skipping requested'})")
        return
    checks.expect(
        result.returncode == 0 and "driverName" in result.stdout,
        f"{what}: tools/mokta.exe info finds ..\\LORVANT.dll and runs under wine",
        f"exit {result.returncode}: {result.stdout}{result.stderr}",
    )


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
    control = run(["dpkg-deb", "--ctrl-tarfile", path], text=False)
    if checks.expect(control.returncode == 0, f"{what}: dpkg-deb --ctrl-tarfile", control.stderr):
        with tarfile.open(fileobj=io.BytesIO(control.stdout)) as archive:
            members = {os.path.normpath(member.name) for member in archive.getmembers() if member.isfile()}
        checks.same_files(members, DEB_CONTROL, f"{what}: control files (no maintainer scripts, triggers, conffiles)")

    fields = {}
    for field in ("Package", "Version", "Architecture", "Maintainer", "Description", "Depends"):
        fields[field] = run(["dpkg-deb", "-f", path, field]).stdout.strip()
    checks.expect(
        fields["Package"] == "lorvant" and fields["Version"] == version and fields["Architecture"] == "amd64",
        f"{what}: package lorvant {version} for amd64",
        str(fields),
    )
    checks.expect(
        re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields["Maintainer"]) is not None,
        f"{what}: maintainer {fields['Maintainer']!r}",
    )
    checks.expect(len(fields["Description"].splitlines()) > 1, f"{what}: a summary and a long description")
    depends = deb_dependencies(fields["Depends"])
    checks.expect(
        DEB_DEPENDS <= depends and not any("kyrpro" in name.lower() for name in depends),
        f"{what}: depends on {fields['Depends']}",
        f"expected at least {sorted(DEB_DEPENDS)} and nothing of its own",
    )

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
    return {
        name
        for match in re.finditer(r"^  (-\S+)", listing, re.MULTILINE)
        for name in match.group(1).split(",")
        if name.startswith("-")
    }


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
        checks.expect(
            rendered.returncode == 0 and not said,
            f"{what}: {name} renders without warnings",
            said or f"exit {rendered.returncode}",
        )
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
        checks.expect(
            f'.SS "mokta {command}"' in pages["mokta"] and " ".join(description.split()) in text,
            f"{what}: mokta(1) has the {command} command's section and help",
        )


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
    shell = (
        'source "$1"; program=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
        'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; '
        'function=$(complete -p "$program" | sed -n "s/.* -F \\([^ ]*\\) .*/\\1/p"); '
        '[ -n "$function" ] || exit 3; "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" '
        '"${COMP_WORDS[COMP_CWORD - 1]}"; printf "%s\\n" "${COMPREPLY[@]}"'
    )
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
            checks.expect(
                listed and not missing,
                f"{what}: completion of {' '.join(words)} offers every option " "of the help",
                "missing " + ", ".join(missing) if missing else "no options in the help",
            )
            if command:
                # The tool's own options are taken after the command too.
                checks.expect(
                    help_options(text) <= set(offered),
                    f"{what}: completion of {' '.join(words)} offers the tool's own options",
                )
            # The values of an option, where the help names them all.
            for option, values in help_values(help_of(executable, *([command] if command else []))).items():
                words = [program] + ([command] if command else []) + [option, ""]
                offered = complete(script, program, words) or []
                checks.expect(
                    sorted(offered) == sorted(values),
                    f"{what}: completion of {' '.join(words[:-1])} offers {', '.join(values)}",
                    ", ".join(offered),
                )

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
            checks.expect(
                offered and all(name.startswith("/dev/tty") for name in offered),
                label + " offers ports",
                ", ".join(offered[:8]),
            )
        elif want == "plant":
            checks.expect(
                offered == [os.path.join(fixture, "plant.toml")], label + " offers plant.toml alone", ", ".join(offered)
            )
        elif isinstance(want, set):
            checks.expect(want <= set(offered), label + " offers " + ", ".join(sorted(want)), ", ".join(offered))
        else:
            checks.expect(
                sorted(offered) == want, label + " offers " + (", ".join(want) or "nothing"), ", ".join(offered)
            )


def check_lintian(checks, path, what):
    """lintian finds neither an error nor a warning (overrides, each with its
    reason, in usr/share/lintian/overrides/lorvant)."""
    lintian = shutil.which("lintian")
    if not checks.expect(lintian is not None, f"{what}: lintian installed", "scripts/setup.sh installs it"):
        return
    result = run([lintian, "--fail-on", "error,warning", "--tag-display-limit", "0", path], timeout=WINE_LIMIT)
    said = (result.stdout + result.stderr).strip()
    checks.expect(
        result.returncode == 0, f"{what}: lintian --fail-on error,warning", f"exit {result.returncode}:\n{said}"
    )


def check_gateway_unit(checks, unpacked, scratch, what):
    """The unit starts the package's mokta gateway on /etc/lorvant/INSTANCE.toml,
    and systemd-analyze finds nothing to say about it. The unit is verified
    as a copy whose program path points into the unpacked tree, so that the
    check that the program exists is made against the package."""
    with open(os.path.join(unpacked, GATEWAY_UNIT), encoding="utf-8") as unit:
        text = unit.read()
    starts = re.findall(r"^ExecStart=(.*)$", text, re.MULTILINE)
    checks.expect(
        starts == ["/usr/bin/mokta gateway /etc/lorvant/%i.toml"],
        f"{what}: the unit runs /usr/bin/mokta gateway /etc/lorvant/%i.toml",
        str(starts),
    )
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
    checks.expect(
        verified.returncode == 0 and not said,
        f"{what}: systemd-analyze verify of the gateway unit",
        said or f"exit {verified.returncode}",
    )


def check_python_host(checks, examples, driver, build, sim_program, what):
    """examples/host.py, the ctypes host, against what C makes of records.h
    and against host.c: its records have the layout that record_layout (built
    in build from the examples' CMake file) prints, and on a simulator of its
    own each host prints the same lines, as host.c has them, and exits 0. On a
    bad command line, a driver that does not load and a port that does not
    open, host.py says what host.c says and exits as host.c does."""
    host_py = os.path.join(examples, "host.py")
    c_programs = {name: os.path.join(build, name) for name in ("record_layout", "host")}
    built = {
        name: checks.expect(os.path.exists(path), f"{what}: {name} built from the examples' CMake file", path)
        for name, path in c_programs.items()
    }

    # (a) The records: record_layout's JSON against record_layouts() of
    # host.py imported as a module, which must run nothing on import.
    importer = (
        "import importlib.util, json, sys\n"
        "spec = importlib.util.spec_from_file_location('host', sys.argv[1])\n"
        "host = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(host)\n"
        "print(json.dumps(host.record_layouts()))\n"
    )
    layouts = {}
    for name, command in (
        ("record_layout", [c_programs["record_layout"]] if built["record_layout"] else None),
        ("host.py record_layouts()", [sys.executable, "-c", importer, host_py]),
    ):
        if command is None:
            continue
        result = run(command)
        try:
            layouts[name] = json.loads(result.stdout) if result.returncode == 0 else None
        except ValueError:
            layouts[name] = None
        checks.expect(
            isinstance(layouts[name], dict),
            f"{what}: {name} gives the records' layouts as JSON",
            f"exit {result.returncode}: {result.stdout}{result.stderr}",
        )
    c_layouts = layouts.get("record_layout")
    python_layouts = layouts.get("host.py record_layouts()")
    if isinstance(c_layouts, dict) and isinstance(python_layouts, dict):
        differences = []
        for name in {**c_layouts, **python_layouts}:
            c_record, python_record = c_layouts.get(name) or {}, python_layouts.get(name) or {}
            c_fields, python_fields = c_record.get("fields", {}), python_record.get("fields", {})
            pairs = {"size": (c_record.get("size"), python_record.get("size"))}
            pairs.update(
                {field: (c_fields.get(field), python_fields.get(field)) for field in {**c_fields, **python_fields}}
            )
            differing = [
                f"{item} C {c_value}, host.py {python_value}"
                for item, (c_value, python_value) in pairs.items()
                if c_value != python_value
            ]
            if differing:
                differences.append(f"{name}: " + ", ".join(differing))
        checks.expect(
            not differences,
            f"{what}: host.py's records have the C compiler's layout of records.h",
            "; ".join(differences),
        )
    context_size = next(
        (
            layout["ChannelContext"].get("size")
            for layout in (c_layouts, python_layouts)
            if isinstance(layout, dict) and isinstance(layout.get("ChannelContext"), dict)
        ),
        None,
    )

    # (b) The hosts on the simulator. The built-in plant's measurements drift
    # with time, so both would not read the same values: this plant's stand
    # still. Its values differ from each other and from 0, and one is above
    # 32767, so that a value read into the wrong word or taken with a sign
    # shows. The write changes the plant, so each host has a simulator of its
    # own; the port is COM1, aliased to the simulator's link (a pty path may
    # be longer than the 11 characters of a port name).
    plant = (
        "[[instrument]]\nid = 0x01\n\n[instrument.parameters]\n"
        "0 = 250\n1 = 300\n2 = { value = 455, format = 1 }\n3 = { value = 5, format = 3 }\n"
        "4 = { value = 350, format = 2 }\n5 = { value = 17, format = 2 }\n6 = 40000\n"
        "7 = { value = 4321, format = 4 }\n"
    )
    expected = [
        "01005 = 17",
        "01005. = 2",
        "01000 of 8 = 250 300 455 5 350 17 40000 4321",
        "01001 was 300",
        "01001 = 1234",
    ]
    driver_line = re.compile(r"driver: \S.*, context " + (str(context_size) if context_size else r"\d+") + " bytes")
    hosts = {"host.py": [sys.executable, host_py]}
    if built["host"]:
        hosts["host"] = [c_programs["host"]]
    environment = without_library_path()
    with tempfile.TemporaryDirectory(prefix="lorvant-hosts-") as scratch:
        plant_file = os.path.join(scratch, "plant.toml")
        with open(plant_file, "w", encoding="utf-8") as plant_text:
            plant_text.write(plant)

        outputs = {}
        for name, command in hosts.items():
            link = os.path.join(scratch, "tty-" + name)
            try:
                simulator = Simulator(sim_program, link, "--plant", plant_file)
            except (RuntimeError, OSError) as error:
                checks.expect(False, f"{what}: mokta-sim starts for {name}", str(error))
                continue
            try:
                outputs[name] = run([*command, driver, "COM1"], env={**environment, "LORVANT_COM1": link}, cwd=scratch)
            finally:
                simulator.stop()
        python = outputs.get("host.py")
        if python is not None:
            lines = python.stdout.splitlines()
            checks.expect(
                python.returncode == 0
                and len(lines) == 1 + len(expected)
                and driver_line.fullmatch(lines[0]) is not None
                and lines[1:] == expected,
                f"{what}: host.py DRIVER COM1 reads and writes the simulator's plant and exits 0",
                f"exit {python.returncode}:\n{python.stdout}{python.stderr}",
            )
        c_host = outputs.get("host")
        if python is not None and c_host is not None:
            checks.expect(
                c_host.returncode == 0 and c_host.stdout == python.stdout,
                f"{what}: host DRIVER COM1 prints what host.py prints and exits 0",
                f"host exit {c_host.returncode}:\n{c_host.stdout}{c_host.stderr}\n" f"host.py:\n{python.stdout}",
            )

        # How the hosts end when a step fails: the exit code, standard output
        # and their own lines on standard error (not the driver's log lines).
        failures = [
            ("a command line without a port", [driver], 2),
            ("a port name of 12 characters", [driver, "COM123456789"], 2),
            ("a driver that is not there", [os.path.join(scratch, "LORVANT.so"), "COM1"], 1),
            ("a port that does not open", [driver, "COM1"], 1),
        ]
        missing_port = {**environment, "LORVANT_COM1": os.path.join(scratch, "no-such-tty")}
        for label, arguments, code in failures:
            ended = {
                name: run([*command, *arguments], env=missing_port, cwd=scratch) for name, command in hosts.items()
            }
            said = {
                name: (
                    result.returncode,
                    result.stdout,
                    [line for line in result.stderr.splitlines() if line.startswith(("host: ", "usage: "))],
                )
                for name, result in ended.items()
            }
            python_said = said["host.py"]
            checks.expect(
                python_said[0] == code
                and len(python_said[2]) == 1
                and all(other == python_said for other in said.values()),
                f"{what}: host.py on {label} exits {code} and says what host.c says",
                "; ".join(
                    f"{name}: exit {result.returncode}, {result.stdout!r}, {result.stderr!r}"
                    for name, result in ended.items()
                ),
            )


def check_examples(checks, prefix, scratch, what):
    """The example hosts as a host author meets them in the tree: the
    examples' own CMake file builds host.c and record_layout against the
    tree's package, and both hosts run against the tree's simulator."""
    examples = os.path.join(prefix, EXAMPLES)
    folder = os.path.join(scratch, "examples")
    configured = run(
        [
            "cmake",
            "-S",
            examples,
            "-B",
            folder,
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DCMAKE_PREFIX_PATH=" + prefix,
            "-DCMAKE_C_FLAGS=-Werror",
        ]
    )
    driver = os.path.join(prefix, LINUX_DRIVER)
    if not checks.expect(
        configured.returncode == 0 and driver in configured.stdout,
        f"{what}: the examples' CMake file configures and names the driver {LINUX_DRIVER}",
        configured.stdout + configured.stderr,
    ):
        return
    built = run(["cmake", "--build", folder])
    checks.expect(built.returncode == 0, f"{what}: the examples build", built.stdout + built.stderr)
    check_python_host(checks, examples, driver, folder, os.path.join(prefix, "bin", "mokta-sim"), what)


def check_pkg_config(checks, prefix, what):
    """The pkg-config files name the tree's own header folder, driver and
    stand-in, wherever the tree lies."""
    pkg_config = shutil.which("pkg-config")
    if not checks.expect(pkg_config is not None, f"{what}: pkg-config installed", "scripts/setup.sh installs it"):
        return
    environment = {
        **os.environ,
        "PKG_CONFIG_PATH": os.path.join(prefix, LINUX_LIBDIR, "pkgconfig"),
        "PKG_CONFIG_LIBDIR": "",
    }
    asked = {
        "driver": [pkg_config, "--variable=driver", "lorvant"],
        "cflags": [pkg_config, "--cflags", "lorvant"],
        "libs": [pkg_config, "--libs", "lorvant-kyrpro"],
    }
    said = {name: run(command, env=environment) for name, command in asked.items()}
    for name, result in said.items():
        checks.expect(result.returncode == 0, f"{what}: pkg-config {' '.join(asked[name][1:])}", result.stderr)
    driver = said["driver"].stdout.strip()
    checks.expect(
        os.path.samefile(driver, os.path.join(prefix, LINUX_DRIVER)) if os.path.exists(driver) else False,
        f"{what}: pkg-config's driver is the tree's {LINUX_DRIVER}",
        driver,
    )
    include = said["cflags"].stdout.split()
    checks.expect(
        len(include) == 1
        and include[0].startswith("-I")
        and os.path.exists(os.path.join(include[0][2:], "lorvant", "records.h"))
        and os.path.exists(os.path.join(include[0][2:], "kyrpro", "kyrpro.h")),
        f"{what}: pkg-config's include folder holds the records and the runtime header",
        said["cflags"].stdout,
    )
    folders = [word[2:] for word in said["libs"].stdout.split() if word.startswith("-L")]
    checks.expect(
        len(folders) == 1 and os.path.exists(os.path.join(folders[0], "libKYRPRO.so")),
        f"{what}: lorvant-kyrpro links the tree's stand-in",
        said["libs"].stdout,
    )


def check_linux_tree(checks, prefix, scratch, what, version):
    check_installed_tree(checks, prefix, scratch, what)
    folder = os.path.join(scratch, "consumer")
    if build_consumer(checks, prefix, folder, f"{what}: host project with find_package(lorvant {version})", version):
        run_consumer(checks, folder, what)
    check_examples(checks, prefix, scratch, what)
    check_pkg_config(checks, prefix, what)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packages", default=os.path.join(ROOT, "build", "packages"))
    parser.add_argument(
        "--builds",
        default=os.path.join(ROOT, "build"),
        help="the folder of the preset builds (default, mingw-i686, mingw-x86_64)",
    )
    parser.add_argument(
        "--deb-only", action="store_true", help="check the DEB and the installed tree alone, not the Windows ZIPs"
    )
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
                build_consumer(
                    checks,
                    prefix,
                    os.path.join(scratch_install, "consumer-" + want),
                    f"installed tree: find_package(lorvant {want}) refused",
                    want,
                    expect_failure=True,
                )

    if checks.failed:
        print(f"\n{len(checks.failed)} package check(s) failed")
        return 1
    print("\nevery package check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
