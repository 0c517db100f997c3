"""Helper SQL functions on SQLite, DuckDB and PostgreSQL connections, case by
case, NULLs and empty groups included."""

from __future__ import annotations

import decimal
import math

import pytest

from velorin import functions

# ---- SQLite ------------------------------------------------------------------


@pytest.fixture
def sqlite_db(sqlite_conn):
    functions.register_sqlite(sqlite_conn)
    return sqlite_conn


@pytest.mark.parametrize("expression, expected", [
    # in: IN_LIST(element, list)
    ("IN_LIST(2, JSON_ARRAY(1, 2))", 1),
    ("IN_LIST(3, '[1,2]')", 0),
    ("IN_LIST(2.0, '[2]')", 1),
    ("IN_LIST('a', '[\"a\",\"b\"]')", 1),
    ("IN_LIST(JSON_ARRAY(1), '[[1],[2]]')", 1),
    ("IN_LIST(JSON_OBJECT('a', 1), '[{\"a\":1}]')", 1),
    ("IN_LIST('[x', '[\"[x\"]')", 1),
    ("IN_LIST(NULL, '[1]')", None),
    ("IN_LIST(1, NULL)", None),
    ("IN_LIST(1, '[]')", 0),
    # Join
    ("JOIN_STRINGS('[\"a\",null,\"b\"]', '-')", "a-b"),
    ("JOIN_STRINGS('[1,2.5]', '|')", "1|2.5"),
    ("JOIN_STRINGS('[]', ',')", ""),
    ("JOIN_STRINGS(NULL, ',')", None),
    ("JOIN_STRINGS('[\"a\"]', NULL)", None),
    # Sort: NULLs last, numbers before texts
    ("SortList('[3,null,1]')", "[1,3,null]"),
    ("SortList('[\"b\",\"a\",2]')", "[2,\"a\",\"b\"]"),
    ("SortList('[]')", "[]"),
    ("SortList(NULL)", None),
    # MagicalEntangle keeps its value only for selector 0
    ("MagicalEntangle(5, 0)", 5),
    ("MagicalEntangle(5, 1)", None),
    ("MagicalEntangle(5, NULL)", None),
    # If, read the way SQLite reads conditions
    ("IF(1 > 0, 'a', 'b')", "a"),
    ("IF(0, 'a', 'b')", "b"),
    ("IF(NULL, 'a', 'b')", "b"),
    ("IF(0.5, 'a', 'b')", "a"),
    ("IF('2x', 'a', 'b')", "a"),
    ("IF('abc', 'a', 'b')", "b"),
    # REGEXP, as search writes it
    ("'abc' REGEXP 'b.'", 1),
    ("'abc' REGEXP '^b'", 0),
    ("NULL REGEXP 'a'", None),
    # BigQuery-style list functions of the base templates
    ("SPLIT('a,b', ',')", "[\"a\",\"b\"]"),
    ("SPLIT('', ',')", "[\"\"]"),
    ("ARRAY_CONCAT('[1]', JSON_ARRAY(2, 3))", "[1,2,3]"),
    ("ARRAY_CONCAT(NULL, '[1]')", None),
    ("ARRAY_LENGTH('[1,2]')", 2),
    ("GENERATE_ARRAY(0, 3)", "[0,1,2,3]"),
    ("GENERATE_ARRAY(1, 0)", "[]"),
    # Log is the natural logarithm; the two-argument LOG stays SQLite's
    ("LOG(1)", 0.0),
    ("LOG(10, 100)", 2.0),
    ("LOG(NULL)", None),
    ("LOG(-1)", None),
    # Built into SQLite: the templates call them as they are
    ("Printf('%d-%s', 3, 'x')", "3-x"),
    ("CAST(JULIANDAY('2024-03-01') - JULIANDAY('2024-02-01') AS INT64)", 29),
    ("DATE('2024-01-30', 3 || ' days')", "2024-02-02"),
])
def test_sqlite_scalars(sqlite_db, expression, expected):
    assert sqlite_db.execute(f"SELECT {expression}").fetchone()[0] == expected


ROWS = "(SELECT 'a' AS v, 3 AS k, 1 AS g UNION ALL SELECT 'b', 1, 1 UNION ALL SELECT 'c', 2, 1 " \
       "UNION ALL SELECT 'd', NULL, 1 UNION ALL SELECT 'x', 5, 2 UNION ALL SELECT 'y', 5, 2)"


@pytest.mark.parametrize("aggregate, expected", [
    ("ArgMin(v, k, 1)", {1: '["b"]', 2: '["x"]'}),
    ("JSON_EXTRACT(ArgMin(v, k, 1), '$[0]')", {1: "b", 2: "x"}),
    ("ArgMax(v, k, 2)", {1: '["a","c"]', 2: '["x","y"]'}),
    ("ArgMax(v, k, 1)", {1: '["a"]', 2: '["x"]'}),
    ("ArgMin(v, k, 0)", {1: None, 2: None}),
    # The Array form (k NULL) keeps rows with a NULL key, last.
    ("ArgMin(v, k, NULL)", {1: '["b","c","a","d"]', 2: '["x","y"]'}),
    ("ArgMin(JSON_OBJECT('v', v), k, 1)", {1: '[{"v":"b"}]', 2: '[{"v":"x"}]'}),
    ("DistinctListAgg(k)", {1: "[1,2,3,null]", 2: "[5]"}),
    ("DistinctListAgg(v)", {1: '["a","b","c","d"]', 2: '["x","y"]'}),
    ("ARRAY_CONCAT_AGG(JSON_ARRAY(k, k))", {1: "[3,3,1,1,2,2,null,null]", 2: "[5,5,5,5]"}),
    ("ARRAY_CONCAT_AGG(CASE WHEN k > 1 THEN JSON_ARRAY(v) END)", {1: '["a","c"]', 2: '["x","y"]'}),
])
def test_sqlite_aggregates(sqlite_db, aggregate, expected):
    rows = sqlite_db.execute(f"SELECT g, {aggregate} FROM {ROWS} AS t GROUP BY g ORDER BY g").fetchall()
    assert dict(rows) == expected


@pytest.mark.parametrize("aggregate", ["ArgMin(v, k, 1)", "ArgMax(v, k, NULL)", "DistinctListAgg(v)",
                                       "ARRAY_CONCAT_AGG(v)"])
def test_sqlite_aggregates_of_no_rows_are_null(sqlite_db, aggregate):
    assert sqlite_db.execute(f"SELECT {aggregate} FROM (SELECT 1 AS v, 1 AS k) AS t WHERE v > 1").fetchone() == (None,)


def test_sqlite_print_and_file_access(sqlite_conn, tmp_path, capsys):
    functions.register_sqlite(sqlite_conn)
    assert sqlite_conn.execute("SELECT PrintToConsole('hello'), PrintToConsole(NULL)").fetchone() == (1, 1)
    captured = capsys.readouterr()
    assert (captured.out, captured.err) == ("", "hello\nNULL\n")
    with pytest.raises(Exception, match="no such function: ReadFile"):
        sqlite_conn.execute("SELECT ReadFile('x')")
    functions.register_sqlite(sqlite_conn, file_access=True)
    path = str(tmp_path / "note.txt").replace("'", "''")
    assert sqlite_conn.execute(f"SELECT WriteFile('{path}', 'text ü')").fetchone() == (1,)
    assert sqlite_conn.execute(f"SELECT ReadFile('{path}')").fetchone() == ("text ü",)


# ---- DuckDB ------------------------------------------------------------------


@pytest.fixture
def duck():
    duckdb = pytest.importorskip("duckdb")
    conn = duckdb.connect()
    functions.register_duckdb(conn)
    functions.register_duckdb(conn)  # registering again is harmless
    yield conn
    conn.close()


@pytest.mark.parametrize("expression, expected", [
    ("SortList([3, NULL, 1])", [1, 3, None]),
    ("SortList(['b', 'a'])", ["a", "b"]),
    ("SortList([]::INTEGER[])", []),
    ("SortList(NULL::INTEGER[])", None),
    ("JULIANDAY('2024-03-01')", 2460370.5),
    ("JULIANDAY('2024-03-01 06:00:00')", 2460370.75),
    ("CAST(JULIANDAY('2024-03-01') - JULIANDAY('2024-02-01') AS INT64)", 29),
    ("JULIANDAY(NULL)", None),
    ("GENERATE_ARRAY(0, 2)", [0, 1, 2]),
    # Built into DuckDB: the templates call them as they are
    ("Printf('%d-%s', 3, 'x')", "3-x"),
    ("Range(3)", [0, 1, 2]),
])
def test_duckdb_macros(duck, expression, expected):
    assert duck.execute(f"SELECT {expression}").fetchone()[0] == expected


def test_duckdb_julianday_matches_sqlite(duck, sqlite_db):
    for day in ["2024-03-01", "2024-03-01 06:00:00", "1999-12-31 23:59:59"]:
        assert duck.execute(f"SELECT JULIANDAY('{day}')").fetchone()[0] == pytest.approx(
            sqlite_db.execute(f"SELECT JULIANDAY('{day}')").fetchone()[0], abs=1e-9)


@pytest.mark.parametrize("aggregate, expected", [
    ("ARRAY_CONCAT_AGG(l)", {1: [1, 2, 3], 2: [4]}),
    ("GROUP_CONCAT(x)", {1: "1,3", 2: None}),
    ("GROUP_CONCAT(x, '|')", {1: "1|3", 2: None}),
])
def test_duckdb_aggregates(duck, aggregate, expected):
    rows = duck.execute(f"SELECT g, {aggregate} FROM (VALUES (1, [1, 2], 1), (1, NULL, NULL), (1, [3], 3), "
                        f"(2, [4], NULL)) AS t(g, l, x) GROUP BY g ORDER BY g").fetchall()
    assert dict(rows) == expected
    assert duck.execute(f"SELECT {aggregate} FROM (VALUES (1, [1], 1)) AS t(g, l, x) WHERE g > 1").fetchone() == (None,)


def test_duckdb_print(duck, capsys):
    assert duck.execute("SELECT PrintToConsole(42), PrintToConsole('hi'), PrintToConsole(NULL)").fetchone() \
        == (1, 1, 1)
    assert capsys.readouterr().err == "42\nhi\nNULL\n"


# ---- PostgreSQL ---------------------------------------------------------------


@pytest.fixture(scope="module")
def pg(request):
    psycopg = pytest.importorskip("psycopg")
    conn = psycopg.connect(request.getfixturevalue("postgres_dsn"), autocommit=True)
    functions.register_postgres(conn)
    functions.register_postgres(conn)  # registering again is harmless
    yield conn
    conn.close()


def _pg_value(value):
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, list):
        return [_pg_value(v) for v in value]
    return value


@pytest.mark.parametrize("aggregate, expected", [
    ("GROUP_CONCAT(x)", {1: "1,3", 2: None}),
    ("GROUP_CONCAT(x, ' | ')", {1: "1 | 3", 2: None}),
    ("GROUP_CONCAT(s)", {1: "a,c", 2: "d"}),
    ("GROUP_CONCAT(x > 1)", {1: "false,true", 2: None}),
    ("ANY_VALUE(x)", {1: 1, 2: None}),
    ("ARRAY_CONCAT_AGG(l)", {1: [1, 2, 3], 2: [4]}),
])
def test_postgres_aggregates(pg, aggregate, expected):
    rows = pg.execute(f"SELECT g, {aggregate} FROM (VALUES (1, ARRAY[1, 2], 1, 'a'), (1, NULL, NULL, NULL), "
                      f"(1, ARRAY[3], 3, 'c'), (2, ARRAY[4], NULL, 'd')) AS t(g, l, x, s) "
                      f"GROUP BY g ORDER BY g").fetchall()
    assert {g: _pg_value(v) for g, v in rows} == expected
    assert pg.execute(f"SELECT {aggregate} FROM (VALUES (1, ARRAY[1], 1, 'a')) AS t(g, l, x, s) "
                      f"WHERE g > 1").fetchone() == (None,)


@pytest.mark.parametrize("expression, expected", [
    ("ARRAY_CONCAT(ARRAY[1], ARRAY[2.5])", [1, 2.5]),
    ("ARRAY_CONCAT(NULL::int[], ARRAY[1])", [1]),
    ("IF(true, 1, 2.5)", 1),
    ("IF(NULL, 'a', 'b')", "b"),
    ("IF(1 > 2, 'a', 'b')", "b"),
    # Only the chosen branch is evaluated.
    ("ARRAY(SELECT IF(x > 0, 10 / x, 0) FROM (VALUES (0), (5)) AS t(x))", [0, 2]),
])
def test_postgres_functions(pg, expression, expected):
    assert _pg_value(pg.execute(f"SELECT {expression}").fetchone()[0]) == expected


def test_postgres_helpers_live_in_their_own_schema(pg):
    path = pg.execute("SELECT current_setting('search_path')").fetchone()[0]
    assert path.count(functions.POSTGRES_SCHEMA) == 1 and path.endswith(functions.POSTGRES_SCHEMA)
    assert pg.execute("SELECT to_regprocedure('public.group_concat(anycompatible)')").fetchone() == (None,)


def test_fingerprint_is_the_same_on_sqlite_and_postgres(pg, sqlite_db):
    for text in ["abc", "", "ünïcode"]:
        postgres = pg.execute("SELECT ('x' || substr(md5(%s), 1, 16))::bit(64)::bigint", (text,)).fetchone()[0]
        assert sqlite_db.execute("SELECT Fingerprint(?)", (text,)).fetchone()[0] == postgres
    assert sqlite_db.execute("SELECT Fingerprint(NULL)").fetchone() == (None,)


def test_math_fallbacks_when_sqlite_lacks_them(monkeypatch):
    # Emulate a build without math functions: the fallbacks are registered.
    registered = {}

    class Conn:
        def execute(self, sql):
            raise functions.sqlite3.OperationalError("no such function: SQRT")

        def create_function(self, name, n, fn, deterministic=False):
            registered[name] = fn

    functions._math_fallbacks(Conn())
    assert registered["SQRT"](4) == 2 and registered["POW"](2, 10) == 1024
    assert registered["LN"](-1) is None and registered["SQRT"](None) is None
    assert registered["CEIL"](1.2) == 2 and math.isclose(registered["EXP"](1), math.e)
