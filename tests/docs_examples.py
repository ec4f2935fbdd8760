"""The README's and the docs pages' commands and Python examples, as the tests
that run them read them.

A Python example is a ```python block after a line `<!-- example: NAME -->`;
a ```text block right after it is what it prints. A command is a `$ ` line of
a ```console block, followed by what it prints. In what a page shows as
printed, `...` stands for any text (a whole line of it: any lines) and every
number is taken as any number, since times, sizes and counts vary."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
DOCS = ROOT / "docs"

_BLOCK = re.compile(r"(?:<!-- example: (?P<name>[\w-]+) -->\n)?```(?P<lang>\w*)\n(?P<body>.*?)```\n", re.S)
_NUMBER = re.compile(r"\d[\d,]*(?:\.\d+)?")


def pages():
    """The README and every docs page."""
    return [README, *sorted(DOCS.glob("*.md"))]


def blocks(page):
    """(name or None, language, body, the block after it or None) of each fenced block of a page."""
    text = page.read_text()
    found = list(_BLOCK.finditer(text))
    out = []
    for i, m in enumerate(found):
        nxt = found[i + 1] if i + 1 < len(found) else None
        after = nxt if nxt is not None and not text[m.end():nxt.start()].strip() else None
        out.append((m["name"], m["lang"], m["body"], after))
    return out


def examples():
    """{name: (code, what it prints or None, page)} of every named Python example."""
    out = {}
    for page in pages():
        for name, lang, body, after in blocks(page):
            if name is None:
                continue
            assert name not in out, f"example {name!r} is named twice"
            printed = after["body"] if after is not None and after["lang"] == "text" and not after["name"] else None
            out[name] = (body, printed, page)
    return out


def example(name, **settings):
    """The code of example `name`, each `NAME = ...` line of `settings` given the value the test has
    (a server on loopback in place of the user's)."""
    code = examples()[name][0]
    for key, value in settings.items():
        line = re.compile(rf"^{key} = .*$", re.M)
        assert line.search(code), f"example {name!r} has no line {key} = ..."
        code = line.sub(lambda _: f"{key} = {value!r}", code, count=1)
    return code


def commands():
    """{command: (what it prints, page)} of every `$ ` line of a console block."""
    out = {}
    for page in pages():
        for _, lang, body, _ in blocks(page):
            if lang != "console":
                continue
            command, shown = None, []
            for line in body.splitlines() + ["$ "]:
                if line.startswith("$ "):
                    if command:
                        out[command] = ("\n".join(shown), page)
                    command, shown = line[2:].strip(), []
                else:
                    shown.append(line)
    return out


def _pattern(line):
    parts = []
    for piece in re.split(r"(\.\.\.)", line.rstrip()):
        if piece == "...":
            parts.append(".*")
        else:
            parts.append(r"\d[\d,]*(?:\.\d+)?".join(re.escape(p) for p in _NUMBER.split(piece)))
    return re.compile("".join(parts) + r"\s*")


def shows(shown, printed):
    """Whether `printed` holds the lines `shown` in their order (a line `...` skips any lines;
    without one, the lines follow each other)."""
    real = printed.splitlines()
    at, gap = 0, False
    for line in shown.strip("\n").splitlines():
        if line.strip() == "...":
            gap = True
            continue
        pattern = _pattern(line)
        while at < len(real) and not pattern.fullmatch(real[at]):
            if not gap:
                return False
            at += 1
        if at == len(real):
            return False
        at, gap = at + 1, False
    return True
