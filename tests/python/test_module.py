"""The _velorin module's interface: attribute, signatures, docstrings, argument
conversion and error mapping."""

import inspect
import json

import pytest

import _velorin

ENGINES = ["bigquery", "sqlite", "psql", "trino", "presto", "databricks", "duckdb"]
ENGINE_ERROR = ("Unsupported engine 'DuckDB'. Supported engines: "
                "bigquery, sqlite, psql, trino, presto, databricks, duckdb.")


def test_supported_engines_in_order():
    assert _velorin.SUPPORTED_ENGINES == ENGINES
    assert type(_velorin.SUPPORTED_ENGINES) is list
    assert _velorin.__doc__ == ""


@pytest.mark.parametrize("name, signature", [
    ("parse", "(source, file_name=None, engine=None, import_root=None)"),
    ("compile", "(source, predicate, limit=None, offset=None, engine=None, import_root=None)"),
    ("search", "(source, predicate, pattern, limit=None, offset=None, engine=None, import_root=None)"),
    ("compile_all", "(source, engine=None, import_root=None)"),
    ("check", "(source, engine=None, import_root=None)"),
])
def test_signatures_are_positional_or_keyword(name, signature):
    sig = inspect.signature(getattr(_velorin, name))
    assert str(sig) == signature
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def test_docstrings_verbatim():
    assert _velorin.parse.__doc__ == (
        "Parse a Velorin program and return its AST as a JSON string.\n"
        "\n"
        "`file_name` is used in error messages. `engine` overrides the program's\n"
        "`@Engine` annotation (default: duckdb). `import_root` lists directories\n"
        "where `import` statements look up `.bx` files (default: the current\n"
        "directory). Raises ValueError on syntax errors.")
    assert _velorin.search.__doc__ == (
        "Compile a predicate to SQL that keeps only rows where some column matches\n"
        "the regular expression `pattern` (the conditions are OR-ed across every\n"
        "column, each cast to text). `limit`/`offset` paginate exactly as `compile`.\n"
        "\n"
        "The regex is evaluated by the target engine's native operator (`~` on\n"
        "PostgreSQL, `REGEXP` on SQLite, `regexp_matches` on DuckDB, `REGEXP_LIKE`\n"
        "elsewhere) \u2014 it is *not* a SQL `LIKE` pattern.\n"
        "\n"
        "`engine` overrides the program's `@Engine` annotation (default: duckdb).\n"
        "`import_root` lists directories where `import` statements look up `.bx` files.\n"
        "Raises ValueError on syntax or compilation errors.")
    assert _velorin.compile_all.__doc__ == (
        "Compile every defined predicate to SQL; returns {predicate_name: sql}.\n"
        "\n"
        "`engine` overrides the program's `@Engine` annotation (default: duckdb).\n"
        "Raises ValueError on syntax or compilation errors.")
    assert _velorin.check.__doc__ == (
        "Validate a Velorin program; returns a list of error messages (empty = valid).\n"
        "\n"
        "`engine` overrides the program's `@Engine` annotation (default: duckdb).\n"
        "Raises ValueError on syntax errors.")
    assert _velorin.compile.__doc__.startswith("Compile one predicate of a Velorin program to SQL.\n\n")
    assert _velorin.compile.__doc__.endswith("current directory). Raises ValueError on syntax or compilation errors.")


@pytest.mark.parametrize("call", [
    lambda: _velorin.parse("P(1);", engine="DuckDB"),
    lambda: _velorin.check("P(1);", engine="DuckDB"),
    lambda: _velorin.compile("P(1);", "P", engine="DuckDB"),
    lambda: _velorin.search("P(1);", "P", "x", engine="DuckDB"),
    lambda: _velorin.compile_all("P(1);", engine="DuckDB"),
    # The engine is checked before the source is parsed.
    lambda: _velorin.parse("P(x) :- Q(x));", engine="DuckDB"),
    lambda: _velorin.parse("P(1);", engine=" duckdb"),
])
def test_unsupported_engine(call):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value).startswith("Unsupported engine '")
    assert str(info.value).endswith(ENGINE_ERROR[ENGINE_ERROR.index("'. Supported"):])


def test_unsupported_engine_exact_message():
    with pytest.raises(ValueError, match="^" + ENGINE_ERROR.replace(".", r"\.") + "$"):
        _velorin.parse("P(1);", engine="DuckDB")


@pytest.mark.parametrize("call, parameter", [
    (lambda: _velorin.check("P(1);", import_root="lib"), "import_root"),
    (lambda: _velorin.check("P(1);", import_root=[1]), "import_root"),
    (lambda: _velorin.check("P(1);", import_root=5), "import_root"),
    (lambda: _velorin.parse(b"P(1);"), "source"),
    (lambda: _velorin.parse("P(1);", file_name=3), "file_name"),
    (lambda: _velorin.compile("P(1);", 7), "predicate"),
    (lambda: _velorin.compile("P(1);", "P", limit="10"), "limit"),
    (lambda: _velorin.search("P(1);", "P", None), "pattern"),
    (lambda: _velorin.compile_all("P(1);", engine=1), "engine"),
    (lambda: _velorin.parse(), "source"),
    (lambda: _velorin.parse("P(1);", bogus=1), "bogus"),
    (lambda: _velorin.parse("P(1);", "main", source="x"), "source"),
])
def test_argument_type_errors_name_the_parameter(call, parameter):
    with pytest.raises(TypeError, match=parameter):
        call()


def test_import_root_sequences_are_accepted():
    for roots in (("lib",), ["lib"], [], None):
        try:
            _velorin.check("P(1);", import_root=roots)
        except NotImplementedError:
            pass  # the checker may not be built yet; argument conversion passed


@pytest.mark.parametrize("value", [-1, 2 ** 64])
def test_limit_and_offset_use_the_interpreter_integer_conversion(value):
    for kwargs in ({"limit": value}, {"offset": value}):
        with pytest.raises(OverflowError):
            # The source is broken too: conversion comes before parsing.
            _velorin.compile("P(x) :- Q(x));", "P", **kwargs)


@pytest.mark.parametrize("source, rendering", [
    ("P(x) :- Q(x));", "Parsing:\nP(x) :- Q(x));\n\n[ Error ] Parenthesis matches nothing.\n"),
    ('P("a\n");', 'Parsing:\nP("a<EMPTY>\n");\n\n[ Error ] End of line in string.\n'),
    ("P(x] :- Q(x);", "Parsing:\nP(x] :- Q(x);\n\n[ Error ] Parenthesis matches nothing.\n"),
])
def test_syntax_errors_raise_the_rendering(source, rendering):
    for call in (lambda: _velorin.parse(source), lambda: _velorin.check(source),
                 lambda: _velorin.compile(source, "P"), lambda: _velorin.compile_all(source)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == rendering


def test_parse_renders_the_program_node():
    assert _velorin.parse("P(1);") == (
        '{\n "file_name": "main",\n "imported_predicates": [],\n "predicates_prefix": "",\n "rule": [\n  {\n'
        '   "head": {\n    "predicate_name": "P",\n    "record": {\n     "field_value": [\n      {\n'
        '       "field": 0,\n       "value": {\n        "expression": {\n         "literal": {\n'
        '          "the_number": {\n           "number": "1"\n          }\n         },\n'
        '         "expression_heritage": "1"\n        }\n       }\n      }\n     ]\n    }\n   },\n'
        '   "full_text": "P(1)"\n  }\n ]\n}')
    assert _velorin.parse("P(1);", engine="sqlite") == _velorin.parse("P(1);")


def test_parse_text_is_whole_after_longer_and_failed_calls():
    # parse writes its text into memory kept from call to call.
    small = _velorin.parse("P(1);")
    assert len(_velorin.parse("P(1);\n" + "Q(x) :- P(x);\n" * 200)) > 10 * len(small)
    assert _velorin.parse("P(1);") == small
    with pytest.raises(ValueError):
        _velorin.parse("P(1);\nQ(x) :- P(x) P(x);")
    assert _velorin.parse("P(1);") == small


def test_parse_with_a_file_name_prefixes_own_predicates():
    tree = _velorin.parse("P(1);\nQ(x) :- P(x);", file_name="prog")
    assert '"predicate_name": "Prog_P"' in tree and '"predicate_name": "P"' not in tree


@pytest.mark.parametrize("source", [
    "P(" + "(" * 100000 + "x" + ")" * 100000 + ");",
    "P(" + "f(" * 100000 + "x" + ")" * 100000 + ");",
    "P(x) :- " + ", ".join("(A(x) | B(x))" for _ in range(20)) + ";",
])
def test_hostile_programs_raise_value_error(source):
    with pytest.raises(ValueError):
        _velorin.parse(source)


def test_imports_across_two_roots(tmp_path):
    (tmp_path / "one" / "lib").mkdir(parents=True)
    (tmp_path / "two" / "util").mkdir(parents=True)
    (tmp_path / "one" / "lib" / "base.bx").write_text("Edge(1, 2);\n")
    (tmp_path / "two" / "util" / "more.bx").write_text("import lib.base.Edge;\nTwice(x) :- Edge(x, y), Edge(y, z);\n")
    program = "import lib.base.Edge;\nimport util.more.Twice as T;\nQ(x) :- Edge(x, y), T(y);"
    roots = [str(tmp_path / "one"), str(tmp_path / "two")]
    tree = json.loads(_velorin.parse(program, import_root=roots))
    assert [r["head"]["predicate_name"] for r in tree["rule"]] == ["Q", "Base_Edge", "More_Twice"]
    assert tree["imported_predicates"][1] == {"file": "util.more", "predicate_name": "Twice", "synonym": "T"}
    q = next(r for r in tree["rule"] if r["head"]["predicate_name"] == "Q")
    assert [c["predicate"]["predicate_name"] for c in q["body"]["conjunction"]["conjunct"]] == [
        "Base_Edge", "More_Twice"]
    with pytest.raises(ValueError, match="Import path may not leave the import roots"):
        _velorin.parse("import ..secret.P;\nQ(x) :- P(x);", import_root=roots)
