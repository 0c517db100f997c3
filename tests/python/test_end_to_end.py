"""Fixture programs compiled and run on real engines.

Each program under tests/programs/ states its expected rows in comment lines
"# expect Predicate [[row], ...]". The compiled SQL runs on DuckDB and SQLite
(and PostgreSQL when a server could be started); for the engines that cannot
run here, the text must parse with sqlglot in that dialect.
"""

from __future__ import annotations

import json
import re
import sqlite3
from pathlib import Path

import pytest

import _velorin
from velorin import functions

PROGRAMS = Path(__file__).resolve().parent.parent / "programs"


def _cases():
    for path in sorted(PROGRAMS.glob("*.bx")):
        source = path.read_text()
        for m in re.finditer(r"^# expect (\w+) (.*)$", source, re.M):
            yield pytest.param(path.name, m.group(1), json.loads(m.group(2)), id=f"{path.stem}-{m.group(1)}")


def _psql_expected(file, predicate, rows):
    """Rows on PostgreSQL, where a program states them separately."""
    source = (PROGRAMS / file).read_text()
    m = re.search(rf"^# expect-psql {predicate} (.*)$", source, re.M)
    return json.loads(m.group(1)) if m else rows


CASES = list(_cases())


def _normalise(rows):
    def value(v):
        if isinstance(v, float):
            return round(v, 6)
        if hasattr(v, "__float__") and not isinstance(v, (int, bool)):
            return round(float(v), 6)  # Decimal from PostgreSQL numeric
        if isinstance(v, str) and v[:1] in "[{":
            try:
                return json.loads(v)  # lists and records travel as JSON on SQLite
            except ValueError:
                return v
        return v

    return sorted((tuple(value(v) for v in row) for row in rows), key=repr)


def _run_sqlite(plan):
    conn = sqlite3.connect(":memory:")
    functions.register_sqlite(conn)
    for script in [plan["preamble"], plan["record_types"]] + [g["sql"] for g in plan["ground"]]:
        if script.strip():
            conn.executescript(script)
    return conn.execute(plan["statement"]).fetchall()


def _run_duckdb(plan):
    duckdb = pytest.importorskip("duckdb")
    conn = duckdb.connect()
    functions.register_duckdb(conn)
    for script in [plan["preamble"], plan["record_types"]] + [g["sql"] for g in plan["ground"]]:
        if script.strip():
            conn.execute(script)
    return conn.execute(plan["statement"]).fetchall()


def _run_psql(plan, dsn):
    psycopg = pytest.importorskip("psycopg")
    with psycopg.connect(dsn, autocommit=True) as conn:
        functions.register_postgres(conn)
        for script in [plan["preamble"], plan["record_types"]] + [g["sql"] for g in plan["ground"]]:
            if script.strip():
                conn.execute(script)
        return conn.execute(plan["statement"]).fetchall()


def _expected(rows):
    return _normalise([tuple(r) for r in rows])


@pytest.mark.parametrize("file, predicate, rows", CASES)
@pytest.mark.parametrize("engine", ["duckdb", "sqlite"])
def test_fixture_rows(file, predicate, rows, engine):
    source = (PROGRAMS / file).read_text()
    plan = _velorin.compile_plan(source, predicate, engine=engine)
    run = _run_duckdb if engine == "duckdb" else _run_sqlite
    assert _normalise(run(plan)) == _expected(rows)


@pytest.mark.parametrize("file, predicate, rows", CASES)
def test_fixture_rows_postgres(file, predicate, rows, postgres_dsn):
    source = (PROGRAMS / file).read_text()
    plan = _velorin.compile_plan(source, predicate, engine="psql")
    assert _normalise(_run_psql(plan, postgres_dsn)) == _expected(_psql_expected(file, predicate, rows))


@pytest.mark.parametrize("file, predicate, rows", CASES)
def test_compile_matches_plan(file, predicate, rows):
    """compile's text is the plan's pieces in order."""
    source = (PROGRAMS / file).read_text()
    for engine in ("duckdb", "sqlite", "psql"):
        plan = _velorin.compile_plan(source, predicate, engine=engine)
        text = _velorin.compile(source, predicate, engine=engine)
        assert text.startswith(plan["preamble"] + plan["record_types"])
        assert text.endswith(plan["statement"])
        for g in plan["ground"]:
            assert g["sql"] in text


@pytest.mark.parametrize("file, predicate, rows", CASES)
@pytest.mark.parametrize("engine", ["bigquery", "trino", "presto", "databricks"])
def test_other_engines_parse_with_sqlglot(file, predicate, rows, engine):
    sqlglot = pytest.importorskip("sqlglot")
    from sqlglot import exp
    from sqlglot.errors import ErrorLevel

    source = (PROGRAMS / file).read_text()
    sql = _velorin.compile(source, predicate, engine=engine)
    statements = sqlglot.parse(sql, read=engine, error_level=ErrorLevel.RAISE)
    assert statements and all(s is not None for s in statements)
    for statement in statements:
        assert not isinstance(statement, exp.Command), statement.sql()


def _rows(engine, plan, dsn=None):
    if engine == "duckdb":
        return _run_duckdb(plan)
    if engine == "sqlite":
        return _run_sqlite(plan)
    return _run_psql(plan, dsn)


SEARCHED = 'Word(w:, n:) :- w in ["apple", "banana", "cherry"], n == Length(w);'


@pytest.mark.parametrize("engine", ["duckdb", "sqlite", "psql"])
def test_search_and_pagination_run(engine, request):
    dsn = request.getfixturevalue("postgres_dsn") if engine == "psql" else None

    def run(text):
        # A compiled text is the preamble followed by one statement.
        plan = {"preamble": "", "record_types": "", "ground": [], "statement": text}
        if engine == "sqlite":
            conn = sqlite3.connect(":memory:")
            functions.register_sqlite(conn)
            conn.create_function("REGEXP", 2, lambda p, s: int(__import__("re").search(p, s) is not None))
            return conn.execute(text).fetchall()
        return _rows(engine, plan, dsn)

    def statement(text):
        return text[text.index("SELECT * FROM ("):]

    found = run(statement(_velorin.search(SEARCHED, "Word", "an+a", engine=engine)))
    assert _normalise(found) == [("banana", 6)]
    found = run(statement(_velorin.search(SEARCHED, "Word", "^6$", engine=engine)))
    assert _normalise(found) == [("banana", 6), ("cherry", 6)]
    page = run(statement(_velorin.compile(SEARCHED, "Word", limit=1, offset=1, engine=engine)))
    assert len(page) == 1
    rest = run(statement(_velorin.compile(SEARCHED, "Word", offset=1, engine=engine)))
    assert len(rest) == 2


def test_postgres_record_types_are_idempotent_and_only_used_ones_declared(postgres_dsn):
    psycopg = pytest.importorskip("psycopg")
    source = (PROGRAMS / "records.bx").read_text()
    plan = _velorin.compile_plan(source, "Place", engine="psql")
    declared = plan["record_types"]
    assert declared.count("create type") == 2  # the card and its nested place
    assert declared.index("big") < declared.index("who")  # the inner type comes first
    # Roster builds records too, but Place's SQL never casts to them.
    roster = _velorin.compile_plan(source, "Roster", engine="psql")["record_types"]
    assert roster and roster not in declared
    for name in (line.split("typname = '")[1].split("'")[0] for line in roster.splitlines()):
        assert name not in plan["statement"]
    with psycopg.connect(postgres_dsn, autocommit=True) as conn:
        for _ in range(2):  # declarations run twice without error
            conn.execute(plan["preamble"])
            conn.execute(declared)
            rows = conn.execute(plan["statement"]).fetchall()
        assert _normalise(rows) == _expected([["Oslo", "false"], ["Oslo", "true"], ["Rome", "true"]])
