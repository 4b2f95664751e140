#!/usr/bin/env python3
"""The manual page and the bash completion against the tool's help:

    check_help_docs.py TOOL VERSION MAN_PAGE COMPLETION GENERATOR [PYTHONPATH]

- made again from the tool's help now, they are the files built (a help
  changed since, or a stale file, fails here);
- the completion, run in bash as bash runs it, offers every command of the
  help and every option that each help names, the derivative kinds and the
  filters (every one the Python package lists, when PYTHONPATH has it), and
  the formats after --format; every word it offers the tool takes there;
- the manual page has every command, option, kind, filter and format, and
  groff reads it without a warning.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run(*args, cwd=None, env=None):
    return subprocess.run(list(args), capture_output=True, text=True, cwd=cwd, env=env)


def main(argv):
    tool, version, man_path, completion_path, generator = argv[1:6]
    pythonpath = argv[6] if len(argv) > 6 else ""
    tool, completion_path = os.path.abspath(tool), os.path.abspath(completion_path)
    man = open(man_path, encoding="utf-8").read()
    script = open(completion_path, encoding="utf-8").read()
    work = tempfile.mkdtemp()
    try:
        again_man, again_completion = os.path.join(work, "k.1"), os.path.join(work, "k.bash")
        done = run(sys.executable, generator, tool, version, again_man, again_completion)
        check(done.returncode == 0, f"the generator failed: {done.stderr}")
        if done.returncode == 0:
            check(open(again_man, encoding="utf-8").read() == man,
                  "the manual page differs from the one the help makes now")
            check(open(again_completion, encoding="utf-8").read() == script,
                  "the completion differs from the one the help makes now")
        # A Debian build's page is dated from its changelog (SOURCE_DATE_EPOCH).
        dated = run(sys.executable, generator, tool, version, again_man, again_completion,
                    env=dict(os.environ, SOURCE_DATE_EPOCH="1798934400"))
        check(dated.returncode == 0 and
              f'.TH KELVOIMG 1 "2027-01-03" "kelvoimg {version}"' in open(again_man, encoding="utf-8").read(),
              "with SOURCE_DATE_EPOCH, the manual page is not dated from it")
        check_against_help(tool, man, completion_path, work, pythonpath)
    finally:
        shutil.rmtree(work)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("the manual page and the completion hold the help")


def complete(completion_path, words, folder):
    """What bash offers for the command line `words`, the last one being the
    word under the cursor."""
    line = " ".join(words)
    program = (f'source "{completion_path}"\n'
               "COMP_WORDS=(" + " ".join(f"'{w}'" for w in words) + ")\n"
               f"COMP_CWORD={len(words) - 1}\n"
               f"COMP_LINE='{line}'\nCOMP_POINT={len(line)}\n"
               '_kelvoimg\nprintf "%s\\n" "${COMPREPLY[@]}"\n')
    done = run("bash", "--norc", "--noprofile", "-c", program, cwd=folder)
    check(done.returncode == 0 and not done.stderr, f"completing {words}: {done.stderr}")
    return [w for w in done.stdout.split("\n") if w]


def check_against_help(tool, man, completion_path, work, pythonpath):
    folder = os.path.join(work, "cwd")
    os.makedirs(os.path.join(folder, "outdir"))
    open(os.path.join(folder, "in.png"), "w").close()
    check(run("bash", "-n", completion_path).returncode == 0, "the completion is no bash")
    complete_in = lambda *words: complete(completion_path, list(words), folder)
    man_text = man.replace("\\-", "-").replace("\\e", "\\")

    top = run(tool, "--help").stdout
    section = top.split("Commands:\n", 1)[1]
    commands = []
    for line in section.splitlines():
        if not line.startswith("  "):
            break
        if re.match(r"^  [a-z]", line):
            commands.append(line.split()[0])
    check(len(commands) >= 4, f"commands in the help: {commands}")
    offered = complete_in("kelvoimg", "")
    helps = {}
    for c in commands:
        check(c in offered, f"'kelvoimg <TAB>' lacks the command {c}")
        check(f'.SS "kelvoimg {c}"' in man, f"the manual page has no section for {c}")
        done = run(tool, c, "--help")
        check(done.returncode == 0, f"kelvoimg {c} --help failed")
        helps[c] = done.stdout
        check(c in complete_in("kelvoimg", c[:2]), f"'kelvoimg {c[:2]}<TAB>' does not give {c}")

    # Every option that a help names: completed for its command (the tool's
    # own options for the tool's help), and in the manual page.
    top_offered = complete_in("kelvoimg", "-")
    for o in set(OPTION.findall(top)):
        check(o in man_text, f"the manual page lacks {o}")
        check(o in top_offered or any(o in OPTION.findall(h) for h in helps.values()),
              f"{o}: in the tool's help, completed nowhere")
    for c, h in helps.items():
        c_offered = complete_in("kelvoimg", c, "-")
        for o in set(OPTION.findall(h)) - {"-"}:
            check(o in c_offered, f"'kelvoimg {c} -<TAB>' lacks {o}")
            check(o in man_text, f"the manual page lacks {o} of {c}")
        # Each option completed is one the tool takes for the command.
        for o in c_offered:
            done = run(tool, c, o, "--help", cwd=folder)
            check("unknown option" not in done.stderr, f"{c} {o}: completed, but {done.stderr}")

    # The names: each one the tool takes, each in the help and the manual
    # page, and every one that the library's table (the Python package) has.
    tables = {}
    if pythonpath:
        env = dict(os.environ, PYTHONPATH=pythonpath)
        done = run(sys.executable, "-c",
                   "import kelvoimg; print(' '.join(kelvoimg.KINDS)); print(' '.join(kelvoimg.FILTERS))",
                   env=env)
        check(done.returncode == 0, f"the Python package: {done.stderr}")
        if done.returncode == 0:
            kinds, filters = done.stdout.splitlines()
            tables = {"deriv": kinds.split(), "filter": filters.split()}
    for c, noun in (("deriv", "derivative kind"), ("filter", "filter")):
        names = complete_in("kelvoimg", c, "")
        check(len(names) >= 5, f"'kelvoimg {c} <TAB>' gives {names}")
        for n in names:
            done = run(tool, c, n, cwd=folder)
            check(done.returncode == 2 and f"unknown {noun}" not in done.stderr,
                  f"{c} {n}: completed, but {done.stderr}")
            check(re.search(rf"(?<![\w-]){re.escape(n)}(?![\w-])", helps[c]) is not None,
                  f"{c} {n}: completed, not in the help")
            check(n in man_text, f"the manual page lacks the {noun} {n}")
        for n in tables.get(c, []):
            check(n in names, f"'kelvoimg {c} <TAB>' lacks the library's {n}")
        # After the name come files; options' values are skipped.
        first = names[0]
        check(complete_in("kelvoimg", c, first, "in.") == ["in.png"], f"{c} {first} in.<TAB>")
        check(complete_in("kelvoimg", c, "--threads", "2", "") == names,
              f"'kelvoimg {c} --threads 2 <TAB>' does not give the names")
        # Every option whose entry names a value (--memory-limit BYTES, -o
        # DIR): the value is skipped before the name, and the manual page's
        # term holds the placeholder.
        for o, value in re.findall(r"^  (?:-\w, )?(--?[\w-]+) ([A-Z][\w,\[\]]*)", helps[c], re.M):
            check(complete_in("kelvoimg", c, o, "1", "") == names,
                  f"'kelvoimg {c} {o} 1 <TAB>' does not give the names")
            section = man.split(f'.SS "kelvoimg {c}"', 1)[-1].split("\n.S", 1)[0]
            check(f'.B "{o} {value}"'.replace("-", "\\-") in section,
                  f"the manual page's entry for {o} of {c} lacks its value {value}")
        check(complete_in("kelvoimg", c, first, "-o", "out") == ["outdir"],
              f"'kelvoimg {c} {first} -o out<TAB>' does not give the folder")
        formats = complete_in("kelvoimg", c, first, "in.png", "--format", "")
        check(len(formats) >= 5, f"--format <TAB> gives {formats}")
        check(complete_in("kelvoimg", c, first, "--format=") == ["--format=" + f for f in formats],
              "--format=<TAB> differs from --format <TAB>")
        for f in formats:
            done = run(tool, c, first, "--format", f, cwd=folder)
            check("bad value" not in done.stderr, f"--format {f}: completed, but {done.stderr}")
            check(f in helps[c] and f in man_text, f"the format {f}: not in the help or the page")

    # groff reads the page without a warning.
    if shutil.which("groff"):
        done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=man,
                              capture_output=True, text=True)
        check(done.returncode == 0 and not done.stderr, f"groff: {done.stderr}")


if __name__ == "__main__":
    main(sys.argv)
