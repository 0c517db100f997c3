"""Line and column of a syntax error, recovered from its rendering.

The compiler reports a syntax error as text only: "Parsing:\\n", up to 300
bytes of context before the offending text, that text (or "<EMPTY>"), up to
300 bytes after it, then the message. It carries no offsets, so the position
is found by locating that window in the program:

- Errors found while removing comments (unbalanced brackets, a line break in
  a string) show the file text itself; errors of import statements show the
  file text after comment removal. The program is parsed once more behind
  512 blank lines, so the context before the error is always cut at exactly
  300 bytes and the error starts 300 bytes into the window: exact.
- Every other statement is parsed as a text of its own, so its errors show
  that statement only. When the context before the error is shorter than the
  300-byte cut and the offending text is not empty, the window is the whole
  statement and nothing tells where in it the error lies: then only the
  statement is known.
- When the window occurs at several places (repeated text), or nowhere (an
  error inside an imported file), the position is unknown.

The comment removal, statement splitting and stripping below mirror the
parser's own rules, so that positions in its comment-free text can be mapped
back to the file.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Iterator, List, Optional, Tuple

__all__ = ["Position", "syntax_error_position"]

CUT = 300
PADDING = "\n" * 512
EMPTY = b"<EMPTY>"


@dataclass(frozen=True)
class Position:
    line: int
    column: int
    exact: bool  # False: the error lies in the statement that starts here


def _walk(text: str) -> Iterator[Tuple[int, int, int]]:
    """The parser's character walker: yields (index, depth, status) for every
    character it reports; comment text is never reported. Status 1 is a
    closing bracket that matches nothing, 2 a line break inside a
    double-quoted string."""
    stack: List[str] = []
    pos, n = -1, len(text)
    closing = {")": "(", "]": "[", "}": "{"}
    while True:
        pos += 1
        if pos >= n:
            return
        c = text[pos]
        top = stack[-1] if stack else ""
        if top == '"':
            if c == "\n":
                yield pos, 0, 2
                continue
            if c == '"':
                stack.pop()
        elif top == "#":
            if c == "\n":
                stack.pop()
                yield pos, len(stack), 0
            continue
        elif top == "'":
            if c == "'":
                stack.pop()
            elif c == "\\":
                stack.append("\\")
        elif top == "\\":
            stack.pop()
        elif top == "`":
            if c == "`":
                stack.pop()
        elif top == "/":
            if text.startswith("*/", pos):
                stack.pop()
                pos += 1
            continue
        elif top == "3":
            if text.startswith('"""', pos):
                stack[-1] = "1"
                stack.append("1")
                yield pos, len(stack) - 2, 0
                continue
        elif top == "1":
            stack.pop()
        else:
            if c == "#":
                stack.append("#")
                continue
            if text.startswith('"""', pos):
                stack.extend(["3", "1", "1"])
                yield pos, len(stack) - 2, 0
                continue
            if c in "\"'`":
                stack.append(c)
            elif text.startswith("/*", pos):
                stack.append("/")
                pos += 1
                continue
            elif c in "([{":
                stack.append(c)
            elif c in closing:
                if top == closing[c]:
                    stack.pop()
                else:
                    yield pos, 0, 1
                    continue
        yield pos, len(stack), 0


def _remove_comments(text: str) -> Tuple[str, List[int]]:
    """The comment-free text and, for each of its characters, its index in
    ``text``."""
    offsets = [i for i, _, _ in _walk(text)]
    return "".join(text[i] for i in offsets), offsets


def _is_whole(text: str) -> bool:
    last = None
    for step in _walk(text):
        last = step
    return last is None or (last[1] == 0 and last[2] == 0)


def _strip(text: str, start: int, end: int) -> Tuple[int, int]:
    while True:
        while start < end and text[start] in " \t\n\f\r":
            start += 1
        while end > start and text[end - 1] in " \t\n\f\r":
            end -= 1
        if end - start >= 2 and text[start] == "(" and text[end - 1] == ")" and _is_whole(text[start + 1:end - 1]):
            start, end = start + 1, end - 1
            continue
        return start, end


def _statements(text: str) -> List[Tuple[int, int]]:
    """The bounds of the stripped, non-empty statements of comment-free text."""
    cuts = [i for i, depth, status in _walk(text) if depth == 0 and status == 0 and text[i] == ";"]
    bounds, start = [], 0
    for cut in cuts + [len(text)]:
        s, e = _strip(text, start, cut)
        if e > s:
            bounds.append((s, e))
        start = cut + 1
    return bounds


def _split_rendering(rendering: Optional[str]) -> Optional[Tuple[bytes, str]]:
    if not rendering or not rendering.startswith("Parsing:\n"):
        return None
    mark = rendering.rfind("\n\n[ Error ] ")
    if mark < 0:
        return None
    return rendering[len("Parsing:\n"):mark].encode("utf-8"), rendering[mark:]


def _boundary(data: bytes, i: int) -> bool:
    return i <= 0 or i >= len(data) or (data[i] & 0xC0) != 0x80


def _move_options(data: bytes, c: int) -> Tuple[int, ...]:
    """Where a cut at byte ``c`` may land: at ``c`` on a character boundary,
    else at the boundary before or after it."""
    if _boundary(data, c):
        return (c,)
    before, after = c, c
    while not _boundary(data, before):
        before -= 1
    while not _boundary(data, after):
        after += 1
    return before, after


def _cut_ok(data: bytes, window_start: int, error_start: int) -> bool:
    """Whether the context before an error starting at ``error_start``, cut
    300 bytes before it, starts at ``window_start``."""
    c = error_start - CUT
    if c <= 0:
        return window_start == 0
    return window_start in _move_options(data, c)


def _after_ok(data: bytes, window_end: int, error_end: int) -> bool:
    """Whether the context after an error ending at ``error_end``, cut 300
    bytes after it, ends at ``window_end``."""
    c = error_end + CUT
    if c >= len(data):
        return window_end == len(data)
    return window_end in _move_options(data, c)


def _occurrences(data: bytes, part: bytes) -> List[int]:
    found, i = [], data.find(part)
    while i >= 0:
        found.append(i)
        i = data.find(part, i + 1)
    return found


def _starts(data: bytes, window: bytes) -> Tuple[List[Tuple[int, int]], List[int]]:
    """Where the error may start in ``data``, given the rendered window:
    (pairs of an exact byte offset and the window's start, starts of windows
    in which the error's start is unknown). Both cuts of the context must fit:
    the one before the error and the one after it."""
    exact, unknown = [], []
    for occ in _occurrences(data, window):
        if occ == 0:
            unknown.append(occ)
            continue
        end = occ + len(window)
        for k in range(CUT - 3, CUT + 4):
            s = occ + k
            if s >= end or not _boundary(data, s) or not _cut_ok(data, occ, s):
                continue
            # The offending text is not empty: it ends somewhere after s.
            if any(_boundary(data, e) and _after_ok(data, end, e) for e in range(max(s + 1, end - CUT - 3), end + 1)):
                exact.append((s, occ))
    j = window.find(EMPTY)
    while j >= 0:
        rest = window[:j] + window[j + len(EMPTY):]
        for occ in _occurrences(data, rest):
            if _cut_ok(data, occ, occ + j) and _after_ok(data, occ + len(rest), occ + j):
                exact.append((occ + j, occ))
        j = window.find(EMPTY, j + 1)
    return exact, unknown


def _char_offset(data: bytes, byte_offset: int) -> int:
    return len(data[:byte_offset].decode("utf-8", "replace"))


def _line_column(source: str, offset: int) -> Tuple[int, int]:
    line = source.count("\n", 0, offset) + 1
    return line, offset - (source.rfind("\n", 0, offset) + 1) + 1


def syntax_error_position(source: str, rendering: str,
                          reparse: Callable[[str], Optional[str]]) -> Optional[Position]:
    """The position in ``source`` of the syntax error rendered as
    ``rendering``, or None when it cannot be determined. ``reparse`` parses
    a program text and returns its syntax error rendering (None when it
    parses)."""
    original = _split_rendering(rendering)
    padded_rendering = reparse(PADDING + source)
    padded = _split_rendering(padded_rendering)
    if original is None or padded is None or original[1] != padded[1]:
        return None
    window = padded[0]
    pad = len(PADDING)
    stripped, offsets = _remove_comments(source)
    statements = _statements(stripped)
    statement_starts = {s for s, _ in statements}
    exact: set = set()
    inexact: set = set()

    # The whole text, as written and without comments, behind the padding.
    # A window that starts right at a statement is that statement's own
    # rendering, whose context was not cut: those are left to the loop below.
    contexts = (
        (PADDING + source, lambda i: i, {offsets[s] for s in statement_starts}),
        (PADDING + stripped, lambda i: offsets[i] if i < len(offsets) else len(source), statement_starts),
    )
    for text, to_source, starts in contexts:
        data = text.encode("utf-8")
        found, _ = _starts(data, window)
        for s, occ in found:
            i, window_start = _char_offset(data, s) - pad, _char_offset(data, occ) - pad
            if i >= 0 and window_start not in starts:
                exact.add(to_source(i))

    # One statement on its own.
    for start, end in statements:
        data = stripped[start:end].encode("utf-8")
        found, unknown = _starts(data, window)
        for s, _ in found:
            i = start + _char_offset(data, s)
            exact.add(offsets[i] if i < len(offsets) else len(source))
        if unknown:
            inexact.add(offsets[start])

    if len(exact) == 1:
        return Position(*_line_column(source, exact.pop()), exact=True)
    if not exact and len(inexact) == 1:
        return Position(*_line_column(source, inexact.pop()), exact=False)
    return None
