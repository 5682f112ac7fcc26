#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks that every translation of the page templates has the shape of the English one.

    templates_same_shape.py TEMPLATE_ROOT

TEMPLATE_ROOT holds one folder per language (en/, cs/, ...) beside folders of other files (a
folder without templates, such as pdfjs/ or shared/, is no language). Every folder other than
en/ that holds a template (*.hts) is a translation and must hold exactly the files of en/. The
files every language uses alike, such as zr.css and keys.js, are kept once in shared/, which
/static/<language>/ serves first; a language folder's own files other than templates are
served from it without falling back to en/, so they must be byte-for-byte copies of the English
ones. A template may differ from its English one only in what people read, so the two must have
the same shape, defined here:

  - A command line is a line whose first non-blank character is "#", except a #REM line. #REM
    lines are left out altogether (comments may be translated, added or dropped). Every other
    line is a text line; consecutive text lines form one text run.
  - The shape of a template is the sequence of its command lines and text runs, in file order.
  - A command line gives its commands and its output. The commands are read from the start of
    the line: each command word ("#" and a word: #IF, #DEFINE, #Compute, #docoutput) with its
    argument when "(" follows it at once (the text up to the matching ")", parentheses
    counted), and for #DEFINE, #GOTO and #LAB the name that follows. The value of a #DEFINE (the
    rest of the line) belongs to the commands too, except what people read in its markup (as in
    output, below). What is left of the line after the commands is output.
  - Output (the rest of a command line, and a text run) gives its tags, in order and as written,
    except the values of the attributes that people read (title, placeholder, aria-label, alt,
    data-label); and its symbol references outside the tags, as a sorted list, since a
    translation may reorder the words around them. The texts between the tags may differ.
  - A symbol reference is "$" and a name (letters, digits, "_" and "."), with its format when
    "(%x)" follows it at once: "$Coll.Name(%u)".
  - The translation of '#INCLUDE(en/NAME)' is '#INCLUDE(LANG/NAME)', and of '<html lang="en"'
    is '<html lang="LANG"', LANG being the translation's folder.

Before it looks at TEMPLATE_ROOT, the script checks itself on small made-up folders, so a check
that stopped finding differences would fail too. Exits 0 when every translation has the shape of
English, 1 otherwise (each difference is printed with its file and line), 2 on a usage error.
"""

import os
import re
import sys
import tempfile

ENGLISH = "en"
SHARED = "shared"
COMMAND_WORD = re.compile(r"#([A-Za-z][A-Za-z0-9_]*)")
SYMBOL = re.compile(r"\$([A-Za-z_][A-Za-z0-9_.]*[A-Za-z0-9_]|[A-Za-z_])(\(%[A-Za-z]\))?")
NAMED_COMMANDS = {"DEFINE", "GOTO", "LAB"}
# A tag; one that a line break cuts (an <input> whose "checked" a command adds) ends there.
TAG = re.compile(r"<[^>]*>?")
READ_ATTRIBUTES = re.compile(r'\b(title|placeholder|aria-label|alt|data-label)="[^"]*"')


def is_command_line(line):
    return line.lstrip().startswith("#")


def is_rem_line(line):
    return re.match(r"\s*#REM\b", line, re.IGNORECASE) is not None


def matching_paren(line, start):
    """The index just past the ")" that closes the "(" at |start| (or the line's end)."""
    depth = 0
    for i in range(start, len(line)):
        if line[i] == "(":
            depth += 1
        elif line[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(line)


def symbols(text):
    return [m.group(0) for m in SYMBOL.finditer(text)]


def in_language(text, language):
    """|text| of an English template as its translation into |language| must have it."""
    if language is None:
        return text
    text = re.sub(r'(<html\s+lang=")' + ENGLISH + '"', r'\g<1>' + language + '"', text)
    return re.sub(r"^(#INCLUDE\(\s*)" + ENGLISH + "/", r"\g<1>" + language + "/", text)


def output_shape(text, keep_leading=False):
    """The tags of |text| (read attributes blanked) and its other symbol references, sorted.
    With |keep_leading|, the text before the first tag counts as a tag (a #DEFINE value)."""
    tags = []
    refs = []
    pos = 0
    for m in TAG.finditer(text):
        if keep_leading and not tags and m.start() > 0:
            tags.append(text[:m.start()])
        else:
            refs.extend(symbols(text[pos:m.start()]))
        tags.append(READ_ATTRIBUTES.sub(r'\1="…"', m.group(0)))
        pos = m.end()
    if keep_leading and not tags:
        tags.append(text)
    else:
        refs.extend(symbols(text[pos:]))
    return tuple(tags), tuple(sorted(refs))


def command_line_shape(line, language):
    """("command", commands, output tags, output symbol references) of one command line."""
    commands = []
    pos = len(line) - len(line.lstrip())
    while True:
        m = COMMAND_WORD.match(line, pos)
        if m is None:
            break
        word = m.group(1)
        end = m.end()
        token = "#" + word
        if end < len(line) and line[end] == "(":
            end = matching_paren(line, end)
            token = line[m.start():end]
        elif word.upper() in NAMED_COMMANDS:
            name = re.match(r"[ \t]+([^ \t]+)", line[end:])
            if name:
                token += " " + name.group(1)
                end += name.end()
        commands.append(in_language(token, language))
        pos = end
        if word.upper() == "DEFINE":
            value = line[pos:].strip()
            if value and COMMAND_WORD.match(value) is None:
                tags, refs = output_shape(in_language(value, language), keep_leading=True)
                commands.append(("value",) + tags + refs)
                pos = len(line)
                break
        while pos < len(line) and line[pos] in " \t":
            pos += 1
    tags, refs = output_shape(in_language(line[pos:], language))
    return ("command", tuple(commands), tags, refs)


def template_shape(text, language=None):
    """The shape of a template: a list of (line number, item). |language| gives the shape that
    the template's translation into that language must have (None: the template's own)."""
    shape = []
    run = None
    run_line = 0
    for number, line in enumerate(text.split("\n"), 1):
        if is_command_line(line):
            if is_rem_line(line):
                continue
            if run is not None:
                shape.append((run_line, ("text",) + output_shape(in_language(run, language))))
                run = None
            shape.append((number, command_line_shape(line, language)))
        elif run is None:
            run = line
            run_line = number
        else:
            run += "\n" + line
    if run is not None:
        shape.append((run_line, ("text",) + output_shape(in_language(run, language))))
    return shape


def describe(item):
    parts = []
    if item[0] == "command":
        parts.append("commands " + repr(list(item[1])))
        tags, refs = item[2], item[3]
    else:
        tags, refs = item[1], item[2]
    parts.append("tags " + ("".join(tags) if tags else "none"))
    parts.append("symbols " + (" ".join(refs) if refs else "none"))
    return ("command line: " if item[0] == "command" else "text: ") + "; ".join(parts)


def compare_templates(english_text, translated_text, language, name):
    """The first difference between an English template and its translation, as messages."""
    want = template_shape(english_text, language)
    have = template_shape(translated_text)
    for i in range(max(len(want), len(have))):
        if i >= len(have):
            line, item = want[i]
            return ["%s: ends before the English line %d, %s" % (name, line, describe(item))]
        if i >= len(want):
            line, item = have[i]
            return ["%s:%d: goes on past the English end: %s" % (name, line, describe(item))]
        if want[i][1] != have[i][1]:
            # After the first difference the rest would only repeat it.
            return [
                "%s:%d: %s\n    but the English line %d has %s"
                % (name, have[i][0], describe(have[i][1]), want[i][0], describe(want[i][1]))
            ]
    return []


def files_below(folder):
    names = []
    for root, _, files in os.walk(folder):
        for f in files:
            names.append(os.path.relpath(os.path.join(root, f), folder))
    return sorted(names)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def translations(root):
    """The folders of |root| that hold templates, other than en/."""
    found = []
    for name in sorted(os.listdir(root)):
        folder = os.path.join(root, name)
        if name != ENGLISH and os.path.isdir(folder):
            if any(f.endswith(".hts") for f in files_below(folder)):
                found.append(name)
    return found


def check_root(root):
    """Every difference of every translation under |root| from English, as messages."""
    english_dir = os.path.join(root, ENGLISH)
    if not os.path.isdir(english_dir):
        return ["%s: no %s/ folder" % (root, ENGLISH)]
    english_files = files_below(english_dir)
    problems = []
    shared_dir = os.path.join(root, SHARED)
    shared_files = set(files_below(shared_dir)) if os.path.isdir(shared_dir) else set()
    for language in [ENGLISH] + translations(root):
        for name in files_below(os.path.join(root, language)):
            if name in shared_files:
                problems.append("%s/%s: never served, %s/%s comes first" %
                                (language, name, SHARED, name))
    for language in translations(root):
        folder = os.path.join(root, language)
        translated_files = files_below(folder)
        for name in english_files:
            shown = language + "/" + name
            if name not in translated_files:
                problems.append("%s: missing (%s/%s has no translation)" % (shown, ENGLISH, name))
                continue
            english = read(os.path.join(english_dir, name))
            translated = read(os.path.join(folder, name))
            if not name.endswith(".hts"):
                if english != translated:
                    problems.append(
                        "%s: differs from %s/%s; static files are served per language, so it "
                        "must be a copy" % (shown, ENGLISH, name)
                    )
                continue
            try:
                english_text = english.decode("utf-8")
                translated_text = translated.decode("utf-8")
            except UnicodeDecodeError as e:
                problems.append("%s: not UTF-8 (%s)" % (shown, e))
                continue
            problems.extend(compare_templates(english_text, translated_text, language, shown))
        for name in translated_files:
            if name not in english_files:
                problems.append("%s/%s: no such file in %s/" % (language, name, ENGLISH))
    return problems


# The self-check: an English template and translations with and without faults.
SELF_ENGLISH = """#REM A page.
#IF('$action' == 'go') #GOTO DONE
<!DOCTYPE html>
<html lang="en">
<title>$name(%h) - Example</title>
#INCLUDE(en/part.hts)
#IFDEF(Found) <p class="notice">Found <b>$name(%h)</b> in $Coll.Name(%h).</p>
#IF('$sub' == '1') and its subfolders
#DEFINE Mark '<a href="#hit{p}" aria-label="previous hit">&lsaquo;</a>'
#DEFINE Fields 'Title,Date'
#DEFINE Next #Compute($Count, +, 1)
<p>Documents $First(%h) of $Count(%h)</p>
<input name="q" placeholder="Search" title="Words to find">
#LAB DONE
</html>
"""

SELF_TRANSLATION = """#REM Stránka (a comment may be translated).
#IF('$action' == 'go') #GOTO DONE
<!DOCTYPE html>
<html lang="xx">
<title>$name(%h) - Příklad</title>
#INCLUDE(xx/part.hts)
#IFDEF(Found) <p class="notice">V $Coll.Name(%h) nalezeno <b>$name(%h)</b>.</p>
#IF('$sub' == '1') a její podsložky
#DEFINE Mark '<a href="#hit{p}" aria-label="předchozí">&lsaquo;</a>'
#DEFINE Fields 'Title,Date'
#DEFINE Next #Compute($Count, +, 1)
<p>Dokumenty
$First(%h) z $Count(%h)</p>
#REM An added comment.
<input name="q" placeholder="Hledat" title="Hledaná slova">
#LAB DONE
</html>
"""

SELF_FAULTS = [
    ("changed condition", "#IF('$action' == 'go')", "#IF('$action' == 'jdi')"),
    ("changed command word", "#IFDEF(Found) <p", "#IFNDEF(Found) <p"),
    ("changed jump", "#GOTO DONE", "#GOTO KONEC"),
    ("changed label", "#LAB DONE", "#LAB KONEC"),
    ("changed defined name", "#DEFINE Next", "#DEFINE Dalsi"),
    ("changed defined value", "'Title,Date'", "'Title'"),
    ("changed markup in a defined value", 'href="#hit{p}"', 'href="#hit{n}"'),
    ("changed computation", "#Compute($Count, +, 1)", "#Compute($Count, -, 1)"),
    ("include left in English", "#INCLUDE(xx/part.hts)", "#INCLUDE(en/part.hts)"),
    ("dropped command line", "#DEFINE Next #Compute($Count, +, 1)\n", ""),
    ("command line made text", "#DEFINE Next #Compute", "DEFINE Next #Compute"),
    ("text made a comment", "$First(%h) z $Count(%h)</p>\n", "#REM $First(%h) z $Count(%h)\n"),
    ("symbol renamed in text", "z $Count(%h)", "z $Pocet(%h)"),
    ("symbol format changed", "<b>$name(%h)</b>", "<b>$name(%u)</b>"),
    ("symbol dropped on a command line", "V $Coll.Name(%h) nalezeno", "Nalezeno"),
    ("symbol moved past a command line", "$First(%h) z", "z"),
    ("changed tag", "<b>$name(%h)</b>", "<strong>$name(%h)</strong>"),
    ("changed attribute", '<p class="notice">', '<p class="error">'),
    ("changed input name", '<input name="q"', '<input name="dotaz"'),
    ("text added between commands", "#LAB DONE\n", "<p>navíc</p>\n#LAB DONE\n"),
    ("lang left in English", '<html lang="xx">', '<html lang="en">'),
    ("extra line at the end", "</html>\n", "</html>\n#GOTO DONE\n"),
    ("cut short", "#LAB DONE\n</html>\n", "#LAB DONE\n"),
]


def write_tree(root, files):
    for name, content in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode("utf-8") if isinstance(content, str) else content)


def self_check():
    """Returns the list of ways in which the checker itself misbehaves."""
    failures = []
    english = {"en/page.hts": SELF_ENGLISH, "en/part.hts": "<p>$x(%h)</p>\n", "en/zr.css": "a {}\n"}
    good = {"xx/page.hts": SELF_TRANSLATION, "xx/part.hts": "<p>$x(%h) česky</p>\n",
            "xx/zr.css": "a {}\n"}

    def problems_of(files):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            return check_root(root)

    found = problems_of({**english, **good})
    if found:
        failures.append("a faithful translation was reported: %s" % found)
    for name, old, new in SELF_FAULTS:
        if old not in SELF_TRANSLATION:
            failures.append("self-check case %r does not apply" % name)
            continue
        broken = dict(good)
        broken["xx/page.hts"] = SELF_TRANSLATION.replace(old, new, 1)
        if not problems_of({**english, **broken}):
            failures.append("not found: %s" % name)
    tree_faults = [
        ("missing template", lambda t: t.pop("xx/part.hts")),
        ("missing static file", lambda t: t.pop("xx/zr.css")),
        ("static file not a copy", lambda t: t.update({"xx/zr.css": "a { color: red; }\n"})),
        ("file that English lacks", lambda t: t.update({"xx/old.hts": "<p></p>\n"})),
        ("template not UTF-8", lambda t: t.update({"xx/part.hts": b"<p>$x(%h) \xe8esky</p>\n"})),
        ("language file hidden by a shared one", lambda t: t.update({"shared/zr.css": "a {}\n"})),
    ]
    found = problems_of({**english, **good, "pdfjs/viewer.js": "x\n", "shared/keys.js": "x\n"})
    if found:
        failures.append("a folder without templates was taken for a language: %s" % found)
    for name, damage in tree_faults:
        broken = dict(good)
        damage(broken)
        if not problems_of({**english, **broken}):
            failures.append("not found: %s" % name)
    return failures


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: templates_same_shape.py TEMPLATE_ROOT\n")
        return 2
    failures = self_check()
    for failure in failures:
        print("self-check: " + failure)
    if failures:
        return 1
    root = argv[1]
    problems = check_root(root)
    for problem in problems:
        print(problem)
    languages = translations(root)
    if problems:
        print("templates_same_shape: %d difference(s) from %s/" % (len(problems), ENGLISH))
        return 1
    if languages:
        print("templates_same_shape: every translation (%s) has the shape of %s/"
              % (", ".join(d + "/" for d in languages), ENGLISH))
    else:
        print("templates_same_shape: no translation besides %s/" % ENGLISH)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
