#!/usr/bin/env python3
"""Runs the command blocks of the README's tour and of its frame ring walk as written, so that the
README cannot drift from what the tools do. A section's indented blocks are commands or, right
after a block of commands, the output of its last command; "..." in an output line stands for
any text, and a line "..." alone for any lines. Every command must succeed, except one whose
output is shown (validate of a faulty file exits 1), whose output must match. The commands run
in one bash, from the top of the tree, so that `export` and `cd` carry on as they do for a
reader. What runs until Ctrl-C is bounded, and the ring gets a name of this run's own.
Usage: scripts/readme_commands.py README.md TOOLS_DIR   (TOOLS_DIR: where scenetool is)"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

COMMAND_WORDS = ("export ", "cd ", "scenetool ", "sed ", "mkdir ", "cmp ", "cat ")
RING = f"/readme-{os.getpid()}"
# Each section with what makes it run unattended: (text, replacement) pairs, and the commands
# that tidy up after it.
SECTIONS = [
    ("## A tour with scenetool", [], []),
    ("## The frame ring", [("/cam0", RING), ("--repeat 0", "--repeat 3"),
                            (f"watch --wait {RING}", f"watch --wait --count 3 {RING}")],
     [f"scenetool ring unlink {RING}"]),
]


def blocks_of(text, title):
    """The indented blocks of the section, each a list of lines without the indent; fenced code
    is not among them."""
    start = text.index(title)
    end = text.index("\n## ", start + len(title))
    blocks, current, fenced = [], [], False
    for line in text[start:end].splitlines():
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        if line.startswith("    "):
            current.append(line[4:])
        elif line.strip() == "" and current:
            # A blank line inside an indented run ends a block, as the README separates them.
            blocks.append(current)
            current = []
        elif current:
            blocks.append(current)
            current = []
    if current:
        blocks.append(current)
    return blocks


def pattern_of(lines):
    parts = []
    for line in lines:
        if line == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append(".*".join(re.escape(p) for p in line.split("...")) + r"\n")
    return re.compile("".join(parts), re.S)


def main():
    readme, tools = sys.argv[1], os.path.abspath(sys.argv[2])
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    steps = []  # (command, expected output lines or None)
    for title, replacements, cleanup in SECTIONS:
        for block in blocks_of(text, title):
            if block[0].startswith(COMMAND_WORDS):
                for line in block:
                    for old, new in replacements:
                        line = line.replace(old, new)
                    steps.append([line, None])
            elif steps:
                steps[-1][1] = block
            else:
                sys.exit(f"readme_commands: {title} begins with output, not a command")
        steps.extend([line, None] for line in cleanup)
    work = tempfile.mkdtemp(prefix="readme-")
    # mktemp -d of the tour makes its directory in ours, which goes at the end.
    script = ["export TMPDIR=" + work, "cd " + os.path.dirname(os.path.abspath(readme))]
    for i, (command, _) in enumerate(steps):
        # The README's PATH is the demo's build; here it is the tree's own scenetool.
        command = command.replace("$PWD/build/demo/tools", tools)
        out = os.path.join(work, f"out{i}")
        script.append(f"{{ {command}\n}} > {out} 2>&1; echo $? > {out}.rc")
    subprocess.run(["bash", "-c", "\n".join(script)], check=False, timeout=120)
    failed = 0
    for i, (command, expected) in enumerate(steps):
        with open(os.path.join(work, f"out{i}"), encoding="utf-8", errors="replace") as f:
            output = f.read()
        with open(os.path.join(work, f"out{i}.rc"), encoding="utf-8") as f:
            status = int(f.read())
        if expected is None and status != 0:
            print(f"README: `{command}` exited {status}:\n{output}")
            failed += 1
        elif expected is not None and not pattern_of(expected).fullmatch(output):
            shown = "\n".join(expected)
            print(f"README: `{command}` printed\n{output}\ninstead of\n{shown}\n")
            failed += 1
    shutil.rmtree(work, ignore_errors=True)
    print(f"readme_commands: {len(steps)} commands, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
