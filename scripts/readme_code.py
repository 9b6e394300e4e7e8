#!/usr/bin/env python3
"""Prints the README's code blocks of one language as one program, so that the install stage
can build them as written: the #include lines of every block at the top, the first block as the
body of main, and each later block inside main in a scope of its own (it may use what the first
one made, as the README's consumer uses the producer's text and area).
Python and CMake blocks are printed one after another as they stand.
Usage: scripts/readme_code.py README.md c|cpp|cmake|python"""
import re
import sys


def main():
    path, lang = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        blocks = re.findall(r"^```" + re.escape(lang) + r"\n(.*?)^```$", f.read(), re.M | re.S)
    if not blocks:
        sys.exit(f"readme_code: {path} has no {lang} block")
    if lang in ("cmake", "python"):
        print("".join(blocks), end="")
        return
    includes, bodies = [], []
    for block in blocks:
        lines = block.splitlines()
        includes += [l for l in lines if l.startswith("#include") and l not in includes]
        bodies.append("\n".join(l for l in lines if not l.startswith("#include")))
    print("\n".join(includes))
    print("int main(void) {" if lang == "c" else "int main() {")
    print(bodies[0])
    for body in bodies[1:]:
        print("{\n" + body + "\n}")
    print("return 0;\n}")


if __name__ == "__main__":
    main()
