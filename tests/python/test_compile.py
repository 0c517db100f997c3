"""compile, search and compile_all through the module: layout of the final
text, pagination, search, flags, annotations and errors."""

import subprocess
import sys
import textwrap

import pytest

import _velorin

PSQL_PREAMBLE = (
    "-- Initializing PostgreSQL environment.\nset client_min_messages to warning;\n"
    "create schema if not exists bralix_home;\n-- Empty bralix type: bralixrecord893574736;\n"
    "DO $$ BEGIN if not exists (select 'I(am) :- I(think)' from pg_type where typname = "
    "'bralixrecord893574736') then create type bralixrecord893574736 as (nirvana numeric); end if; END $$;\n\n")
DUCKDB_PREAMBLE = (
    "-- Initializing DuckDB environment.\ncreate schema if not exists bralix_home;\n"
    "-- Empty record, has to have a field by DuckDB syntax.\n"
    "drop type if exists bralixrecord893574736 cascade; create type bralixrecord893574736 as struct(nirvana numeric);\n"
    "create sequence if not exists eternal_logical_sequence;\n\n")
BODY = "SELECT\n  P.col0 AS col0\nFROM\n  P"


def test_single_rule_exact_text_and_preambles():
    assert _velorin.compile("Q(x) :- P(x);", "Q", engine="sqlite") == BODY + ";"
    assert _velorin.compile("Q(x) :- P(x);", "Q", engine="psql") == PSQL_PREAMBLE + BODY + ";"
    assert _velorin.compile("Q(x) :- P(x);", "Q") == DUCKDB_PREAMBLE + BODY + ";"
    assert _velorin.compile("Q(x) :- P(x);", "Q", engine="bigquery") == BODY + ";"


@pytest.mark.parametrize("program, kwargs, tail", [
    ("Q(x) :- P(x);", {"limit": 10}, "\n) AS _paginated\nLIMIT 10;"),
    ("@Limit(Q, 5);\nQ(x) :- P(x);", {"limit": 10}, "\n) AS _paginated\nLIMIT 5;"),
    ("@Limit(Q, 50);\nQ(x) :- P(x);", {"limit": 10}, "\n) AS _paginated\nLIMIT 10;"),
    ("Q(x) :- P(x);", {"limit": 10, "offset": 0}, "\n) AS _paginated\nLIMIT 10;"),
    ("Q(x) :- P(x);", {"limit": 10, "offset": 4}, "\n) AS _paginated\nLIMIT 10\nOFFSET 4;"),
    ("Q(x) :- P(x);", {"offset": 3}, "\n) AS _paginated\nOFFSET 3;"),
])
def test_pagination(program, kwargs, tail):
    text = _velorin.compile(program, "Q", engine="psql", **kwargs)
    assert text.endswith(tail)
    assert text.startswith(PSQL_PREAMBLE + "SELECT * FROM (\nSELECT\n")


def test_offset_without_limit_on_sqlite_is_valid_sql():
    # SQLite accepts OFFSET only after LIMIT; -1 means no limit.
    assert _velorin.compile("Q(x) :- P(x);", "Q", offset=3, engine="sqlite").endswith(
        ") AS _paginated\nLIMIT -1\nOFFSET 3;")


def test_no_limit_leaves_the_statement_alone():
    assert _velorin.compile("@Limit(Q, 5);\nQ(x) :- P(x);", "Q", engine="sqlite") == BODY + " LIMIT 5;"


@pytest.mark.parametrize("engine, condition", [
    ("sqlite", "CAST(col0 AS TEXT) REGEXP 'a''b' OR CAST(y AS TEXT) REGEXP 'a''b'"),
    ("psql", "CAST(col0 AS TEXT) ~ 'a''b' OR CAST(y AS TEXT) ~ 'a''b'"),
    ("duckdb", "regexp_matches(CAST(col0 AS TEXT), 'a''b') OR regexp_matches(CAST(y AS TEXT), 'a''b')"),
    ("bigquery", "REGEXP_LIKE(CAST(col0 AS STRING), 'a\\'b') OR REGEXP_LIKE(CAST(y AS STRING), 'a\\'b')"),
])
def test_search_ors_one_condition_per_column(engine, condition):
    text = _velorin.search("Q(x, y: z) :- P(x, z);", "Q", "a'b", engine=engine)
    assert text.endswith("\n) AS _searched\nWHERE " + condition + ";")
    assert "SELECT * FROM (\nSELECT\n" in text


def test_search_without_columns_fails():
    with pytest.raises(ValueError, match=r"^Compile error: No columns found for predicate 'Q'\.$"):
        _velorin.search("Q() :- 1 == 1;", "Q", "x", engine="sqlite")


def test_two_rules_union_layout():
    text = _velorin.compile("Q(x) :- P(x);\nQ(x) :- R(x);", "Q", engine="sqlite")
    assert text == ("SELECT * FROM (\n\n  SELECT\n    P.col0 AS col0\n  FROM\n    P\n UNION ALL\n\n"
                    "  SELECT\n    R.col0 AS col0\n  FROM\n    R\n\n) AS UNUSED_TABLE_NAME  ;")


def test_with_tables_are_listed_once_and_in_dependency_order():
    program = ("A(x) :- T(x);\nA(x) :- U(x);\nB(x) :- A(x);\nB(x) :- T(x);\n"
               "Q(x, y) :- A(x), B(y);")
    text = _velorin.compile(program, "Q", engine="sqlite")
    assert text.startswith("WITH ")
    assert text.count(" AS (SELECT * FROM (") == 2
    assert text.index("t_0_A AS (") < text.index("t_1_B AS (") if "t_1_B" in text else True


def test_no_with_makes_a_subquery():
    program = "@NoWith(A);\nA(x) :- T(x);\nA(x) :- U(x);\nQ(x) :- A(x);"
    text = _velorin.compile(program, "Q", engine="sqlite")
    assert not text.startswith("WITH")
    assert "FROM\n  (SELECT * FROM (" in text


def test_grounded_predicate_is_materialised_once():
    program = "@Ground(A);\nA(x) :- T(x);\nQ(x, y) :- A(x), A(y);"
    text = _velorin.compile(program, "Q", engine="psql")
    assert text.count("CREATE TABLE bralix_home.A AS") == 1
    assert "-- Interacting with table bralix_home.A\n\nDROP TABLE IF EXISTS bralix_home.A CASCADE;\n" in text


def test_flags():
    program = '@DefineFlag("x", "a${y}");\n@DefineFlag("y", "b");\nQ("${x}");'
    assert _velorin.compile(program, "Q", engine="sqlite") == "SELECT\n  'ab' AS col0;"


def test_cyclic_flags_stop_with_a_warning(capsys):
    program = '@DefineFlag("x", "${y}");\n@DefineFlag("y", "${x}");\nQ("${x}");'
    _velorin.compile(program, "Q", engine="sqlite")
    assert "[WARNING] Recursive flag references detected, stopping substitution\n" in capsys.readouterr().err


def test_growing_flags_are_capped():
    program = '@DefineFlag("x", "${x}${x}");\nQ("${x}");'
    with pytest.raises(ValueError, match="Flag values expand to more than"):
        _velorin.compile(program, "Q", engine="sqlite")


@pytest.mark.parametrize("program, message", [
    ("Q(x) :- P(x);", "Compile error: No rules are defining 'Z', but compilation was requested."),
    ("@Foo(1);\nZ(1);", "Compile error in rule: @Foo(1)\nOnly @Limit, @OrderBy, @Ground, @Flag, @DefineFlag, "
     "@NoInject, @Make, @CompileAsTvf, @With, @NoWith, @CompileAsUdf, @ResetFlagValue, @Dataset, "
     "@AttachDatabase, @Engine, @Recursive, @Iteration and @BareAggregation special predicates are allowed."),
    ('Z("${day}");', "Compile error in rule: Undefined parameter: day\nParameter ${day} is undefined."),
    # A parameter inside an applied functor, and one in a text argument of @Make.
    ('A(1);\nB(2);\nF(x) :- A(x), x != "${p}";\nZ := F(A: B);',
     "Compile error in rule: Undefined parameter: p\nParameter ${p} is undefined."),
    ('A(1);\nF(x) :- A(x);\nZ := F(A: "${q}");',
     "Compile error in rule: Undefined parameter: q\nParameter ${q} is undefined."),
    ("Z(x) :- P(x);\nZ(x) distinct :- R(x);", "Compile error in rule: Z(x) distinct :- R(x)\nEither all rules "
     "of a predicate must be distinct denoted or none. Predicate 'Z' violates it."),
    ("Z(x) :- nil(x);", "Compile error in rule: Z(x) :- nil(x)\nSingle rule is nil for predicate 'Z'. "
     "Recursion unfolding failed."),
    ("Z(x) :- P(x);\nZ(x) :- nil(x);\nZ(x) :- nil(x), P(x);", None),
])
def test_compile_errors(program, message):
    if message is None:  # nil rules of a union are dropped
        assert " UNION ALL" not in _velorin.compile(program, "Z", engine="sqlite")
        return
    with pytest.raises(ValueError) as info:
        _velorin.compile(program, "Z", engine="sqlite")
    assert str(info.value) == message


def test_positional_fields_of_a_record_literal_give_no_assignment():
    # U({1}) reads U with a record literal whose only field is positional: it
    # is compared as a whole, and the statement runs.
    import sqlite3
    sql = _velorin.compile("B(x:U({1}));", "B", engine="sqlite")
    assert sql.endswith("WHERE\n  (U.col0 = JSON_OBJECT('0', 1));")
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE U(col0, bralix_value)")
    db.execute("INSERT INTO U VALUES (json_object('0', 1), 7), ('x', 8)")
    assert db.execute(sql).fetchall() == [(7,)]
    # A variable in such a field stays unbound.
    with pytest.raises(ValueError, match="Undefined variable: a"):
        _velorin.compile("Base(2)+=U({a ..r0});", "Base", engine="sqlite")


def test_parameters_spelled_by_escapes_or_imported_are_found(tmp_path):
    # A source without "$" can still bring a parameter in, through an escape
    # or an imported module.
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "flags.bx").write_text('Day("${day}");\n')
    cases = [
        ("Z('\\x24{e}');", "e"),
        ("Z('\\u0024{f}');", "f"),
        ("import lib.flags.Day;\nZ(x) :- Day(x);", "day"),
    ]
    for program, name in cases:
        assert "$" not in program
        with pytest.raises(ValueError) as info:
            _velorin.compile(program, "Z", engine="sqlite", import_root=[str(tmp_path)])
        assert str(info.value).endswith("Parameter ${%s} is undefined." % name), program


def test_date_parameters_need_no_flag():
    text = _velorin.compile('Z("${YYYY}-${MM}-${DD}${YYYYMMDD}");', "Z", engine="sqlite")
    assert "${YYYY}-${MM}-${DD}" in text


def test_compile_all_sorted_and_fails_as_a_whole():
    # Neither annotations nor the engine library's predicates are listed.
    result = _velorin.compile_all('@Engine("sqlite");\nA(1);\nB(x) :- A(x);\nb(x) :- A(x);', engine="sqlite")
    assert list(result) == ["A", "B", "b"]
    assert result["A"] == "SELECT\n  1 AS col0;"
    with pytest.raises(ValueError, match="Single rule is nil for predicate 'B'"):
        _velorin.compile_all("A(1);\nB(x) :- nil(x);\nC(x) :- A(x);", engine="sqlite")


def test_engine_argument_overrides_annotation():
    program = '@Engine("psql");\nQ(x) :- P(x);'
    assert _velorin.compile(program, "Q").startswith("-- Initializing PostgreSQL")
    assert _velorin.compile(program, "Q", engine="sqlite") == BODY + ";"


def test_check_reports_findings_without_raising():
    assert _velorin.check("Q(x:) :- P(x:);") == []
    findings = _velorin.check("Q(x:) :- P(y:);")
    assert any("Unbound variable 'x'" in f for f in findings)
    with pytest.raises(ValueError):
        _velorin.check("Q(x) :- P(x));")


def test_engine_libraries_read_during_a_compile_outlive_it():
    # Each engine's library is read on the first compile for it in a process
    # and kept; later compiles build their trees where earlier ones did, and
    # must find the library as it was.
    script = textwrap.dedent(
        """
        import _velorin
        uses_library = "T(1, 2);\\nQ(m? ArgMax= x -> y) distinct :- T(x, y);"
        other = "".join("P%d(x) :- T(x, %d), x > %d;\\n" % (i, i, i) for i in range(300))
        for engine in _velorin.SUPPORTED_ENGINES:
            first = _velorin.compile(uses_library, "Q", engine=engine)
            _velorin.compile("T(1, 2);\\n" + other, "P7", engine=engine)
            again = _velorin.compile(uses_library, "Q", engine=engine)
            assert first == again, engine
        print("ok")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"
