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
