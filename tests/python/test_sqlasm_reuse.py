"""Work kept between the predicates of one program (rules read for
injection, the SQL of self-contained rules) gives every predicate the text
it gets when it is compiled on its own."""

from __future__ import annotations

from pathlib import Path

import pytest

import _velorin

PROGRAMS = Path(__file__).resolve().parent.parent / "programs"


@pytest.mark.parametrize("path", sorted(PROGRAMS.glob("*.bx")), ids=lambda p: p.stem)
@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "psql", "bigquery"])
def test_compile_all_matches_compile_one_by_one(path, engine):
    source = path.read_text()
    try:
        together = _velorin.compile_all(source, engine=engine)
    except ValueError as e:
        # Programs with a predicate that cannot be compiled on its own (a
        # function, a recursion that unfolds to nothing) stop compile_all.
        pytest.skip(f"compile_all refuses the program: {e}")
    assert together
    for predicate, text in together.items():
        assert _velorin.compile(source, predicate, engine=engine) == text, predicate
