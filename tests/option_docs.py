#!/usr/bin/env python3
"""One source for each option: what each tool's option parser accepts
(its getopt_long() call and option table, and what the built tool
refuses as unknown), its --help, its man page (synopsis and OPTIONS) and
the synopsis in README.md must name the same options, form by form; the
one line a wrong count of operands prints must be the help's synopsis.

    option_docs.py SOURCE_DIR DECOMPRIMA DECOMPRIMA_ENCODE
"""
import re
import subprocess
import sys

failures = []


def fail(message):
    failures.append(message)


def run(argv):
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


# Option spellings in a text: -x, --name, --name=VALUE; "-1 ... -9" is a
# range.
OPTION = re.compile(r"(?<![\w./'-])(--[a-z][a-z-]*[a-z]|-[A-Za-z0-9])(?![\w-])")


def options_in(text):
    text = re.sub(r"-(\d) \.\.\. -(\d)",
                  lambda m: " ".join("-%d" % d for d in range(int(m[1]), int(m[2]) + 1)), text)
    return set(OPTION.findall(text))


def parser_options(source):
    """The options a tool's source hands to getopt_long(): each spelling,
    and the spellings that take a value."""
    optstring = re.search(r'getopt_long\(argc, argv, "([^"]*)"', source)[1].lstrip(":")
    spellings, valued = set(), set()
    for i, c in enumerate(optstring):
        if c != ":":
            spellings.add("-" + c)
            if optstring[i + 1:i + 2] == ":":
                valued.add("-" + c)
    for name, kind in re.findall(r'\{"([a-z-]+)", (no_argument|required_argument)', source):
        spellings.add("--" + name)
        if kind == "required_argument":
            valued.add("--" + name)
    return spellings, valued


def refused(tool, spelling, valued):
    """Whether the built tool refuses the option as unknown."""
    arg = spelling + ("=1" if spelling.startswith("--") and spelling in valued else "")
    if spelling.startswith("-") and not spelling.startswith("--") and spelling in valued:
        arg = spelling + "1"
    _, _, err = run([tool, arg])
    return "unknown option" in err


def roff_text(line):
    """A man page's line as it reads: the font macros' arguments joined."""
    line = line.replace("\\-", "-").replace("\\(aq", "'").replace("\\(ha", "^")
    line = re.sub(r"\\f[BIRP]", "", line)
    macro = re.match(r"\.(B|I|BR|RB|IR|RI|BI|IB)\s+(.*)", line)
    if not macro:
        return "" if line.startswith(".") else line
    args = re.findall(r'"([^"]*)"|(\S+)', macro[2])
    args = [quoted or bare for quoted, bare in args]
    return (" " if len(macro[1]) == 1 else "").join(args)


def man_sections(page):
    sections, name = {}, None
    for line in page.splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            sections[name] = []
        elif name:
            sections[name].append(line)
    return sections


def man_forms(lines):
    """The synopsis's forms, split at .br, as they read."""
    forms, words = [], []
    for line in lines + [".br"]:
        if line.startswith(".br"):
            forms.append(" ".join(words))
            words = []
        else:
            words.append(roff_text(line))
    return [form for form in forms if form.strip()]


def man_option_tags(lines):
    """The tags of the OPTIONS section's .TP paragraphs."""
    return [roff_text(lines[i + 1]) for i, line in enumerate(lines[:-1]) if line.startswith(".TP")]


def help_forms(text, program):
    forms = []
    for line in text.splitlines():
        line = line.removeprefix("Usage:").strip()
        if line.startswith(program + " "):
            forms.append(line)
        elif forms:
            break
    return forms


def readme_forms(readme, program):
    """The synopsis lines of the block after <!-- synopsis --> in README.md."""
    block = re.search(r"<!-- synopsis -->\n```[a-z]*\n(.*?)\n```", readme, re.S)
    if not block:
        fail("README.md: no synopsis block after <!-- synopsis -->")
        return []
    return [line.strip() for line in block[1].splitlines()
            if line.strip().startswith(program + " ")]


def form_key(form, program):
    """A form's name: its mode option (-m, -t, -c, -h), or '' for the plain one."""
    words = form[len(program):].split()
    return words[0] if words and words[0] in ("-m", "-t", "-c", "-h") else ""


def compare_forms(program, reference, where, forms):
    """Each form of reference (the help's) in forms with the same options;
    forms may add the -h form, which names the help and version options."""
    want = {form_key(f, program): options_in(f) for f in reference}
    got = {}
    for form in forms:
        key = form_key(form, program)
        if key in got:
            fail(f"{where}: two '{program} {key}' forms")
        got[key] = options_in(form)
    for key, options in want.items():
        if key not in got:
            fail(f"{where}: no form '{program} {key}' (--help has {sorted(options)})")
        elif got[key] != options:
            fail(f"{where}: '{program} {key}' names {sorted(got[key])}, --help {sorted(options)}")
    for key in got.keys() - want.keys():
        if key != "-h" or got[key] != {"-h", "--help", "-V", "--version"}:
            fail(f"{where}: form '{program} {key}' that --help does not have: {sorted(got[key])}")


def check_tool(source_dir, tool, program, source_file, man_file, readme):
    spellings, valued = parser_options(open(f"{source_dir}/{source_file}").read())
    if not spellings:
        fail(f"{source_file}: no options found")

    # The parser as built: every option the source names is taken, and no
    # letter the source does not name.
    for spelling in sorted(spellings):
        if refused(tool, spelling, valued):
            fail(f"{program}: {spelling} is in {source_file} but refused as unknown")
    letters = [chr(c) for c in range(ord("0"), ord("9") + 1)] + \
        [chr(c) for c in range(ord("A"), ord("Z") + 1)] + \
        [chr(c) for c in range(ord("a"), ord("z") + 1)]
    for letter in letters:
        if "-" + letter not in spellings and not refused(tool, "-" + letter, valued):
            fail(f"{program}: -{letter} is taken but not found in {source_file}")
    if not refused(tool, "--no-such-option", valued):
        fail(f"{program}: --no-such-option is taken")

    # --help names every option and no other, a value where one is taken.
    status, help_text, _ = run([tool, "--help"])
    if status != 0:
        fail(f"{program} --help: exit status {status}")
    if options_in(help_text) != spellings:
        fail(f"{program} --help: names {sorted(options_in(help_text) - spellings)} that the parser "
             f"does not take, lacks {sorted(spellings - options_in(help_text))}")
    for spelling in sorted(s for s in spellings if s.startswith("--")):
        shown = (spelling + "=") in help_text
        if shown != (spelling in valued):
            fail(f"{program} --help: {spelling} {'shows' if shown else 'lacks'} a value")
    forms = help_forms(help_text, program)
    if not forms:
        fail(f"{program} --help: no synopsis")

    # A wrong count of operands prints the synopsis of its form.
    attempts = [([tool, "x"], forms[0])]
    for form in forms[1:]:
        attempts.append(([tool, form_key(form, program)], form))
    for argv, form in attempts:
        status, _, err = run(argv)
        want = f"Usage: {form}; see '{program} --help'\n"
        if status != 64 or err != want:
            fail(f"{program} {' '.join(argv[1:])}: printed {err!r} (status {status}), "
                 f"not {want!r}")

    # The man page: the synopsis's forms as --help's; OPTIONS gives each
    # option one paragraph, with its value where it takes one.
    sections = man_sections(open(f"{source_dir}/{man_file}").read())
    compare_forms(program, forms, f"{man_file} SYNOPSIS", man_forms(sections.get("SYNOPSIS", [])))
    tags = man_option_tags(sections.get("OPTIONS", []))
    described = [s for tag in tags for s in options_in(tag)]
    for spelling in sorted(set(described)):
        if described.count(spelling) > 1:
            fail(f"{man_file} OPTIONS: {spelling} has {described.count(spelling)} paragraphs")
    if set(described) != spellings:
        fail(f"{man_file} OPTIONS: describes {sorted(set(described) - spellings)} that the parser "
             f"does not take, lacks {sorted(spellings - set(described))}")
    for tag in tags:
        for spelling in options_in(tag):
            if spelling.startswith("--") and ((spelling + "=") in tag) != (spelling in valued):
                fail(f"{man_file} OPTIONS: '{tag}' and the parser differ on {spelling}'s value")

    # The README's synopsis.
    compare_forms(program, forms, "README.md synopsis", readme_forms(readme, program))


def main():
    source_dir, cli, encode = sys.argv[1:4]
    readme = open(f"{source_dir}/README.md").read()
    check_tool(source_dir, cli, "decomprima", "tools/decomprima_cli.c", "man/decomprima.1", readme)
    check_tool(source_dir, encode, "decomprima-encode", "tools/decomprima_encode.cpp",
               "man/decomprima-encode.1", readme)
    for message in failures:
        print("option_docs: " + message, file=sys.stderr)
    if failures:
        return 1
    print("option_docs: the parsers, --help, the man pages and README.md agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
