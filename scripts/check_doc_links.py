#!/usr/bin/env python3
"""Checks the relative links between the repository's Markdown documents.

    python3 scripts/check_doc_links.py [--root DIR]

Every Markdown file git tracks below DIR (default: the repository holding
this script) is read; each inline link [text](target) whose target is not
a URL must name a file or folder that exists, and a #fragment must name a
heading of the target (or of the same file), as the usual Markdown
renderers make anchors: lower case, punctuation other than hyphens and
underscores dropped, spaces to hyphens, repeats numbered -1, -2, ...
Links inside code spans and fenced blocks are not links. Prints each
broken link as file:line: target (why) and exits 1 when there is one.
"""

import argparse
import os
import re
import subprocess
import sys

LINK = re.compile(r"\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def slug(text):
    text = re.sub(r"`([^`]*)`", r"\1", text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def prose_lines(path):
    """(line number, text) of the lines outside fenced blocks, code spans blanked."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.lstrip().startswith(("```", "~~~")):
                fenced = not fenced
                continue
            if fenced or line.startswith("    "):
                continue
            yield number, re.sub(r"`[^`]*`", "", line)


def headings(path):
    """The anchors of a document's headings, code spans read as text."""
    found = set()
    seen = {}
    fenced = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.lstrip().startswith(("```", "~~~")):
                fenced = not fenced
                continue
            match = None if fenced else HEADING.match(line)
            if match:
                base = slug(match.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
    return found


def markdown_files(root):
    """The tree's documents: git's list, or, in a copy without git (a
    mutation tree), every .md outside hidden and build folders."""
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard", "*.md"],
                            capture_output=True, text=True)
    if listed.returncode == 0:
        return [name for name in listed.stdout.split() if os.path.exists(os.path.join(root, name))]
    found = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = [name for name in subfolders if not name.startswith((".", "build"))]
        found += [os.path.relpath(os.path.join(folder, name), root) for name in files if name.endswith(".md")]
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    root = os.path.abspath(parser.parse_args().root)
    documents = sorted(os.path.join(root, name) for name in markdown_files(root))
    broken = 0
    links = 0
    for document in documents:
        for number, line in prose_lines(document):
            for match in LINK.finditer(line):
                target = match.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue
                links += 1
                name, _, fragment = target.partition("#")
                path = os.path.normpath(os.path.join(os.path.dirname(document), name)) if name else document
                why = None
                if not os.path.exists(path):
                    why = "no such file"
                elif fragment and path.endswith(".md") and fragment not in headings(path):
                    why = "no such heading"
                if why:
                    broken += 1
                    print(f"{os.path.relpath(document, root)}:{number}: {target} ({why})")
    print(f"{len(documents)} documents, {links} relative links, {broken} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
