#!/usr/bin/env python3
"""Every format of docs/cli.md's "Formats at a glance" table is named where a
newcomer first reads what the tool takes:

    check_formats_named.py SOURCE [TOOL]

- the kelvoimg package's description in debian/control (what `apt show
  kelvoimg` prints), with its lines within 80 columns (lintian's limit);
- the README's opening paragraph;
- the tool's `--help` ("Inputs:") and `kelvoimg info --help`, and the
  output formats table's `--format` values in the help of each command that
  takes --format, when TOOL is given.

HEIC and AVIF are the two formats of HEIF: a text naming "HEIF" names HEIC.
"""

import re
import subprocess
import sys

failures = []


def named(text, name):
    text = " ".join(text.split())
    alternatives = [name] + (["HEIF"] if name == "HEIC" else [])
    return any(re.search(rf"(?<![\w-]){re.escape(a)}(?![\w-])", text) for a in alternatives)


def section(markdown, heading):
    body = markdown.split(f"\n## {heading}\n", 1)[1]
    return body.split("\n## ", 1)[0]


def table_rows(body):
    rows = [line for line in body.splitlines() if line.startswith("|")]
    return [[c.strip() for c in r.strip("|").split("|")] for r in rows[2:]]


def main(argv):
    src = argv[1]
    tool = argv[2] if len(argv) > 2 else ""
    cli = open(f"{src}/docs/cli.md", encoding="utf-8").read()
    names = [n.strip() for row in table_rows(section(cli, "Formats at a glance"))
             for n in row[0].split(",")]
    values = [row[0].strip("`") for row in table_rows(section(cli, "Output formats"))]
    if len(names) < 5 or len(values) < 5:
        raise SystemExit(f"FAIL: docs/cli.md's tables: {names} {values}")

    control = open(f"{src}/debian/control", encoding="utf-8").read()
    stanza = re.search(r"^Package: kelvoimg\n(.*?)(?:\n\n|\Z)", control, re.S | re.M).group(1)
    description = stanza.split("\nDescription:", 1)[1]
    for line in description.splitlines():
        if len(line) > 80:
            failures.append(f"debian/control: a description line of {len(line)} columns: {line!r}")
    readme = open(f"{src}/README.md", encoding="utf-8").read()
    opening = readme.split("\n\n")[1]
    texts = {"debian/control's kelvoimg description": description, "the README's opening paragraph": opening}
    if tool:
        top = subprocess.run([tool, "--help"], capture_output=True, text=True).stdout
        texts["the tool's --help"] = top.split("Inputs:", 1)[1].split("Outputs:", 1)[0]
        info = subprocess.run([tool, "info", "--help"], capture_output=True, text=True).stdout
        texts["'kelvoimg info --help'"] = info.split("Any format the tool reads", 1)[-1].split(")", 1)[0]
    for where, text in texts.items():
        for n in names:
            if not named(text, n):
                failures.append(f"{where} does not name {n}")
    if tool:
        for command in ("deriv", "filter"):
            help_ = subprocess.run([tool, command, "--help"], capture_output=True, text=True).stdout
            line = " ".join(help_.split("--format FMT", 1)[1].split("(default", 1)[0].split())
            for v in values:
                if not re.search(rf"(?<![\w-]){re.escape(v)}(?![\w-])", line):
                    failures.append(f"'kelvoimg {command} --help' does not list --format {v}")

    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print(f"{len(names)} formats named in {len(texts)} places; {len(values)} --format values in the help")


if __name__ == "__main__":
    main(sys.argv)
