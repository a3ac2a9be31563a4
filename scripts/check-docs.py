#!/usr/bin/env python3
"""Checks that the documents say what the programs and the files do.

    scripts/check-docs.py links
        every relative link of README.md, docs/, bench/README.md and
        CHANGELOG.md names a file that is there, and a heading of it when it
        names one (#anchor, as GitHub makes them)

    scripts/check-docs.py help MOKTA MOKTA_SIM
        every command and option of `mokta --help`, of each `mokta COMMAND
        --help` and of `mokta-sim --help` appears in their reference
        (docs/mokta.md with docs/gateway.md, docs/simulator.md), and no option
        of the program appears there that the program lacks; the exit codes
        of the help's table (made from hosttool/core/exit_codes.h) are those
        of docs/mokta.md's table and of the end-to-end tests'
        tests/e2e/exit_codes.py, in the same order

    scripts/check-docs.py sessions MOKTA MOKTA_SIM
        the short sessions of docs/mokta.md, run again against the
        simulator's built-in plant: each table's columns are the program's
        and its rows stand under them, each JSON row has the program's keys
        in its order with values of the same types, each CSV header is the
        program's, `decode` and `check` print what is shown, and every
        `echo "exit $?"` shows the exit code the program gives (times,
        figures and the plant's moving values are not compared)

Exit 0 when everything holds, 1 with the problems listed.
"""

import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", ROOT / "CHANGELOG.md", ROOT / "bench/README.md", *sorted((ROOT / "docs").glob("*.md"))]

# An option as a program's help and the documents write it: -c or --long-name.
OPTION = re.compile(r"(?<![\w/.-])(--?[A-Za-z][A-Za-z0-9-]*)")


def slug(heading):
    """The anchor GitHub makes of a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def headings(path):
    found, fence = set(), False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            fence = not fence
        elif not fence and re.match(r"#+ ", line):
            found.add(slug(line.lstrip("#")))
    return found


def check_links():
    problems = []
    for document in DOCUMENTS:
        text = document.read_text(encoding="utf-8")
        for match in re.finditer(r"\]\(([^)\s]+)\)", text):
            target = match.group(1)
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            file = (document.parent / path).resolve() if path else document
            where = f"{document.relative_to(ROOT)}: link {target}"
            if not file.exists():
                problems.append(f"{where}: no such file")
            elif anchor and file.suffix == ".md" and anchor not in headings(file):
                problems.append(f"{where}: no such heading in {file.relative_to(ROOT)}")
    return problems


def run_help(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=30, check=False)
    if done.returncode != 0:
        raise SystemExit(f"check-docs: {' '.join(command)} exited {done.returncode}: {done.stderr}")
    return done.stdout


def help_options(text):
    """The options a CLI11 help declares: the lines that start with one."""
    options = set()
    for line in text.splitlines():
        stripped = line.strip()
        if line.startswith("  ") and stripped.startswith("-"):
            declared = stripped.split(" ", 1)[0]
            options.update(name for name in declared.split(",") if name.startswith("-"))
    return options


def help_commands(text):
    """The subcommands a CLI11 help lists under "Subcommands:"."""
    commands, inside = [], False
    for line in text.splitlines():
        if line.startswith("Subcommands:"):
            inside = True
        elif inside and re.match(r"  [a-z]", line):
            commands.append(line.split()[0])
        elif inside and line and not line.startswith(" "):
            inside = False
    return commands


def documented_options(text, program, commands=()):
    """Options the text gives to PROGRAM: in code spans and code blocks,
    those of a command line of that program (`mokta ...`, or one of its
    COMMANDS as the synopsis writes them), or standing alone (`--count N`).
    Options of other programs named there (mokta-sim, the scripts) are not
    counted."""
    found = set()
    pieces = re.findall(r"```.*?```", text, flags=re.S) + re.findall(r"`[^`\n]+`", text)
    for piece in pieces:
        for line in piece.strip("`").splitlines():
            # Each command of the line: cut at pipes, ;, && and comments.
            for command in re.split(r"\s(?:\||;|&&|&|#)\s|\s#|^\$ ", line):
                # The program is the first word after a prompt and the
                # environment's assignments; a piece that starts with an
                # option is the program's own (`--count N`).
                words = [w for w in command.split() if not (w.endswith(">") or re.match(r"[A-Z_]+=", w))]
                if words and not words[0].startswith("-"):
                    owner = Path(words[0].replace("\\", "/")).name.removesuffix(".exe")
                    if owner != program and owner not in commands:
                        continue
                found.update(OPTION.findall(command))
    return found


def help_exit_codes(text):
    """The codes of the help's exit-code table, in its order."""
    table = text.partition("\nexit codes")[2].partition("\n\n")[0]
    return [int(match) for match in re.findall(r"^  (\d+) ", table, re.MULTILINE)]


def documented_exit_codes(text):
    """The codes of docs/mokta.md's exit-code table, in its order."""
    table = text.partition("\nExit codes")[2].partition("\n\n")[2].partition("\n\n")[0]
    return [int(match) for match in re.findall(r"^\| (\d+) \|", table, re.MULTILINE)]


def tested_exit_codes():
    """The codes tests/e2e/exit_codes.py names, in its order."""
    names = {}
    exec((ROOT / "tests/e2e/exit_codes.py").read_text(encoding="utf-8"), names)  # noqa: S102  our own file
    return [value for name, value in names.items() if name.startswith("EXIT_")]


def check_exit_codes(top, reference):
    problems = []
    codes = help_exit_codes(top)
    if not codes:
        return ["mokta --help has no exit-code table"]
    for where, listed in (
        ("docs/mokta.md's table", documented_exit_codes(reference)),
        ("tests/e2e/exit_codes.py", tested_exit_codes()),
    ):
        if listed != codes:
            problems.append(f"{where} lists the exit codes {listed}, mokta --help {codes}")
    return problems


def check_help(mokta, sim):
    problems = []
    top = run_help(mokta, "--help")
    commands = help_commands(top)
    if not commands:
        problems.append("mokta --help lists no commands")
    reference = (ROOT / "docs/mokta.md").read_text(encoding="utf-8")
    gateway = (ROOT / "docs/gateway.md").read_text(encoding="utf-8")
    simulator = (ROOT / "docs/simulator.md").read_text(encoding="utf-8")

    def mentioned(option, text):
        return re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text) is not None

    problems += check_exit_codes(top, reference)

    taken = help_options(top)
    for option in sorted(taken):
        if not mentioned(option, reference):
            problems.append(f"docs/mokta.md: mokta {option} is not there")
    for command in commands:
        if not re.search(r"(?<![\w-])" + re.escape(command) + r"(?![\w-])", reference):
            problems.append(f"docs/mokta.md: the command {command} is not there")
        own = help_options(run_help(mokta, command, "--help"))
        taken |= own
        text = reference + (gateway if command == "gateway" else "")
        for option in sorted(own):
            if not mentioned(option, text):
                problems.append(f"docs/mokta.md: mokta {command} {option} is not there")
    for option in sorted(documented_options(reference + gateway, "mokta", commands) - taken):
        problems.append(f"docs/mokta.md or docs/gateway.md: {option} is given to mokta, which has no such option")

    sim_taken = help_options(run_help(sim, "--help"))
    for option in sorted(sim_taken):
        if not mentioned(option, simulator):
            problems.append(f"docs/simulator.md: mokta-sim {option} is not there")
    for option in sorted(documented_options(simulator, "mokta-sim") - sim_taken):
        problems.append(f"docs/simulator.md: {option} is given to mokta-sim, which has no such option")
    return problems


# A table's header as the tool prints it: lower-case names, two spaces apart.
TABLE_HEADER = re.compile(r"^[a-z_]+(?: {2,}[a-z_]+)+$")
# The documents' simulator port, replaced by the one the check starts.
DOC_PORT = "/tmp/ttySIM"


def sessions(text):
    """The `$ mokta ...` sessions of the "Short sessions" code block: (the
    command, the lines shown after it)."""
    section = text.partition("\n## Short sessions\n")[2].partition("\n## ")[0]
    block = section.partition("```text\n")[2].partition("\n```")[0]
    found = []
    for line in block.splitlines():
        if line.startswith("$ "):
            found.append((line[2:], []))
        elif found:
            found[-1][1].append(line)
    return found


def runnable(command):
    """A session the check can repeat: it ends by itself, names no file of
    the reader's, and shows no more than the program prints."""
    words = command.split()
    if "#" in command or ">" in command or "--trace" in words or words[1:2] == ["info"]:
        return False
    return not ("poll" in words and "-c" not in words and "--rounds" not in words)


def columns(line):
    """A table line's cells and the column each starts at."""
    return [(match.start(), match.group()) for match in re.finditer(r"\S+(?: \S+)*", line)]


def json_shape(row):
    kinds = {bool: "bool", int: "number", float: "number", str: "string", list: "array", type(None): "null"}
    return [(key, kinds.get(type(value), "object")) for key, value in row.items()]


def json_rows(lines):
    rows = []
    for line in lines:
        stripped = line.strip().rstrip(",")
        if stripped.startswith("{"):
            try:
                rows.append(json.loads(stripped))
            except ValueError:
                rows.append(None)
    return rows


def compare_session(command, shown, done):
    """What differs between the session shown and the program's output."""
    problems = []
    exit_line = re.compile(r"exit \d+")
    # `; echo "exit $?"` prints the code on standard output, where it is shown.
    output = (done.stdout + done.stderr) if "2>&1" in command else done.stdout
    printed = [line for line in output.splitlines() if not exit_line.fullmatch(line)]
    exits = ([line for line in shown if exit_line.fullmatch(line)], exit_line.findall(output))
    if exits[0] != exits[1]:
        problems.append(f"shows {exits[0]}, the program gives {exits[1]}")
    shown_out = [line for line in shown if not exit_line.fullmatch(line)]
    while shown_out and not shown_out[-1].strip():
        shown_out.pop()
    words = command.split()
    if words[1:2] in (["decode"], ["check"]):
        expected = [line for line in shown_out if not line.startswith("mokta:")]
        if [line.rstrip() for line in expected] != [line.rstrip() for line in printed]:
            problems.append("shows another output than the program prints:\n" + "\n".join(printed))
        return problems
    if "json" in words:
        for index, (doc_row, row) in enumerate(zip(json_rows(shown_out), json_rows(printed))):
            if doc_row is None or json_shape(doc_row) != json_shape(row):
                problems.append(f"JSON row {index + 1}: shown {doc_row}, printed {row}")
        return problems
    if "csv" in words:
        doc_header = next((line for line in shown_out if "," in line), None)
        header = next((line for line in printed if "," in line), None)
        if doc_header != header:
            problems.append(f"CSV header: shown {doc_header!r}, printed {header!r}")
        return problems
    doc_header = next((index for index, line in enumerate(shown_out) if TABLE_HEADER.match(line)), None)
    header = next((line for line in printed if TABLE_HEADER.match(line)), None)
    if doc_header is None and header is None:
        return problems
    if doc_header is None or header is None or shown_out[doc_header].split() != header.split():
        shown_header = None if doc_header is None else shown_out[doc_header]
        problems.append(f"table columns: shown {shown_header!r}, printed {header!r}")
        return problems
    # Each cell starts where its column does and ends two spaces before the
    # next column (the last column, a message, may hold single spaces).
    starts = [start for start, _ in columns(shown_out[doc_header])]
    for line in shown_out[doc_header + 1 :]:
        if not line.strip() or line == "..." or line.startswith(("---", "mokta")):
            break
        misplaced = []
        for start, cell in columns(line):
            if start not in starts:
                misplaced.append(cell)
            elif starts.index(start) + 1 < len(starts) and start + len(cell) > starts[starts.index(start) + 1] - 2:
                misplaced.append(cell)
        if misplaced:
            problems.append(f"row {line!r}: {', '.join(misplaced)} not under its column")
    return problems


def check_sessions(mokta, sim):
    problems = []
    text = (ROOT / "docs/mokta.md").read_text(encoding="utf-8")
    found = sessions(text)
    if not found:
        return ["docs/mokta.md: no short sessions found"]
    with tempfile.TemporaryDirectory(prefix="check-docs-") as folder:
        link = os.path.join(folder, "ttySIM")
        simulator = subprocess.Popen([sim, "--link", link], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while not os.path.islink(link) and time.monotonic() < deadline and simulator.poll() is None:
                time.sleep(0.02)
            if not os.path.islink(link):
                return ["mokta-sim did not start"]
            program = re.compile(r"(?<![\w/.-])mokta(?![\w-])")
            for command, shown in found:
                if not runnable(command):
                    continue
                line = program.sub(shlex.quote(mokta), command.replace(DOC_PORT, link))
                done = subprocess.run(
                    ["bash", "-c", line], capture_output=True, text=True, timeout=60, check=False, cwd=folder
                )
                problems += [
                    f"docs/mokta.md: $ {command}: {problem}" for problem in compare_session(command, shown, done)
                ]
        finally:
            simulator.send_signal(signal.SIGINT)
            try:
                simulator.wait(timeout=30)
            except subprocess.TimeoutExpired:
                simulator.kill()
    return problems


def main(argv):
    if len(argv) >= 1 and argv[0] == "links":
        problems = check_links()
    elif len(argv) == 3 and argv[0] == "help":
        problems = check_help(argv[1], argv[2])
    elif len(argv) == 3 and argv[0] == "sessions":
        problems = check_sessions(argv[1], argv[2])
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
