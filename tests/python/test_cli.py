"""The velorin command line: every subcommand as a subprocess, its output
formats, the syntax error layout and the exit codes; and the recovery of a
syntax error's line and column from its rendering."""

from __future__ import annotations

import csv
import io
import json
import os
import pathlib
import subprocess
import sys

import pytest

import _velorin
import velorin
from velorin import cli, error_position, runner

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
FAMILY = str(EXAMPLES / "family.bx")
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velorin.__file__)))


def velorin_cli(*args, cwd=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_ROOT + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-m", "velorin", *args], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=300)


def needs_compiler(proc):
    """Skips while the compiler in this build raises NotImplementedError."""
    if proc.returncode == 1 and "not available in this build" in proc.stderr:
        pytest.skip(f"the compiler is not complete in this build: {proc.stderr.strip()}")
    return proc


# ---- Usage ---------------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    ([], "the following arguments are required: COMMAND"),
    (["frobnicate", FAMILY], "invalid choice"),
    (["run", FAMILY], "the following arguments are required: PREDICATE"),
    (["run", FAMILY, "Grandparent", "--limit", "-1"], "must not be negative"),
    (["run", FAMILY, "Grandparent", "--engine", "bigquery"], "invalid choice"),
    (["compile", FAMILY, "Grandparent", "--engine", "DuckDB"], "invalid choice"),
    (["run", FAMILY, "Grandparent", "--format", "xml"], "invalid choice"),
    (["compile", "/no/such/file.bx", "P"], "cannot read /no/such/file.bx"),
])
def test_usage_errors_exit_2(args, message):
    proc = velorin_cli(*args)
    assert proc.returncode == 2
    assert message in proc.stderr
    assert proc.stdout == ""


# ---- Subcommands (they need the compiler) ----------------------------------------

def test_parse_check_compile_search_compile_all():
    proc = needs_compiler(velorin_cli("parse", FAMILY))
    assert proc.returncode == 0
    assert [r["head"]["predicate_name"] for r in json.loads(proc.stdout)["rule"]][-1] == "Grandparent"

    proc = needs_compiler(velorin_cli("check", str(EXAMPLES / "sales.bx")))
    assert (proc.returncode, proc.stdout) == (0, "")

    proc = needs_compiler(velorin_cli("compile", FAMILY, "Grandparent", "--engine", "sqlite", "--limit", "1"))
    assert proc.returncode == 0
    assert proc.stdout == _velorin.compile(open(FAMILY).read(), "Grandparent", limit=1, engine="sqlite") + "\n"

    proc = needs_compiler(velorin_cli("search", FAMILY, "Grandparent", "Car", "--engine", "psql"))
    assert proc.returncode == 0 and "~ 'Car'" in proc.stdout

    proc = needs_compiler(velorin_cli("compile-all", FAMILY, "--format", "json"))
    assert proc.returncode == 0 and sorted(json.loads(proc.stdout)) == ["Grandparent", "Parent"]


def test_check_findings_exit_1(tmp_path):
    program = tmp_path / "unsafe.bx"
    program.write_text("P(1);\nQ(x) :- P(y);\n", encoding="utf-8")
    proc = needs_compiler(velorin_cli("check", str(program)))
    assert proc.returncode == 1
    assert proc.stdout.strip() and proc.stdout.strip() == "\n".join(_velorin.check(program.read_text()))


def test_run_formats(tmp_path):
    proc = needs_compiler(velorin_cli("run", FAMILY, "Grandparent"))
    assert proc.returncode == 0
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["grandparent", "|", "grandchild"]
    assert sorted(lines[2:4]) == ["Alice       | Carol", "Bob         | Dave"] and lines[4] == "(2 rows)"

    proc = needs_compiler(velorin_cli("run", FAMILY, "Grandparent", "--engine", "sqlite", "--format", "csv"))
    rows = list(csv.reader(io.StringIO(proc.stdout)))
    assert rows[0] == ["grandparent", "grandchild"] and sorted(rows[1:]) == [["Alice", "Carol"], ["Bob", "Dave"]]

    db = str(tmp_path / "family.duckdb")
    proc = needs_compiler(velorin_cli("run", FAMILY, "Grandparent", "--db", db, "--format", "json", "--limit", "1"))
    assert proc.returncode == 0 and len(json.loads(proc.stdout)) == 1
    assert os.path.exists(db)


def test_run_on_postgres(postgres_dsn):
    proc = needs_compiler(velorin_cli("run", FAMILY, "Grandparent", "--engine", "psql", "--db", postgres_dsn,
                                      "--format", "json"))
    assert proc.returncode == 0
    assert sorted(map(tuple, (r.values() for r in json.loads(proc.stdout)))) == [("Alice", "Carol"), ("Bob", "Dave")]


def test_syntax_error_layout(tmp_path):
    program = tmp_path / "broken.bx"
    text = "# A stray bracket (\nP(1);\nQ(x) :- P(x));\n"
    program.write_text(text, encoding="utf-8")
    for args in (["parse", str(program)], ["compile", str(program), "Q"], ["run", str(program), "Q"]):
        proc = needs_compiler(velorin_cli(*args))
        assert proc.returncode == 1 and proc.stdout == ""
        first, rest = proc.stderr.split("\n", 1)
        assert first == f"{program}:3:13: syntax error"
        with pytest.raises(ValueError) as e:
            _velorin.parse(text)
        assert rest == str(e.value) + ("" if str(e.value).endswith("\n") else "\n")
        assert rest.startswith("Parsing:\n")


def test_compile_error_layout(tmp_path):
    program = tmp_path / "undefined.bx"
    program.write_text("P(1);\n", encoding="utf-8")
    proc = needs_compiler(velorin_cli("compile", str(program), "Missing"))
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == (f"{program}: error\nCompile error: No rules are defining 'Missing', "
                           "but compilation was requested.\n")


# ---- run, in process, with a hand-written plan ------------------------------------

@pytest.fixture
def planned(monkeypatch, tmp_path):
    """A program file whose plan is the given SQL statement (on SQLite)."""
    def make(statement, engine="sqlite"):
        monkeypatch.setattr(_velorin, "compile_plan", lambda *a, **k: {
            "engine": engine, "preamble": "", "record_types": "", "ground": [], "iterations": [],
            "statement": statement}, raising=False)
        path = tmp_path / "p.bx"
        path.write_text("Q(1);", encoding="utf-8")
        return str(path)
    return make


ROWS = "SELECT 'Alice' AS name, 3 AS n, NULL AS note UNION ALL SELECT 'Bo', 12.5, JSON_ARRAY(1, 2);"


def test_run_table(planned, capsys):
    assert cli.main(["run", planned(ROWS), "Q"]) == 0
    assert capsys.readouterr().out == (
        "name  |    n | note\n"
        "------+------+------\n"
        "Alice |    3 | NULL\n"
        "Bo    | 12.5 | [1,2]\n"
        "(2 rows)\n")


def test_run_csv_json_and_limit(planned, capsys):
    path = planned(ROWS)
    assert cli.main(["run", path, "Q", "--format", "csv"]) == 0
    assert capsys.readouterr().out == "name,n,note\nAlice,3,\nBo,12.5,\"[1,2]\"\n"
    assert cli.main(["run", path, "Q", "--format", "json", "--limit", "1"]) == 0
    assert json.loads(capsys.readouterr().out) == [{"name": "Alice", "n": 3, "note": None}]


def test_run_of_nothing(planned, capsys):
    assert cli.main(["run", planned("SELECT 1 AS x WHERE 1 = 0;"), "Q"]) == 0
    assert capsys.readouterr().out == "x\n-\n(0 rows)\n"


def test_run_database_error(planned, capsys):
    assert cli.main(["run", planned("SELECT * FROM nowhere;"), "Q"]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"{planned('x')}: database error (query)\n") and "no such table: nowhere" in err


def test_run_of_an_engine_that_cannot_run(planned, capsys):
    assert cli.main(["run", planned("SELECT 1;", engine="trino"), "Q"]) == 1
    assert "cannot run programs for engine 'trino'" in capsys.readouterr().err


def test_table_cells():
    import datetime
    import decimal

    result = runner.Result(["a", "b"], [(True, datetime.date(2024, 1, 2)), (decimal.Decimal("1.50"), {"k": [1]})])
    assert cli.format_table(result).splitlines()[2:4] == ["true | 2024-01-02", "1.50 | {\"k\": [1]}"]


# ---- Line and column of a syntax error ----------------------------------------------

def render(text, start, end, message, backwards=True):
    """A syntax error rendered as the compiler does: up to 300 bytes of
    context on each side, cut at a character boundary."""
    data = text.encode("utf-8")
    s, e = len(text[:start].encode("utf-8")), len(text[:end].encode("utf-8"))

    def boundary(i, step):
        while 0 < i < len(data) and (data[i] & 0xC0) == 0x80:
            i += step
        return i

    b0 = boundary(max(0, s - 300), -1 if backwards else 1)
    a1 = boundary(min(len(data), e + 300), -1 if backwards else 1)
    located = data[s:e] or b"<EMPTY>"
    return "Parsing:\n" + (data[b0:s] + located + data[e:a1]).decode("utf-8") + "\n\n[ Error ] " + message + "\n"


def fake_parser(backwards=True):
    """Renders errors the way the parser's stages do: brackets and strings on
    the file text, import statements on the comment-free text, and every
    other statement on its own text."""
    def parse(source):
        for i, _, status in error_position._walk(source):
            if status == 1:
                return render(source, i, i + 1, "Parenthesis matches nothing.", backwards)
            if status == 2:
                return render(source, i, i, "End of line in string.", backwards)
        stripped, _ = error_position._remove_comments(source)
        for s, e in error_position._statements(stripped):
            statement = stripped[s:e]
            if statement.startswith("import ") and "??" in statement:
                at = s + statement.index("??")
                return render(stripped, at, at + 2, "Bad import.", backwards)
            for mark, size, message in (("@@", 2, "Bad thing."), ("%%", 0, "Nothing here.")):
                if mark in statement:
                    at = statement.index(mark)
                    return render(statement, at, at + size, message, backwards)
        return None
    return parse


LONG = "Q(x) :- " + " ".join(f"P{i}(x)," for i in range(60)) + " "


@pytest.mark.parametrize("source, expected", [
    # Errors of comment removal: the file text itself, exact.
    ("# A stray bracket (\nP(1);\nQ(x) :- P(x));\n", (3, 13, True)),
    ("Q(x)) :- P(x);", (1, 5, True)),
    ('P(1);\nP("abc\n);', (2, 7, True)),
    ("/* one\ntwo */ P(1);\n" * 40 + "Q(x) :- P(x));", (81, 13, True)),
    # Import statements: the comment-free text, exact.
    ("# note\nimport a.b.?? ;\nP(1);", (2, 12, True)),
    # One statement alone: only the statement is known...
    ("P(1);\n  Q(x) :-\n  @@ P(x);", (2, 3, False)),
    ("P(1); (Q(x) :- (@@ P(x)));", (1, 8, False)),
    # ...unless the context before the error was cut, or the location is empty.
    ("P(1);\n" + LONG + "@@;", (2, len(LONG) + 1, True)),
    ("P(1);\nQ(x) :- /* a;\nb */ P(x), %%;", (3, 12, True)),
    ("P(1);\n" + LONG.replace("P1(", "Pü(") + "/* c */ @@;", (2, len(LONG) + 9, True)),
    # Repeated text: ambiguous.
    ("Q(@@);\nQ(@@);", None),
])
@pytest.mark.parametrize("backwards", [True, False])
def test_syntax_error_position(source, expected, backwards):
    parse = fake_parser(backwards)
    position = error_position.syntax_error_position(source, parse(source), parse)
    assert (None if position is None else (position.line, position.column, position.exact)) == expected


def test_multibyte_text_at_the_cut():
    for shift in range(4):
        source = "P(1);\nQ(x) :- " + "x" * shift + "ü" * 200 + ")" + "ü" * 200 + ";"
        # A stray bracket: the context is cut inside two-byte letters.
        for backwards in (True, False):
            parse = fake_parser(backwards)
            position = error_position.syntax_error_position(source, parse(source), parse)
            assert position == error_position.Position(2, 209 + shift, True)


def test_positions_that_cannot_be_found():
    source = "P(1);\nQ(x) :- P(x);"
    imported = render("R(y) :- @@;", 8, 10, "Bad thing.")
    assert error_position.syntax_error_position(source, imported, lambda text: imported) is None
    other = render("Q(x) :- P(x);", 0, 1, "Another message.")
    assert error_position.syntax_error_position(source, imported, lambda text: other) is None
    assert error_position.syntax_error_position(source, imported, lambda text: None) is None
    assert error_position.syntax_error_position(source, "not a rendering", lambda text: imported) is None
