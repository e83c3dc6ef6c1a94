"""Holds the manual pages, the README and docs/ to the tools' own tables.

    check_docs.py PATH/TO/orv-write-manuals SOURCE_DIR

`orv-write-manuals json` gives each tool's options
(with their defaults and limits), settings and exit statuses, from the same
tables the parsers and --help read. Then:

- each manual page's OPTIONS section has an entry for exactly the tool's
  options, each spelled as the tool spells it (letter, value or none), and
  states the default and the limits the table gives; its EXIT STATUS
  section has exactly the tool's statuses; its ENVIRONMENT section names
  every setting the tool reads;
- every option named anywhere in the pages and the Markdown is one of the
  tools' (an option of another program is named in FOREIGN_OPTIONS, with
  the program), and in a command line of one of the tools, that tool's;
- wherever a paragraph, a list item, a table row or a manual entry names
  one option and a default or a limit, they are the tool's;
- every exit status the docs give a tool is one it has;
- every link between the pages leads to a file that exists, and to a
  heading of it when it names one.
"""

import json
import os
import re
import subprocess
import sys
import unittest

# Options of other programs that the docs name, each with its program.
FOREIGN_OPTIONS = {
    "--build": "cmake", "--build-type": "bench/run", "--cacert": "curl", "--cflags": "pkg-config",
    "--fail": "curl", "--install": "cmake", "--libs": "pkg-config", "--parallel": "curl",
    "--parallel-max": "curl", "--plain-chroot": "scripts/check-fresh-debian", "--prefix": "cmake",
    "--preset": "cmake", "--static": "pkg-config", "--target": "cmake", "--workflow": "cmake",
    "--serve": "scripts/try-stand-in", "--settings": "scripts/try-stand-in",
    "--runs": "bench", "--tool": "bench", "--rows": "bench", "--no-client": "bench/run", "--json": "bench",
    # The abbreviation the tools refuse, as the docs show it refused.
    "--job": "(refused)",
}

TOOLS = ("orv-plate", "orv-plate-batch", "orv-token", "orv-sign")
OPTION = re.compile(r"(?<![\w/.-])(--[a-z][a-z0-9_]*(?:-[a-z0-9_]+)*)(?![\w-])")
DEFAULT = re.compile(r"(?<!by )\bdefaults?(?: is| are|:| of)?\s+`?(\w[^\s,;)`]*(?: (?:seconds?|minutes?|hours?)\b)?)",
                     re.IGNORECASE)
NUMBER = r"(\d[\d,]*(?:\.\d+)?)(?:\s?(?:s|seconds?)\b)?"
FROM_TO = re.compile(r"\bfrom %s to %s" % (NUMBER, NUMBER))
AT_MOST = re.compile(r"\bat most %s" % NUMBER)
AT_LEAST = re.compile(r"\bat least %s" % NUMBER)
SENTENCE_END = re.compile(r"(?<=[.!?:])\s+(?=[A-Z`*(])")
EXIT_STATUS = re.compile(r"\bexits? (?:with )?(?:status |code )?(\d+)\b|\bexit status (\d+)\b", re.IGNORECASE)


def seconds_of(text):
    """Seconds of a duration such as 90, 30s, 5m or 1.5h; None otherwise."""
    match = re.fullmatch(r"(\d+(?:\.\d+)?)\s*(s|m|min|h|seconds?|minutes?|hours?)?", text)
    if not match:
        return None
    scale = {"s": 1, "m": 60, "h": 3600}.get((match.group(2) or "s")[0], 1)
    return float(match.group(1)) * scale


def same_default(stated, table):
    stated = stated.strip(".:").lower()
    first = re.split(r"[;,( ]", table, maxsplit=1)[0].lower()
    if seconds_of(stated) is not None and seconds_of(first) is not None:
        return seconds_of(stated) == seconds_of(first)
    return stated == first


def roff_text(line):
    """A roff line as the reader sees its words."""
    if line.startswith(".\\\""):
        return ""
    line = re.sub(r"^\.(B|I|BR|RB|BI|IB|IR|RI|SM|SB)\s+", "", line)
    if line.startswith("."):
        return ""
    line = line.replace("\\-", "-").replace("\\(em", "-").replace("\\(en", "-").replace("\\e", "\\")
    line = re.sub(r"\\f[BIRP]|\\f\(..|\\&|\\/|\\,", "", line)
    return line.replace('"', "")


def man_sections(path):
    """{section name: [lines]} of a manual page's source."""
    sections, current = {}, None
    with open(path, encoding="utf-8") as page:
        for line in page.read().splitlines():
            if line.startswith(".SH "):
                current = line[4:].strip().strip('"')
                sections[current] = []
            elif current is not None:
                sections[current].append(line)
    return sections


def tagged_items(lines):
    """(heading, body) of each .TP entry of a section, as text."""
    items, heading, body, expecting = [], None, [], False
    for line in lines:
        if line.startswith(".TP"):
            if heading is not None:
                items.append((heading, " ".join(body)))
            heading, body, expecting = None, [], True
        elif expecting:
            heading, expecting = roff_text(line), False
        elif heading is not None and not line.startswith((".SS", ".PP")):
            body.append(roff_text(line))
        elif line.startswith((".SS", ".PP")) and heading is not None:
            items.append((heading, " ".join(body)))
            heading, body = None, []
    if heading is not None:
        items.append((heading, " ".join(body)))
    return items


def markdown_units(text):
    """Paragraphs, list items and table rows of a Markdown text, outside code
    blocks; and the code blocks' lines."""
    units, code, current, fenced = [], [], [], False
    for line in text.splitlines():
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            code.append(line.strip())
            continue
        starts_unit = (not line.strip() or line.lstrip().startswith(("- ", "* ", "|", "#"))
                       or re.match(r"\s*\d+\. ", line))
        if starts_unit and current:
            units.append(" ".join(current))
            current = []
        if line.strip():
            current.append(line.strip())
    if current:
        units.append(" ".join(current))
    return units, code


class Docs(unittest.TestCase):
    manuals = None
    source = None

    def options_of(self, tool):
        return {entry["name"]: entry for entry in self.manuals[tool]["options"]}

    def every_option(self):
        return {name for tool in TOOLS for name in self.options_of(tool)}

    def documents(self):
        paths = [os.path.join(self.source, "README.md")]
        docs = os.path.join(self.source, "docs")
        if os.path.isdir(docs):
            paths += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
        return paths

    def page_of(self, tool):
        return os.path.join(self.source, "man", tool + ".1.in")

    # -- what a unit of text says about one option --

    def check_unit(self, where, text, candidates):
        """Each sentence of `text` that names exactly one option gives it the
        defaults and limits of the table (of any tool in `candidates` that
        has the option)."""
        for sentence in SENTENCE_END.split(text):
            self.check_about_one_option(where, sentence, text, candidates)

    def check_about_one_option(self, where, text, context, candidates):
        named = sorted({match.group(1)[2:] for match in OPTION.finditer(text)} & self.every_option())
        if len(named) != 1:
            return
        name = named[0]
        entries = [self.options_of(tool)[name] for tool in candidates if name in self.options_of(tool)]
        if not entries:
            return
        for match in DEFAULT.finditer(text):
            stated = match.group(1)
            if stated.lower() in ("the", "a", "an", "it", "is", "of", "value", "values", "and", "or", "every", "one"):
                continue
            with self.subTest(where=where, option=name, default=stated):
                fitting = [entry for entry in entries if entry["default"] is not None]
                self.assertTrue(fitting, "%s: --%s has no default in the tool's table, but the text says "
                                "'default %s': %s" % (where, name, stated, context))
                self.assertTrue(any(same_default(stated, entry["default"]) for entry in fitting),
                                "%s: --%s's default is %s, the text says %s: %s"
                                % (where, name, [entry["default"] for entry in fitting], stated, context))
        for pattern, keys in ((FROM_TO, ("lowest", "highest")), (AT_MOST, ("highest",)), (AT_LEAST, ("lowest",))):
            for match in pattern.finditer(text):
                fitting = [entry for entry in entries if all(entry[key] is not None for key in keys)]
                if not fitting:
                    continue
                stated = tuple(float(value.replace(",", "")) for value in match.groups())
                with self.subTest(where=where, option=name, limit=match.group(0)):
                    self.assertTrue(any(tuple(entry[key] for key in keys) == stated for entry in fitting),
                                    "%s: --%s's limits are %s, the text says '%s': %s"
                                    % (where, name, [{key: entry[key] for key in keys} for entry in fitting],
                                       match.group(0), context))

    def check_option_names(self, where, text, allowed):
        for match in OPTION.finditer(text):
            option = match.group(1)
            with self.subTest(where=where, option=option):
                self.assertTrue(option[2:] in allowed or option in FOREIGN_OPTIONS,
                                "%s names %s, which is no option of %s (another program's goes into "
                                "FOREIGN_OPTIONS): %s" % (where, option, where.split(":")[0], text.strip()))

    def check_command_line(self, where, line):
        """A shell line that runs one of the tools gives it only its options."""
        for command in re.split(r"\||&&|;|\$\(", line):
            words = command.split()
            while words and re.match(r"^[A-Z_]+=", words[0]):
                words.pop(0)
            if not words:
                continue
            tool = os.path.basename(words[0])
            if tool not in TOOLS:
                continue
            own = self.options_of(tool)
            for word in words[1:]:
                if word == "--":
                    break
                match = re.match(r"^--([a-z][a-z0-9-]*)", word)
                if match:
                    with self.subTest(where=where, option=word):
                        self.assertIn(match.group(1), own, "%s: %s has no option --%s: %s"
                                      % (where, tool, match.group(1), line))

    # -- the manual pages --

    def test_each_manual_page_lists_exactly_the_tools_options(self):
        for tool in TOOLS:
            sections = man_sections(self.page_of(tool))
            own = self.options_of(tool)
            if not own:
                self.assertNotIn("OPTIONS", sections, tool)
                continue
            listed = {}
            for heading, body in tagged_items(sections.get("OPTIONS", [])):
                names = re.findall(r"--([a-z][a-z0-9-]*)", heading)
                self.assertTrue(names, "%s(1): an OPTIONS entry names no option: %s" % (tool, heading))
                for name in names:
                    listed.setdefault(name, []).append((heading, body))
            with self.subTest(tool=tool):
                self.assertEqual(sorted(listed), sorted(own), "%s(1)'s OPTIONS against the tool's table" % tool)
            for name, entries in listed.items():
                entry = own.get(name)
                if entry is None:
                    continue
                for heading, body in entries:
                    with self.subTest(tool=tool, option=name):
                        letters = re.findall(r"(?<![\w-])-([A-Za-z0-9])(?![\w-])", heading)
                        self.assertEqual(letters, [entry["letter"]] if entry["letter"] else [],
                                         "%s(1): the short spelling of --%s" % (tool, name))
                        takes_value = re.search(r"--%s[ =]+\S" % re.escape(name), heading) is not None
                        self.assertEqual(takes_value, entry["value"] is not None,
                                         "%s(1): whether --%s takes a value: %s" % (tool, name, heading))
                self.check_man_entry(tool, name, entry, " ".join(body for _, body in entries))

    def check_man_entry(self, tool, name, entry, body):
        where = "%s(1) --%s" % (tool, name)
        with self.subTest(where=where):
            if entry["default"] is not None:
                self.assertRegex(body, r"(?i)\bdefault", "%s states no default (the tool's: %s)"
                                 % (where, entry["default"]))
            stated = {"both": [tuple(float(v.replace(",", "")) for v in m) for m in FROM_TO.findall(body)],
                      "highest": [float(v.replace(",", "")) for v in AT_MOST.findall(body)],
                      "lowest": [float(v.replace(",", "")) for v in AT_LEAST.findall(body)]}
            if entry["lowest"] is not None and entry["highest"] is not None:
                self.assertIn((entry["lowest"], entry["highest"]), stated["both"],
                              "%s does not give its limits, from %s to %s" % (where, entry["lowest"], entry["highest"]))
            elif entry["highest"] is not None:
                self.assertIn(entry["highest"], stated["highest"], "%s does not give its most" % where)
            elif entry["lowest"] is not None:
                self.assertIn(entry["lowest"], stated["lowest"], "%s does not give its least" % where)
        self.check_about_one_option(where, "--%s %s" % (name, body), body, [tool])

    def test_each_manual_page_gives_exactly_the_tools_exit_statuses(self):
        for tool in TOOLS:
            sections = man_sections(self.page_of(tool))
            statuses = sorted(heading.strip() for heading, _ in tagged_items(sections.get("EXIT STATUS", [])))
            with self.subTest(tool=tool):
                self.assertEqual(statuses, sorted(self.manuals[tool]["exits"]))

    def test_each_manual_page_names_every_setting(self):
        for tool in TOOLS:
            sections = man_sections(self.page_of(tool))
            text = " ".join(roff_text(line) for line in sections.get("ENVIRONMENT", []))
            for setting in self.manuals[tool]["settings"]:
                with self.subTest(tool=tool, setting=setting):
                    self.assertIn(setting, text)

    def test_manual_pages_name_only_their_tools_options(self):
        for tool in TOOLS:
            own = set(self.options_of(tool))
            for section, lines in man_sections(self.page_of(tool)).items():
                if section == "SEE ALSO":
                    continue
                for line in lines:
                    text = roff_text(line)
                    self.check_option_names("%s(1) %s" % (tool, section), text, own | self.every_option())
                    self.check_command_line("%s(1) %s" % (tool, section), text)
                for heading, body in tagged_items(lines):
                    if section != "OPTIONS":
                        self.check_unit("%s(1) %s" % (tool, section), heading + " " + body, [tool])

    # -- the Markdown --

    def test_markdown_names_only_the_tools_options_with_their_defaults_and_limits(self):
        for path in self.documents():
            where = os.path.relpath(path, self.source)
            with open(path, encoding="utf-8") as document:
                units, code = markdown_units(document.read())
            for unit in units:
                self.check_option_names(where, unit, self.every_option())
                self.check_unit(where, unit, TOOLS)
                for span in re.findall(r"`([^`]+)`", unit):
                    self.check_command_line(where, span)
            for line in code:
                self.check_command_line(where, line)

    def test_markdown_gives_only_exit_statuses_the_tools_have(self):
        statuses = {int(status) for tool in TOOLS for status in self.manuals[tool]["exits"]}
        for path in self.documents():
            where = os.path.relpath(path, self.source)
            if where == os.path.join("docs", "development.md"):
                continue  # the test programs' own statuses (77, a skip)
            with open(path, encoding="utf-8") as document:
                units, _ = markdown_units(document.read())
            for unit in units:
                for match in EXIT_STATUS.finditer(unit):
                    status = int(match.group(1) or match.group(2))
                    with self.subTest(where=where, status=status):
                        self.assertIn(status, statuses, "%s: exit status %d: %s" % (where, status, unit))


def heading_anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, without
    punctuation but hyphens and underscores, spaces made hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors_of(path):
    anchors, fenced = set(), False
    with open(path, encoding="utf-8") as document:
        for line in document.read().splitlines():
            if line.startswith("```"):
                fenced = not fenced
            elif not fenced and re.match(r"^#{1,6} ", line):
                anchors.add(heading_anchor(line.lstrip("#")))
    return anchors


class Links(unittest.TestCase):
    source = None

    def test_links_lead_to_files_and_headings_that_exist(self):
        for path in Docs.documents(self):
            where = os.path.relpath(path, self.source)
            with open(path, encoding="utf-8") as document:
                text = re.sub(r"```.*?```", "", document.read(), flags=re.S)
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"^[a-z]+:", target):
                    continue
                file_part, _, anchor = target.partition("#")
                linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
                with self.subTest(where=where, link=target):
                    self.assertTrue(os.path.exists(linked), "%s links to %s, which does not exist" % (where, target))
                    if anchor and linked.endswith(".md"):
                        self.assertIn(anchor, anchors_of(linked), "%s links to %s, a heading %s lacks"
                                      % (where, target, os.path.relpath(linked, self.source)))


def number(value):
    return str(int(value)) if float(value).is_integer() else str(value)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    Docs.manuals = json.loads(subprocess.run([sys.argv.pop(1), "json"], check=True, stdout=subprocess.PIPE,
                                             timeout=60).stdout)
    Docs.source = Links.source = sys.argv.pop(1)
    unittest.main()
