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
        of the program appears there that the program lacks

Exit 0 when everything holds, 1 with the problems listed.
"""

import re
import subprocess
import sys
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


def main(argv):
    if len(argv) >= 1 and argv[0] == "links":
        problems = check_links()
    elif len(argv) == 3 and argv[0] == "help":
        problems = check_help(argv[1], argv[2])
    else:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
