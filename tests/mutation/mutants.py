"""The planted faults: every place in a driver source where one operator
applies, found on a light C++ token stream (comments, strings and
directives other than #define are not code to mutate).

Operators:
  comparison  <  <=  >  >=  ==  != each replaced by its boundary or opposite
  logical     && and || swapped
  literal     an integer literal n becomes n+1 (1 becomes 0), TRUE and FALSE swap
  condition   the condition of an if or while negated
  statement   an expression statement (a call, an assignment) deleted
  jump        a return, break, continue or goto deleted
  status      a status code swapped for another one
"""
import re
from dataclasses import dataclass

COMPARISONS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
LOGICAL = {"&&": "||", "||": "&&"}
BOOLEANS = {"TRUE": "FALSE", "FALSE": "TRUE"}
# Each status becomes one a caller tells apart from it.
STATUSES = {
    "EFI_SUCCESS": "EFI_UNSUPPORTED",
    "EFI_INVALID_PARAMETER": "EFI_UNSUPPORTED",
    "EFI_UNSUPPORTED": "EFI_INVALID_PARAMETER",
    "EFI_BUFFER_TOO_SMALL": "EFI_DEVICE_ERROR",
    "EFI_DEVICE_ERROR": "EFI_OUT_OF_RESOURCES",
    "EFI_OUT_OF_RESOURCES": "EFI_DEVICE_ERROR",
    "EFI_NOT_FOUND": "EFI_UNSUPPORTED",
    "EFI_NOT_STARTED": "EFI_NOT_FOUND",
}
JUMPS = {"return", "break", "continue", "goto"}
KEYWORDS = JUMPS | {"if", "else", "for", "while", "do", "switch", "case", "default", "sizeof", "static_assert",
                    "typedef", "struct", "const", "static", "extern", "inline", "constexpr", "template",
                    "typename", "decltype", "__asm__", "__attribute__", "alignas", "VOID", "void"}
# The token after an identifier that opens an expression statement.
STATEMENT_SECOND = {"(", ".", "->", "=", "[", "+=", "-=", "|=", "&=", "^=", "<<=", ">>=", "++", "--"}

TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>[uUL]?"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<directive>\#[ \t]*(?!define)\w+(?:\\\n|[^\n])*)
  | (?P<define>\#[ \t]*define)
  | (?P<number>(?:0[xX][0-9A-Fa-f]+|\d+)[uUlL]*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<op><<=|>>=|->|\+\+|--|<<|>>|<=|>=|==|!=|&&|\|\||\+=|-=|\*=|/=|\|=|&=|\^=|::|[^\s])
""", re.VERBOSE | re.DOTALL)


@dataclass(frozen=True)
class Token:
    kind: str
    text: str
    start: int
    end: int


@dataclass(frozen=True)
class Mutant:
    path: str  # relative to the repository
    operator: str
    start: int
    end: int
    original: str
    replacement: str
    line: int
    line_text: str
    occurrence: int = 0

    @property
    def change(self):
        original, replacement = squeeze(self.original), squeeze(self.replacement)
        suffix = f" #{self.occurrence}" if self.occurrence else ""
        return f"{self.operator} '{original}' -> '{replacement}'{suffix}"

    @property
    def key(self):
        """Stable across line shifts: the file, the change and the line's text."""
        return f"{self.path}\t{self.change}\t{self.line_text}"

    def apply(self, text):
        return text[:self.start] + self.replacement + text[self.end:]


def squeeze(text):
    return " ".join(text.split())


def tokens(text):
    found = []
    for match in TOKEN.finditer(text):
        kind = match.lastgroup
        if kind not in ("space", "comment", "string", "directive"):
            found.append(Token(kind, match.group(), match.start(), match.end()))
    return found


def matching(toks, index, opening, closing):
    """Index of the token closing the bracket opened at index."""
    depth = 0
    for position in range(index, len(toks)):
        if toks[position].text == opening:
            depth += 1
        elif toks[position].text == closing:
            depth -= 1
            if depth == 0:
                return position
    return len(toks) - 1


def statement_end(toks, index):
    """Index of the ';' ending the statement that starts at index."""
    depth = 0
    for position in range(index, len(toks)):
        text = toks[position].text
        if text in "([{":
            depth += 1
        elif text in ")]}":
            depth -= 1
        elif text == ";" and depth == 0:
            return position
    return None


def excluded_spans(toks):
    """Token ranges never mutated: static assertions (the build checks them)
    and all but the first number of a GUID initializer (one wrong byte is as
    good as another against the GUIDs' text-form check)."""
    spans = []
    for index, tok in enumerate(toks):
        if tok.text == "static_assert":
            spans.append((index, matching(toks, index + 1, "(", ")")))
        elif tok.text == "EFI_GUID" and index + 3 < len(toks) and toks[index + 2].text == "=" \
                and toks[index + 3].text == "{":
            close = matching(toks, index + 3, "{", "}")
            numbers = [position for position in range(index + 3, close) if toks[position].kind == "number"]
            spans.extend((position, position) for position in numbers[1:])
    excluded = set()
    for first, last in spans:
        excluded.update(range(first, last + 1))
    return excluded


def template_brackets(toks):
    """Indices of '<' and '>' that bracket template arguments, not compare."""
    brackets = set()
    for index in range(len(toks) - 2):
        if toks[index].text == "<" and toks[index + 1].kind == "ident" and toks[index + 2].text == ">":
            brackets.update((index, index + 2))
    return brackets


def literal_replacement(text):
    match = re.match(r"(0[xX])?([0-9A-Fa-f]+)([uUlL]*)$", text)
    prefix, digits, suffix = match.groups()
    value = int(digits, 16 if prefix else 10)
    value = 0 if value == 1 else value + 1
    return (prefix + format(value, f"0{len(digits)}X") if prefix else str(value)) + suffix


def statement_starts(toks):
    """Token indices where a statement inside a function body starts."""
    starts = set()
    stack = []  # per open brace: True when it holds statements
    parentheses = 0  # a for header's clauses are not statements
    for index, tok in enumerate(toks):
        previous = toks[index - 1].text if index else ""
        if tok.text == "(":
            parentheses += 1
        elif tok.text == ")":
            parentheses -= 1
        if parentheses:
            continue
        if tok.text == "{":
            body = previous in (")", "else", "do", "const") and (stack == [] or stack[-1]) or \
                (stack and stack[-1] and previous in ("{", "}", ";"))
            stack.append(bool(body))
        elif tok.text == "}" and stack:
            stack.pop()
        if not stack or not stack[-1]:
            continue
        if previous in (";", "{", "}", "else") and tok.text != "}":
            starts.add(index)
        if tok.text in ("if", "while", "for") and index + 1 < len(toks) and toks[index + 1].text == "(":
            close = matching(toks, index + 1, "(", ")")
            if close + 1 < len(toks) and toks[close + 1].text != "{":
                starts.add(close + 1)
    return starts


def function_ends(toks):
    """Indices of the '}' that close function bodies."""
    ends = set()
    depth = 0
    opened_body = False
    for index, tok in enumerate(toks):
        if tok.text == "{":
            if depth == 0:
                opened_body = index > 0 and toks[index - 1].text in (")", "const")
            depth += 1
        elif tok.text == "}":
            depth -= 1
            if depth == 0 and opened_body:
                ends.add(index)
    return ends


def find_mutants(path, text):
    """Every mutant of one source, in source order."""
    toks = tokens(text)
    excluded = excluded_spans(toks)
    templates = template_brackets(toks)
    starts = statement_starts(toks)
    ends = function_ends(toks)
    in_source = path.endswith(".cpp")
    sites = []

    def add(operator, first, last, replacement):
        start, end = toks[first].start, toks[last].end
        sites.append((operator, start, end, text[start:end], replacement))

    for index, tok in enumerate(toks):
        if index in excluded:
            continue
        previous = toks[index - 1].text if index else ""
        if tok.kind == "op" and tok.text in COMPARISONS and index not in templates:
            add("comparison", index, index, COMPARISONS[tok.text])
        elif tok.kind == "op" and tok.text in LOGICAL:
            add("logical", index, index, LOGICAL[tok.text])
        elif tok.kind == "number":
            add("literal", index, index, literal_replacement(tok.text))
        elif tok.text in BOOLEANS and previous != "define":
            add("literal", index, index, BOOLEANS[tok.text])
        elif tok.text in STATUSES and in_source:
            add("status", index, index, STATUSES[tok.text])
        if tok.text in ("if", "while") and index + 1 < len(toks) and toks[index + 1].text == "(":
            close = matching(toks, index + 1, "(", ")")
            condition = text[toks[index + 2].start:toks[close - 1].end]
            add("condition", index + 1, close, "(!(" + condition + "))")
        if index in starts and in_source:
            end = statement_end(toks, index)
            if end is None:
                continue
            # A function's last return cannot go: the build refuses the fall-through.
            last_in_body = end + 1 in ends
            if tok.text in JUMPS and not (tok.text == "return" and last_in_body):
                add("jump", index, end, ";")
            elif tok.kind == "ident" and tok.text not in KEYWORDS and index + 1 < len(toks) \
                    and (toks[index + 1].text in STATEMENT_SECOND or index + 1 in templates):
                add("statement", index, end, ";")
            elif tok.text == "*" and index + 2 < len(toks) and toks[index + 1].kind == "ident" \
                    and toks[index + 2].text == "=":
                add("statement", index, end, ";")  # a write through an out parameter

    mutants = []
    seen = {}
    for operator, start, end, original, replacement in sorted(sites, key=lambda site: (site[1], site[0])):
        line = text.count("\n", 0, start) + 1
        line_text = squeeze(text.splitlines()[line - 1])
        identity = (operator, original, replacement, line_text)
        occurrence = seen.get(identity, 0)
        seen[identity] = occurrence + 1
        mutants.append(Mutant(path, operator, start, end, original, replacement, line, line_text, occurrence))
    return mutants
