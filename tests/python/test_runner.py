"""The runner: plan execution (grounded tables, iterations, fixpoints) on
DuckDB, SQLite and PostgreSQL with hand-written plans, and whole programs
compiled and run on all three engines."""

from __future__ import annotations

import decimal
import json
import pathlib
import sqlite3
import sys
import types

import pytest

import _velorin
import velorin
from velorin import runner

ENGINES = ["duckdb", "sqlite", "psql"]
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# What the compiler writes before grounded tables, per engine.
PREAMBLES = {
    "duckdb": ("-- Initializing DuckDB environment.\ncreate schema if not exists bralix_home;\n"
               "-- Empty record, has to have a field by DuckDB syntax.\ndrop type if exists bralixrecord893574736 "
               "cascade; create type bralixrecord893574736 as struct(nirvana numeric);\n"
               "create sequence if not exists eternal_logical_sequence;\n\n"),
    "sqlite": "ATTACH DATABASE ':memory:' AS bralix_test;\n\n",
    "psql": ("-- Initializing PostgreSQL environment.\nset client_min_messages to warning;\n"
             "create schema if not exists bralix_home;\n-- Empty bralix type: bralixrecord893574736;\n"
             "DO $$ BEGIN if not exists (select 'I(am) :- I(think)' from pg_type where typname = "
             "'bralixrecord893574736') then create type bralixrecord893574736 as (nirvana numeric); "
             "end if; END $$;\n\n"),
}
DATASET = {"duckdb": "bralix_home", "sqlite": "bralix_test", "psql": "bralix_home"}


@pytest.fixture(params=ENGINES)
def make_runner(request):
    """A factory of runners on a fresh database of the parametrised engine."""
    engine = request.param
    made = []

    def make(**kwargs):
        if engine == "psql":
            dsn = request.getfixturevalue("postgres_dsn")
            r = runner.Runner("psql", dsn, **kwargs)
            r.connection.execute("DROP SCHEMA IF EXISTS bralix_home CASCADE")
        else:
            r = runner.Runner(engine, **kwargs)
        made.append(r)
        return r

    make.engine = engine
    yield make
    for r in made:
        r.close()


def ground_sql(engine, table, select):
    drop = f"DROP TABLE IF EXISTS {table}{' CASCADE' if engine == 'psql' else ''};\n"
    return f"-- Interacting with table {table}\n{drop}CREATE TABLE {table} AS {select};"


def iterative_plan(engine, depth, step, final, members=1, stop_signal=None):
    """The plan of a self-recursive predicate P unfolded into the iterative
    form: steps P_ifr0 .. P_ifr(T-1) grounded, P_ifr(T-2) written into the
    table of P_ifr(T-4), and an iteration over P_ifr(T-3) and P_ifr(T-2).
    ``step(previous_table or None)`` gives one step's SELECT."""
    ignition = members + 3 if (members + 3) % 2 != depth % 2 else members + 4
    repetitions = int((depth - ignition + 1) / 2) + 1
    schema = DATASET[engine]

    def table(i):
        return f"{schema}.P_ifr{ignition - 4 if i == ignition - 2 else i}"

    ground = [{"predicate": f"P_ifr{i}", "table": table(i),
               "sql": ground_sql(engine, table(i), step(table(i - 1) if i else None))}
              for i in range(ignition)]
    return {
        "engine": engine, "preamble": PREAMBLES[engine], "record_types": "", "ground": ground,
        "iterations": [{"name": "P", "predicates": [f"P_ifr{ignition - 3}", f"P_ifr{ignition - 2}"],
                        "repetitions": repetitions, "stop_signal": stop_signal}],
        "statement": final(table(ignition - 1)),
    }


def counter_step(previous):
    # One step of «C(0); C(n + 1) :- C(n), n < 1000»: step i holds 0 .. i.
    if previous is None:
        return "SELECT 0 AS n"
    return f"SELECT 0 AS n UNION ALL SELECT n + 1 AS n FROM {previous} WHERE n < 1000"


def counter_final(table):
    return f"SELECT MAX(n) AS top, COUNT(*) AS size FROM {table};"


CHAIN = " UNION ALL ".join(f"SELECT {i} AS a, {i + 1} AS b" for i in range(20))


def closure_step(previous):
    # One step of the distinct transitive closure of a chain of 20 edges.
    if previous is None:
        return f"SELECT DISTINCT a, b FROM ({CHAIN}) AS e"
    return (f"SELECT DISTINCT a, b FROM ({CHAIN} UNION ALL SELECT p.a, e.b FROM {previous} AS p "
            f"JOIN ({CHAIN}) AS e ON p.b = e.a) AS u")


def closure_final(table):
    return f"SELECT a, b FROM {table} ORDER BY a, b;"


ALL_PAIRS = [(a, b) for a in range(21) for b in range(a + 1, 21)]


def plain(rows):
    """Rows with PostgreSQL's decimals as Python numbers."""
    def value(v):
        if isinstance(v, decimal.Decimal):
            return int(v) if v == v.to_integral_value() else float(v)
        return v
    return [tuple(value(v) for v in row) for row in rows]


# ---- Plans -------------------------------------------------------------------

@pytest.mark.parametrize("depth", [21, 22, 25, 32, 41])
def test_iteration_reaches_exactly_the_declared_depth(make_runner, depth):
    # The counter never reaches a fixpoint, so every repetition runs; depth D
    # must give step D, as the written-out unfoldings do.
    r = make_runner()
    result = r.execute_plan(iterative_plan(make_runner.engine, depth, counter_step, counter_final))
    assert result.columns == ["top", "size"]
    assert plain(result.rows) == [(depth, depth + 1)]


@pytest.mark.parametrize("depth", [25, 32, 1_000_000_000])
def test_transitive_closure_stops_at_its_fixpoint(make_runner, depth, monkeypatch):
    r = make_runner()
    steps = []
    real = runner.Runner._materialise
    monkeypatch.setattr(runner.Runner, "_materialise", lambda self, entry: (steps.append(entry["predicate"]),
                                                                           real(self, entry))[1])
    result = r.execute_plan(iterative_plan(make_runner.engine, depth, closure_step, closure_final))
    assert result.columns == ["a", "b"]
    assert plain(result.rows) == ALL_PAIRS
    # Paths of 20 edges appear in step 19; a pass after that changes nothing.
    assert len(steps) < 30


def test_without_fixpoint_check_every_repetition_runs(make_runner):
    r = make_runner(stop_at_fixpoint=False)
    plan = iterative_plan(make_runner.engine, 25, closure_step, closure_final)
    assert plain(r.execute_plan(plan).rows) == ALL_PAIRS


def test_runs_twice_on_one_connection(make_runner):
    r = make_runner()
    plan = iterative_plan(make_runner.engine, 21, counter_step, counter_final)
    assert plain(r.execute_plan(plan).rows) == plain(r.execute_plan(plan).rows) == [(21, 22)]


def test_stop_signal_ends_the_iteration(make_runner):
    engine = make_runner.engine
    plan = iterative_plan(engine, 1000, counter_step, counter_final, stop_signal="Enough")
    # The signal has a row once the table of P_ifr3 (T = 5) holds a count of
    # 30 or more; that table holds steps 3, 5, 7, ..., so it stops at step 31.
    signal_table = f"{DATASET[engine]}.Enough"
    plan["ground"].append({"predicate": "Enough", "table": signal_table,
                           "sql": ground_sql(engine, signal_table,
                                             f"SELECT 1 AS x FROM {DATASET[engine]}.P_ifr1 WHERE n >= 30")})
    assert plain(make_runner().execute_plan(plan).rows) == [(32, 33)]


def test_stale_readers_between_members_are_recomputed(make_runner):
    # Ground order: Seed, A (a member), Reader (reads A), B (a member, writes
    # Seed's table). Reader ran between the members, on A's first value.
    engine = make_runner.engine
    s = DATASET[engine]
    x, y, reader = f"{s}.X", f"{s}.Y", f"{s}.Reader"
    plan = {
        "engine": engine, "preamble": PREAMBLES[engine], "record_types": "",
        "ground": [
            {"predicate": "Seed", "table": x, "sql": ground_sql(engine, x, "SELECT 0 AS n")},
            {"predicate": "A", "table": y, "sql": ground_sql(engine, y, f"SELECT n + 1 AS n FROM {x}")},
            {"predicate": "Reader", "table": reader, "sql": ground_sql(engine, reader, f"SELECT n FROM {y}")},
            {"predicate": "B", "table": x, "sql": ground_sql(engine, x, f"SELECT n + 1 AS n FROM {y}")},
        ],
        "iterations": [{"name": "Loop", "predicates": ["A", "B", "Unreached"], "repetitions": 3,
                        "stop_signal": None},
                       {"name": "Other", "predicates": ["Nowhere"], "repetitions": 5, "stop_signal": None}],
        "statement": f"SELECT (SELECT n FROM {reader}) AS reader, (SELECT n FROM {x}) AS x;",
    }
    assert plain(make_runner().execute_plan(plan).rows) == [(5, 6)]


def test_limit_and_record_types(make_runner):
    engine = make_runner.engine
    record_types = ("DO $$ BEGIN if not exists (select 1 from pg_type where typname = 'bralixrecordtest') then "
                    "create type bralixrecordtest as (\"a\" numeric); end if; END $$;\n") if engine == "psql" else ""
    plan = {"engine": engine, "preamble": PREAMBLES[engine], "record_types": record_types, "ground": [],
            "iterations": [], "statement": "SELECT x FROM (SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 3) "
                                           "AS t ORDER BY x;"}
    r = make_runner()
    assert r.execute_plan(plan, limit=2).rows == [(1,), (2,)]
    assert r.execute_plan(plan, limit=0).rows == []
    assert r.execute_plan(plan).rows == [(1,), (2,), (3,)]


def test_database_errors_name_the_step(make_runner):
    engine = make_runner.engine
    t = f"{DATASET[engine]}.Broken"
    plan = {"engine": engine, "preamble": PREAMBLES[engine], "record_types": "",
            "ground": [{"predicate": "Broken", "table": t, "sql": ground_sql(engine, t, "SELECT * FROM Missing")}],
            "iterations": [], "statement": f"SELECT * FROM {t};"}
    with pytest.raises(runner.RunError) as e:
        make_runner().execute_plan(plan)
    assert e.value.step == f"grounding Broken into {t}"
    assert "missing" in str(e.value).lower()


def test_plan_for_another_engine_is_refused():
    with runner.Runner("sqlite") as r:
        with pytest.raises(ValueError, match="compiled for 'duckdb'"):
            r.execute_plan({"engine": "duckdb", "statement": "SELECT 1;"})


# ---- Runner, connections, results ---------------------------------------------

def test_runner_takes_connections_and_leaves_them_open():
    import duckdb

    conn = sqlite3.connect(":memory:")
    with runner.Runner(connection=conn) as r:
        assert r.engine == "sqlite"
        assert conn.execute("SELECT SortList('[3,1]')").fetchone() == ("[1,3]",)
    assert conn.execute("SELECT 1").fetchone() == (1,)
    with pytest.raises(ValueError, match="does not match"):
        runner.Runner("duckdb", connection=conn)
    assert runner.Runner(connection=duckdb.connect()).engine == "duckdb"
    with pytest.raises(TypeError, match="unsupported connection"):
        runner.Runner(connection=object())
    with pytest.raises(ValueError, match="runnable engines: duckdb, sqlite, psql"):
        runner.Runner("bigquery")


def test_database_files(tmp_path):
    plan = {"engine": "sqlite", "preamble": PREAMBLES["sqlite"], "record_types": "", "ground": [],
            "iterations": [], "statement": "SELECT 1 AS one;"}
    path = str(tmp_path / "data.sqlite")
    with runner.Runner("sqlite", path) as r:
        r.connection.execute("CREATE TABLE kept AS SELECT 7 AS x").connection.commit()
    with runner.Runner("sqlite", path) as r:
        assert r.execute_plan(plan).rows == [(1,)]
        assert r.connection.execute("SELECT x FROM kept").fetchall() == [(7,)]
    with pytest.raises(runner.RunError, match="opening the database"):
        runner.Runner("duckdb", str(tmp_path / "no" / "such" / "dir.db"))


def test_result_conversions(monkeypatch):
    result = runner.Result(["a", "b"], [(1, "x"), (2, None)])
    assert len(result) == 2 and list(result) == [(1, "x"), (2, None)]
    assert result.to_dicts() == [{"a": 1, "b": "x"}, {"a": 2, "b": None}]
    calls = []
    fake = types.SimpleNamespace(DataFrame=types.SimpleNamespace(
        from_records=lambda rows, columns: calls.append((rows, columns)) or "frame"))
    monkeypatch.setitem(sys.modules, "pandas", fake)
    assert result.to_pandas() == "frame"
    assert calls == [([(1, "x"), (2, None)], ["a", "b"])]
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="needs pandas"):
        result.to_pandas()


@pytest.mark.parametrize("sql, statements", [
    ("SELECT 1; SELECT 2;", ["SELECT 1", "SELECT 2"]),
    ("SELECT 'a;b', \"c;d\", `e;f` ; -- x; y\nSELECT 2 /* ; */", ["SELECT 'a;b', \"c;d\", `e;f`",
                                                                  "-- x; y\nSELECT 2 /* ; */"]),
    ("SELECT 'it''s; here'; SELECT E'\\'; still'; SELECT 3", ["SELECT 'it''s; here'", "SELECT E'\\'; still'",
                                                              "SELECT 3"]),
    ("DO $$ BEGIN x; y; END $$; DO $tag$ a; $$ b; $tag$; SELECT $1;", ["DO $$ BEGIN x; y; END $$",
                                                                      "DO $tag$ a; $$ b; $tag$", "SELECT $1"]),
    ("-- only a comment;\n ; /* and another */ ;", []),
    ("SELECT 1", ["SELECT 1"]),
])
def test_split_statements(sql, statements):
    assert runner.split_statements(sql) == statements


def test_run_without_compile_plan_executes_the_whole_script(monkeypatch):
    # A module without compile_plan: the script is cut into preamble and query.
    monkeypatch.delattr(_velorin, "compile_plan", raising=False)
    script = PREAMBLES["duckdb"] + "-- Interacting with table bralix_home.T\nDROP TABLE IF EXISTS bralix_home.T;\n" \
        "CREATE TABLE bralix_home.T AS SELECT 2 AS col0;\n\nSELECT col0 * 21 AS col0 FROM bralix_home.T;"
    seen = {}

    def fake_compile(source, predicate, limit=None, offset=None, engine=None, import_root=None):
        seen.update(source=source, predicate=predicate, engine=engine, import_root=import_root)
        return script

    monkeypatch.setattr(_velorin, "compile", fake_compile)
    monkeypatch.setattr(_velorin, "parse", lambda source, file_name=None, engine=None, import_root=None: json.dumps(
        {"rule": [{"head": {"predicate_name": "@Engine", "record": {"field_value": [
            {"field": 0, "value": {"expression": {"literal": {"the_string": {"the_string": "duckdb"}}}}}]}}}]}))
    result = velorin.run("Q(42);", "Q", import_root=("lib",))
    assert (result.columns, result.rows) == (["col0"], [(42,)])
    assert seen == {"source": "Q(42);", "predicate": "Q", "engine": "duckdb", "import_root": ["lib"]}


def test_run_with_compile_plan_picks_the_programs_engine(monkeypatch, tmp_path):
    requests = []

    def fake_plan(source, predicate, engine=None, import_root=None):
        requests.append((source, predicate, engine, import_root))
        return {"engine": engine or "sqlite", "preamble": "", "record_types": "", "ground": [], "iterations": [],
                "statement": "SELECT IN_LIST(2, JSON_ARRAY(1, 2)) AS found;"}

    monkeypatch.setattr(_velorin, "compile_plan", fake_plan, raising=False)
    program = tmp_path / "p.bx"
    program.write_text("Q(1);", encoding="utf-8")
    assert velorin.run(program, "Q").rows == [(1,)]
    conn = sqlite3.connect(":memory:")
    assert velorin.run("Q(2);", "Q", connection=conn).rows == [(1,)]
    assert requests == [("Q(1);", "Q", None, None), ("Q(2);", "Q", "sqlite", None)]
    monkeypatch.setattr(_velorin, "compile_plan", lambda *a, **k: {"engine": "bigquery"})
    with pytest.raises(ValueError, match="cannot run programs for engine 'bigquery'"):
        velorin.run("Q(1);", "Q")


# ---- Whole programs (they need the compiler) ------------------------------------

def compiled(action):
    """Runs a step that needs the compiler; skips while the module lacks it."""
    try:
        return action()
    except NotImplementedError as e:
        pytest.skip(f"the compiler is not complete in this build: {e}")


def canonical(v, engine=None):
    """A value comparable across engines: booleans and integral numbers as
    ints, PostgreSQL's decimals as numbers, SQLite's JSON lists as lists."""
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, decimal.Decimal):
        v = int(v) if v == v.to_integral_value() else float(v)
    if isinstance(v, float) and v.is_integer():
        return int(v)
    if engine == "sqlite" and isinstance(v, str) and v[:1] == "[":
        try:
            v = json.loads(v)
        except ValueError:
            return v
    if isinstance(v, list):
        return [canonical(e) for e in v]
    return v


def normalised(result, engine):
    """Rows comparable across engines, sorted."""
    return sorted((tuple(canonical(v, engine) for v in row) for row in result.rows), key=repr)


def run_everywhere(program, predicate, postgres_dsn, **kwargs):
    results = {}
    for engine in ENGINES:
        db = postgres_dsn if engine == "psql" else None
        results[engine] = compiled(lambda: velorin.run(program, predicate, engine=engine, db=db, **kwargs))
    return results


CLOSURE = "\n".join(f"E({i}, {i + 1});" for i in range(20)) + """
Path(x, y) distinct :- E(x, y);
Path(x, z) distinct :- Path(x, y), E(y, z);
"""

PROGRAMS = [
    (EXAMPLES / "family.bx", "Grandparent"),
    (EXAMPLES / "reachability.bx", "Reachable"),
    (EXAMPLES / "sales.bx", "BigSeller"),
    (CLOSURE + "@Recursive(Path, 25);", "Path"),
    (CLOSURE + "@Recursive(Path, ∞);", "Path"),
    (CLOSURE + "@Recursive(Path, 12);", "Path"),
]


@pytest.mark.parametrize("program, predicate", PROGRAMS, ids=["family", "reachability", "sales", "closure25",
                                                               "closure-infinite", "closure12"])
def test_programs_give_the_same_rows_on_every_engine(program, predicate, postgres_dsn):
    results = run_everywhere(program, predicate, postgres_dsn)
    rows = {engine: normalised(result, engine) for engine, result in results.items()}
    assert rows["duckdb"] == rows["sqlite"] == rows["psql"]
    assert results["duckdb"].columns == results["sqlite"].columns == results["psql"].columns


FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "programs"


def fixture_expectations():
    """(file, predicate, expected rows per engine) from the «# expect P rows»
    lines of the fixture programs; «# expect-ENGINE P rows» overrides the
    rows for one engine."""
    cases = []
    for path in sorted(FIXTURES.glob("*.bx")):
        expected = {}
        for line in path.read_text(encoding="utf-8").splitlines():
            if line.startswith("# expect"):
                tag, predicate, rows = line[2:].split(" ", 2)
                engine = tag[len("expect-"):] if tag.startswith("expect-") else "*"
                expected.setdefault(predicate, {})[engine] = json.loads(rows)
        for predicate, rows in expected.items():
            cases.append(pytest.param(path, predicate, rows, id=f"{path.stem}-{predicate}"))
    return cases


@pytest.mark.parametrize("path, predicate, expected", fixture_expectations())
def test_fixture_programs_on_every_engine(path, predicate, expected, postgres_dsn):
    for engine, result in run_everywhere(path, predicate, postgres_dsn).items():
        want = sorted((tuple(canonical(v) for v in row) for row in expected.get(engine, expected["*"])), key=repr)
        assert normalised(result, engine) == want, engine


HELPERS = """
Item(kind: "a", value: 3); Item(kind: "a", value: 1); Item(kind: "b", value: 2); Item(kind: "a", value: 3);
Sets(kind:, vals? Set= value) distinct :- Item(kind:, value:);
Sorted(kind:, sorted: Sort(vals)) :- Sets(kind:, vals:);
Member(kind:) :- Sets(kind:, vals:), 3 in vals;
Joined(kind:, text: Join(vals, "-")) :- Sorted(kind:, sorted: vals);
Least(kind:, low: ArgMin{v -> v :- Item(kind:, value: v)}) :- Sets(kind:);
Names(kind:, names? StringAgg= ToString(value)) distinct :- Item(kind:, value:), value > 1;
"""


@pytest.mark.parametrize("predicate, expected", [
    ("Sets", [("a", [1, 3]), ("b", [2])]),
    ("Sorted", [("a", [1, 3]), ("b", [2])]),
    ("Member", [("a",)]),
    ("Joined", [("a", "1-3"), ("b", "2")]),
    ("Least", [("a", 1), ("b", 2)]),
    ("Names", [("a", "3,3"), ("b", "2")]),
])
def test_programs_calling_helper_functions(predicate, expected, postgres_dsn):
    for engine, result in run_everywhere(HELPERS, predicate, postgres_dsn).items():
        assert normalised(result, engine) == expected, engine


def test_examples_give_their_rows():
    result = compiled(lambda: velorin.run(EXAMPLES / "reachability.bx", "Reachable", engine="sqlite"))
    loop = ["Brook", "Cedar", "Dunmore", "Elm"]
    assert sorted(result.rows) == sorted([("Ashford", s) for s in loop] + [(a, b) for a in loop for b in loop])
    result = compiled(lambda: velorin.run(EXAMPLES / "sales.bx", "BigSeller"))
    assert (result.columns, sorted(result.rows)) == (["fruit", "total"], [("apples", 7), ("pears", 5)])


def test_transitive_closure_is_complete():
    result = compiled(lambda: velorin.run(CLOSURE + "@Recursive(Path, 25);", "Path", engine="sqlite"))
    assert sorted(normalised(result, "sqlite")) == ALL_PAIRS
    # DuckDB's default depth (no @Recursive) is deep enough for 20 edges.
    result = compiled(lambda: velorin.run(CLOSURE, "Path"))
    assert sorted(normalised(result, "duckdb")) == ALL_PAIRS


def test_run_files_with_imports_and_flags(tmp_path):
    lib = tmp_path / "lib"
    lib.mkdir()
    (lib / "people.bx").write_text('Person("Ann"); Person("Bo");\n', encoding="utf-8")
    main = tmp_path / "main.bx"
    main.write_text('import lib.people.Person;\n@DefineFlag("greeting", "Hello");\n'
                    'Greeting(text: "${greeting}, " ++ name) :- Person(name);\n', encoding="utf-8")
    result = compiled(lambda: velorin.run(main, "Greeting", import_root=[str(tmp_path)], engine="sqlite"))
    assert result.columns == ["text"]
    assert sorted(result.rows) == [("Hello, Ann",), ("Hello, Bo",)]


def test_postgres_role_that_may_not_create_functions(postgres_dsn, capsys):
    import psycopg

    with psycopg.connect(postgres_dsn, autocommit=True) as admin:
        admin.execute("DROP ROLE IF EXISTS velorin_reader")
        admin.execute("CREATE ROLE velorin_reader LOGIN")
    try:
        with runner.Runner("psql", postgres_dsn.replace("user=postgres", "user=velorin_reader")) as r:
            plan = {"engine": "psql", "preamble": "", "record_types": "", "ground": [], "iterations": [],
                    "statement": "SELECT 42 AS answer;"}
            assert r.execute_plan(plan).rows == [(42,)]
        assert "[WARNING] Could not install the helper functions" in capsys.readouterr().err
    finally:
        with psycopg.connect(postgres_dsn, autocommit=True) as admin:
            admin.execute("DROP OWNED BY velorin_reader")
            admin.execute("DROP ROLE velorin_reader")
