"""Rules injected several times into one rule, and work kept between the
predicates of one program (rules read for injection, the SQL of
self-contained rules): every predicate gets the text it gets when it is
compiled on its own, and that text runs."""

from __future__ import annotations

import sqlite3
from pathlib import Path

import pytest

import _velorin
from velorin import functions

PROGRAMS = Path(__file__).resolve().parent.parent / "programs"

# Each reading of Visible, Tagged, Sized and Card injects its rule again
# under fresh aliases and variables; Item and Hidden are read many times.
INJECTIONS = """
Item(id: 1, kind: "a", size: 2, tags: [1, 2]);
Item(id: 2, kind: "b", size: 5, tags: [2]);
Item(id: 3, kind: "a", size: 7, tags: []);
Hidden(id: 2);

Visible(id:, kind:, size:) :- Item(id:, kind:, size:), ~Hidden(id:);
Tagged(id:, tag:) :- Item(id:, tags:), tag in tags;
Sized(id:, big: size > Avg{s :- Item(size: s)}) :- Visible(id:, size:);
Pair(a:, b:) :- Visible(id: a, kind:), Visible(id: b, kind:), a < b;
Both(id:, tag:, other:) :- Tagged(id:, tag:), Tagged(id: other, tag:), id != other;
Wide(a:, b:, sa:, sb:) :-
  Visible(id: a, size: sa), Visible(id: b, size: sb), Sized(id: a, big:), Sized(id: b), big == true, a != b;
Card(id:, card: {kind:, size:}) :- Visible(id:, kind:, size:);
Same(a:, b:) :- Card(id: a, card: ca), Card(id: b, card: {kind: ca.kind, size:}), a < b, size > 1;
"""

EXPECTED = {
    "Pair": [(1, 3)],
    "Both": [(1, 2, 2), (2, 2, 1)],
    "Wide": [(3, 1, 7, 2)],
    "Same": [(1, 3)],
}


def _run(plan, engine):
    scripts = [plan["preamble"], plan["record_types"]] + [g["sql"] for g in plan["ground"]]
    if engine == "sqlite":
        conn = sqlite3.connect(":memory:")
        functions.register_sqlite(conn)
        for script in scripts:
            if script.strip():
                conn.executescript(script)
    else:
        duckdb = pytest.importorskip("duckdb")
        conn = duckdb.connect()
        functions.register_duckdb(conn)
        for script in scripts:
            if script.strip():
                conn.execute(script)
    return sorted(tuple(row) for row in conn.execute(plan["statement"]).fetchall())


@pytest.mark.parametrize("predicate", sorted(EXPECTED))
@pytest.mark.parametrize("engine", ["duckdb", "sqlite"])
def test_rules_injected_several_times_run(predicate, engine):
    plan = _velorin.compile_plan(INJECTIONS, predicate, engine=engine)
    assert _run(plan, engine) == EXPECTED[predicate]


@pytest.mark.parametrize(
    "name, source",
    [("injections", INJECTIONS)] + [(p.stem, p.read_text()) for p in sorted(PROGRAMS.glob("*.bx"))],
    ids=lambda v: v if isinstance(v, str) and "\n" not in v else "",
)
@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "psql", "bigquery"])
def test_compile_all_matches_compile_one_by_one(name, source, engine):
    try:
        together = _velorin.compile_all(source, engine=engine)
    except ValueError as e:
        # Programs with a predicate that cannot be compiled on its own (a
        # function, a recursion that unfolds to nothing) stop compile_all.
        pytest.skip(f"compile_all refuses {name}: {e}")
    assert together
    for predicate, text in together.items():
        assert _velorin.compile(source, predicate, engine=engine) == text, predicate


# S1 and S2 read R, Q and P, which are WITH tables, and Top reads them all
# again: a WITH body read again for its owner is translated again only for
# what that does beyond its text (the aliases it draws, the tables it reads),
# so the numbers of the aliases drawn after it show whether that was all.
REREAD = """
A(x: 1); A(x: 2);
P(x:, c? Count= x) distinct :- A(x:);
Q(x:, c? Sum= c) distinct :- P(x:, c:), A(x:);
R(x:, c? Sum= c) distinct :- Q(x:, c:), P(x:);
S1(x:) :- R(x:), Q(x:);
S2(x:) :- R(x:), P(x:), Q(x:);
Top(x:) :- S1(x:), S2(x:), R(x:), Q(x:), P(x:);
"""


@pytest.mark.parametrize("engine", ["duckdb", "sqlite"])
def test_with_tables_read_again_keep_numbering(engine):
    plan = _velorin.compile_plan(REREAD, "Top", engine=engine)
    statement = plan["statement"]
    defined = [line.split(" AS (")[0].removeprefix("WITH ") for line in statement.splitlines() if " AS (" in line]
    assert defined == ["t_12_A", "t_10_P", "t_8_Q", "t_5_R"]
    assert (
        "t_5_R AS R, t_8_Q AS Q, t_10_P AS P, t_5_R AS t_0_R, t_8_Q AS t_1_Q, t_5_R AS t_2_R, t_10_P AS t_3_P, "
        "t_8_Q AS t_4_Q" in statement
    )
    assert _run(plan, engine) == [(1,), (2,)]
