"""Repeated calls of every module function, on success and error paths, keep memory flat.

A leak of a few hundred bytes per call, the usual size of a lost error string or
syntax tree node, shows up after some thousand calls. Two gauges: the bytes that
malloc hands out (mallinfo2, exact for the C++ core) where the C library has it,
and the resident set size from /proc/self/statm with a tolerance for allocator
noise. Not a timing test.
"""

import ctypes
import gc
import os

import pytest

import _velorin

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's quarantine holds freed memory on purpose")

PROGRAM = """
Parent("Alice", "Bob");
Parent("Bob", "Carol");
Grandparent(x, z) :- Parent(x, y), Parent(y, z);
Parents(n? Count= x) distinct :- Parent(x);
Lonely(x) :- Parent(x), ~Parent(y, x);
"""
BROKEN_SYNTAX = "P(1);\nQ(x) :- P(x) :- R(x);\n"
BROKEN_COMPILE = "P(1); A(1); Q(x) :- P(x), A(x, y: 2);\n"
MODULE = "Base(1);\nTwice(x: 2 * b) :- Base(b);\n"


def expect(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError("%s did not raise %s" % (fn.__name__, exc.__name__))


def make_cases(root):
    roots = [str(root)]
    return [
        ("parse", 3000, lambda: _velorin.parse(PROGRAM)),
        ("parse file_name", 3000, lambda: _velorin.parse(PROGRAM, file_name="other")),
        ("parse import", 2000, lambda: _velorin.parse("import lib.Twice;\nQ(x) :- Twice(x:);", import_root=roots)),
        ("parse syntax error", 5000, lambda: expect(ValueError, _velorin.parse, BROKEN_SYNTAX)),
        ("parse missing import", 3000,
         lambda: expect(ValueError, _velorin.parse, "import no.Such;", import_root=roots)),
        ("check", 3000, lambda: _velorin.check(PROGRAM, engine="psql")),
        ("check findings", 3000, lambda: _velorin.check("Q(x) :- x > 1; R(y) :- R(y);")),
        ("check syntax error", 5000, lambda: expect(ValueError, _velorin.check, BROKEN_SYNTAX)),
        ("compile", 1500, lambda: _velorin.compile(PROGRAM, "Grandparent", limit=5, offset=1, engine="sqlite")),
        ("compile error", 1500, lambda: expect(ValueError, _velorin.compile, BROKEN_COMPILE, "Q")),
        ("compile unknown predicate", 1500, lambda: expect(ValueError, _velorin.compile, PROGRAM, "Nope")),
        ("compile engine error", 5000, lambda: expect(ValueError, _velorin.compile, PROGRAM, "Q", engine="DuckDB")),
        ("compile type error", 5000, lambda: expect(TypeError, _velorin.compile, PROGRAM, 7)),
        ("compile bad limit", 5000, lambda: expect(OverflowError, _velorin.compile, PROGRAM, "Q", limit=-1)),
        ("compile unknown keyword", 5000, lambda: expect(TypeError, _velorin.compile, PROGRAM, "Q", bogus=1)),
        ("search", 1500, lambda: _velorin.search(PROGRAM, "Grandparent", "^A.*", engine="psql")),
        ("compile_all", 1000, lambda: _velorin.compile_all(PROGRAM, engine="bigquery")),
        ("compile_all error", 1500, lambda: expect(ValueError, _velorin.compile_all, BROKEN_COMPILE)),
        ("import_root as str", 5000, lambda: expect(TypeError, _velorin.check, PROGRAM, import_root="lib")),
        ("import_root item type", 5000, lambda: expect(TypeError, _velorin.parse, PROGRAM, import_root=["a", 3])),
        ("surrogate source", 5000, lambda: expect(ValueError, _velorin.parse, "P('\ud800');")),
    ]


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def malloc_in_use():
    """Bytes handed out by malloc, or None where mallinfo2 is missing."""
    try:
        libc = ctypes.CDLL(None)
        fn = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    fn.restype = MallInfo2
    info = fn()
    return info.uordblks + info.hblkhd


def settle():
    gc.collect()


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    root = tmp_path_factory.mktemp("memory")
    (root / "lib.bx").write_text(MODULE)
    return make_cases(root)


def test_repeated_calls_keep_memory_flat(cases):
    failures = []
    for name, count, call in cases:
        for _ in range(max(50, count // 10)):  # warm-up: caches, interned strings, allocator pools
            call()
        settle()
        rss_before, heap_before = resident_bytes(), malloc_in_use()
        for _ in range(count):
            call()
        settle()
        rss_growth = resident_bytes() - rss_before
        heap_growth = None if heap_before is None else malloc_in_use() - heap_before
        # 64 bytes a call would be a real leak; RSS moves in pages and arenas.
        if heap_growth is not None and heap_growth > max(64 * count, 256 << 10):
            failures.append("%s: malloc in use grew by %d bytes over %d calls" % (name, heap_growth, count))
        if rss_growth > (4 << 20):
            failures.append("%s: RSS grew by %d KB over %d calls" % (name, rss_growth >> 10, count))
    assert not failures, "\n".join(failures)
