#!/usr/bin/env python3
"""Makes the kelvoimg(1) manual page and the bash completion from the built
tool's own help, so that neither can say other than the help:

    help_docs.py TOOL VERSION MAN_PAGE COMPLETION

The help is read as the tool prints it: `kelvoimg --help`, then
`kelvoimg COMMAND --help` for each command of its "Commands:" list. Each
help is lines of text, "Usage:" lines, and entries: a line indented by two
spaces, a term (an option with its value's placeholder, a command, names)
and, after two spaces or more, its description, which further-indented
lines continue.

The completion offers the commands, each command's options (those its help
lists, with -h and --help), the values of --format, and for a command whose
first argument is a name (`deriv KIND IN OUT`, `filter NAME IN OUT`) the
names: the words of the command's help that the tool takes there, and the
words that it takes after --format. The tool is asked (with no input file
given, so that it only checks the command line) rather than the help's
wording parsed, so that the lists hold what the tool takes.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
WORD = re.compile(r"[a-z][a-z0-9-]*[a-z0-9]")
# An option's value as its help names it (BYTES, X[,Y]): part of the term,
# even where the term runs into the descriptions' column.
PLACEHOLDER = re.compile(r"[A-Z][A-Z0-9]*(\[?,[A-Z][A-Z0-9]*\]?)?")


def split_entries(lines):
    """Entry lines (two spaces, a term, its description) and their
    continuation lines (indented further) into (term, [description lines]).
    The description starts after two spaces or more, or, where a term fills
    its column, at the column where the block's other descriptions start
    (but for an option's value placeholder there, which is the term's)."""
    columns = {}
    for line in lines:
        gap = re.search(r"\S( {2,})\S", line)
        if line.startswith("  ") and line[2] != " " and gap:
            columns[gap.end(1)] = columns.get(gap.end(1), 0) + 1
    column = max(columns, key=columns.get) if columns else 0
    entries = []
    for line in lines:
        if line[2] == " " and entries:
            entries[-1][1].append(line.strip())
            continue
        gap = re.search(r"\S( {2,})\S", line)
        if gap:
            at = gap.end(1)
        elif column and len(line) > column and line[column - 1] == " " and line[column] != " " \
                and not PLACEHOLDER.fullmatch(line[column:].strip()):
            at = column
        else:
            at = len(line)
        description = line[at:].strip()
        entries.append((line[:at].strip(), [description] if description else []))
    return entries


class Help:
    """One help text: its usage lines and its body, as blocks of ("text",
    [lines]), ("entries", [(term, [description lines])]) and ("blank",)."""

    def __init__(self, text):
        self.text = text
        self.usage = []
        self.blocks = []
        for line in text.splitlines():
            if line.startswith("Usage: "):
                self.usage.append(line[len("Usage: "):].strip())
            elif self.usage and not self.blocks and re.match(r"^ {3,}\S", line) and \
                    line.strip().startswith("kelvoimg"):
                self.usage.append(line.strip())
            elif not line.strip():
                self.blocks.append(("blank",))
            elif re.match(r"^  \S", line):
                self._entries().append(line)
            elif re.match(r"^ {3,}\S", line) and self.blocks and self.blocks[-1][0] == "entries":
                self.blocks[-1][1].append(line)
            else:
                # A heading ("Options:") is a paragraph of its own.
                heading = re.fullmatch(r"[A-Z][\w ]*:", line.strip())
                if heading or not self.blocks or self.blocks[-1][0] != "text" or \
                        re.fullmatch(r"[A-Z][\w ]*:", self.blocks[-1][1][-1]):
                    self.blocks.append(("text", []))
                self.blocks[-1][1].append(line.strip())
        self.blocks = [("entries", split_entries(b[1])) if b[0] == "entries" else b
                       for b in self.blocks]

    def _entries(self):
        if not self.blocks or self.blocks[-1][0] != "entries":
            self.blocks.append(("entries", []))
        return self.blocks[-1][1]

    def entries(self):
        return [e for b in self.blocks if b[0] == "entries" for e in b[1]]

    def options(self):
        """The options that the usage lines and the entries name, in order,
        each with whether a value follows it (a placeholder after it in its
        entry's term)."""
        found = {}
        for line in self.usage:
            for o in OPTION.findall(line):
                found.setdefault(o, False)
        for term, _ in self.entries():
            if not term.startswith("-"):
                continue
            words = term.replace(",", " ").split()
            takes_value = any(not w.startswith("-") for w in words)
            for w in words:
                if w.startswith("-"):
                    found[w] = found.get(w, False) or takes_value
        return found

    def words(self):
        return list(dict.fromkeys(WORD.findall(self.text)))


def run(tool, *args, cwd=None):
    done = subprocess.run([tool, *args], capture_output=True, text=True, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def read_helps(tool):
    status, text, err = run(tool, "--help")
    if status != 0:
        raise SystemExit(f"{tool} --help: exit {status}: {err}")
    top = Help(text)
    commands = []
    in_commands = False
    for line in text.splitlines():
        if line.strip() == "Commands:":
            in_commands = True
        elif in_commands and re.match(r"^  [a-z]", line):
            commands.append(line.split()[0])
        elif in_commands and not line.startswith("   "):
            in_commands = False
    if not commands:
        raise SystemExit(f"{tool} --help: no commands listed")
    helps = {}
    for c in commands:
        status, text, err = run(tool, c, "--help")
        if status != 0:
            raise SystemExit(f"{tool} {c} --help: exit {status}: {err}")
        helps[c] = Help(text)
    return top, helps


def names_of(tool, command, help_, folder):
    """The words of the help that the tool takes as the command's first
    argument, for a command whose usage is `kelvoimg COMMAND PLACEHOLDER IN`;
    without IN the tool checks the word and stops at the missing input."""
    if not any(re.match(rf"kelvoimg {command} [A-Z]+ IN\b", u) for u in help_.usage):
        return []
    status, _, refused = run(tool, command, "no-such-name", cwd=folder)
    names = []
    for w in help_.words():
        status, _, err = run(tool, command, w, cwd=folder)
        if status == 2 and err != refused.replace("no-such-name", w):
            names.append(w)
    return names


def format_values(tool, helps, names, folder):
    """The words of the helps that the tool takes after --format."""
    for command, help_ in helps.items():
        if "--format" not in help_.options() or not names.get(command):
            continue
        first = names[command][0]
        _, _, refused = run(tool, command, first, "--format", "no-such-format", cwd=folder)
        values = []
        for w in help_.words():
            status, _, err = run(tool, command, first, "--format", w, cwd=folder)
            if status == 2 and err != refused.replace("no-such-format", w):
                values.append(w)
        return values
    return []


# --- The manual page -----------------------------------------------------------

def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def roff_blocks(help_):
    out = []
    for block in help_.blocks:
        if block[0] == "blank":
            out.append(".PP")
        elif block[0] == "text":
            out.append(".PP")
            out.extend(roff(line) for line in block[1])
        else:
            for term, description in block[1]:
                out.append(".TP")
                out.append(".B " + roff(term) if not re.search(r"\s", term)
                           else '.B "' + roff(term).replace('"', '""') + '"')
                out.extend(roff(line) for line in description)
    # No paragraph breaks in a row, or at the end.
    tidy = []
    for line in out:
        if line == ".PP" and (not tidy or tidy[-1] in (".PP", ".TP") or tidy[-1].startswith(".SS")):
            continue
        tidy.append(line)
    while tidy and tidy[-1] == ".PP":
        tidy.pop()
    return tidy


def page_date():
    """The page's date: that of SOURCE_DATE_EPOCH, which Debian's build sets
    from its changelog, so that the page is the same on every rebuild; none
    without it."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit():
        return ""
    return time.strftime("%Y-%m-%d", time.gmtime(int(epoch)))


def man_page(version, top, helps):
    lines = [
        f'.\\" The kelvoimg manual page, made from the help of kelvoimg {version}',
        f'.\\" (tools/kelvoimg/help_docs.py). Do not edit: change the help.',
        f'.TH KELVOIMG 1 "{page_date()}" "kelvoimg {version}" "User Commands"',
        ".SH NAME",
        "kelvoimg \\- derivative images and fixed filters of pictures",
        ".SH SYNOPSIS",
    ]
    usages = top.usage + [u for h in helps.values() for u in h.usage]
    for i, u in enumerate(dict.fromkeys(usages)):
        if i:
            lines.append(".br")
        lines.append(roff(u))
    # The help's "Exit codes:" line is the page's EXIT STATUS.
    exits = [line for b in top.blocks if b[0] == "text" for line in b[1]
             if line.startswith("Exit codes:")]
    for b in top.blocks:
        if b[0] == "text":
            b[1][:] = [line for line in b[1] if line not in exits]
    top.blocks = [b for b in top.blocks if b[0] != "text" or b[1]]
    lines += [".SH DESCRIPTION",
              "kelvoimg runs the kelvoimg library's derivative images and fixed filters on",
              "picture files and pipes, streaming each picture in bands of rows on every core.",
              ".PP"]
    lines.extend(roff_blocks(top))
    if exits:
        lines.append(".SH EXIT STATUS")
        lines.extend(roff(line[len("Exit codes:"):].strip()) for line in exits)
    lines.append(".SH COMMANDS")
    for command, h in helps.items():
        lines.append(f'.SS "kelvoimg {command}"')
        lines.append(".nf")
        lines.extend(roff(u) for u in h.usage)
        lines.append(".fi")
        lines.append(".PP")
        lines.extend(roff_blocks(h))
    lines += [".SH SEE ALSO",
              "The project's documentation: docs/cli.md (the tool), docs/filters.md",
              "(every kernel) and docs/python.md (the Python package) in its source; Debian's",
              "packages put cli.md in /usr/share/doc/kelvoimg and python.md in",
              "/usr/share/doc/python3\\-kelvoimg."]
    return "\n".join(lines) + "\n"


# --- The bash completion -------------------------------------------------------

def completion(version, top, helps, names, formats):
    top_options = list(top.options())
    out = [
        f"# bash completion for kelvoimg {version}, made from its help",
        "# (tools/kelvoimg/help_docs.py). Do not edit: change the help.",
        "_kelvoimg()",
        "{",
        '    local cur=${COMP_WORDS[COMP_CWORD]} prev=',
        '    [[ $COMP_CWORD -gt 0 ]] && prev=${COMP_WORDS[COMP_CWORD-1]}',
        f'    local commands="{" ".join(helps)}"',
        f'    local top_options="{" ".join(top_options)}"',
        f'    local formats="{" ".join(formats)}"',
        '    local command="" at=0 i',
        '    for ((i = 1; i < COMP_CWORD; i++)); do',
        '        case ${COMP_WORDS[i]} in',
        '            -*) ;;',
        '            *) command=${COMP_WORDS[i]}; at=$i; break ;;',
        '        esac',
        '    done',
        '    if [[ -z $command ]]; then',
        '        COMPREPLY=($(compgen -W "$commands $top_options" -- "$cur"))',
        '        return',
        '    fi',
        '    local options="" valued="" names=""',
        '    case $command in',
    ]
    for command, h in helps.items():
        opts = h.options()
        for o in ("-h", "--help"):
            opts.setdefault(o, False)
        valued = [o for o, v in opts.items() if v]
        out += [f"        {command})",
                f'            options="{" ".join(opts)}"',
                f'            valued="{" ".join(valued)}"',
                f'            names="{" ".join(names.get(command, []))}"',
                "            ;;"]
    out += [
        '        *) return ;;',
        '    esac',
        '    if [[ $cur == --format=* ]]; then',
        '        COMPREPLY=($(compgen -P --format= -W "$formats" -- "${cur#--format=}"))',
        '        return',
        '    fi',
        '    if [[ " $valued " == *" $prev "* ]]; then',
        '        case $prev in',
        '            --format) COMPREPLY=($(compgen -W "$formats" -- "$cur")) ;;',
        '            -o) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$cur")) ;;',
        '        esac',
        '        return',
        '    fi',
        '    if [[ $cur == -* ]]; then',
        '        COMPREPLY=($(compgen -W "$options" -- "$cur"))',
        '        return',
        '    fi',
        '    # The first argument after the command, not counting options and',
        '    # their values, is a name where the command takes one.',
        '    local first=1 w',
        '    for ((i = at + 1; i < COMP_CWORD; i++)); do',
        '        w=${COMP_WORDS[i]}',
        '        if [[ $w == -* ]]; then',
        '            [[ $w != *=* && " $valued " == *" $w "* ]] && ((i++))',
        '        else',
        '            first=0',
        '        fi',
        '    done',
        '    if [[ $first -eq 1 && -n $names ]]; then',
        '        COMPREPLY=($(compgen -W "$names" -- "$cur"))',
        '        return',
        '    fi',
        '    compopt -o filenames 2>/dev/null',
        '    COMPREPLY=($(compgen -f -- "$cur"))',
        "}",
        "complete -F _kelvoimg kelvoimg",
    ]
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 5:
        raise SystemExit(__doc__)
    tool, version, man_path, completion_path = argv[1:]
    tool = os.path.abspath(tool)
    top, helps = read_helps(tool)
    with tempfile.TemporaryDirectory() as folder:
        names = {c: names_of(tool, c, h, folder) for c, h in helps.items()}
        formats = format_values(tool, helps, names, folder)
    for path, text in ((man_path, man_page(version, top, helps)),
                       (completion_path, completion(version, top, helps, names, formats))):
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".tmp", path)


if __name__ == "__main__":
    main(sys.argv)
