"""Runs compiled Velorin programs on DuckDB, SQLite and PostgreSQL.

``run`` compiles one predicate, executes what the compiled program needs on a
connection (preamble, record types, grounded tables, iterations) and returns
the predicate's rows with their column names::

    import velorin
    result = velorin.run(open("examples/family.bx").read(), "Grandparent")
    result.columns, result.rows, result.to_pandas()

The embedded DuckDB (in memory unless a database file is given) is the
default engine; SQLite (``sqlite3``) and PostgreSQL (``psycopg``, a connection
string) are the alternatives. ``Runner`` keeps one connection for several runs.

Long recursions are compiled into steps materialised as tables plus an
iteration that recomputes two of them over and over; the runner executes that
loop, so recursive predicates give the same rows on every engine.
"""

from __future__ import annotations

import json
import os
import re
import sqlite3
import sys
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import _velorin

from velorin import functions

__all__ = ["RUNNABLE_ENGINES", "Result", "RunError", "Runner", "connect", "run", "compile_plan",
           "split_statements"]

RUNNABLE_ENGINES = ("duckdb", "sqlite", "psql")

Program = Union[str, "os.PathLike[str]"]


class RunError(Exception):
    """A statement of a compiled program failed on the database. ``step``
    says which part of the program it was, ``sql`` holds the statement."""

    def __init__(self, step: str, error: BaseException, sql: str = "") -> None:
        super().__init__(f"{step}: {error}")
        self.step = step
        self.error = error
        self.sql = sql


@dataclass
class Result:
    """The rows of one predicate, in the order the database returned them."""

    columns: List[str]
    rows: List[tuple] = field(default_factory=list)

    def __len__(self) -> int:
        return len(self.rows)

    def __iter__(self) -> Iterator[tuple]:
        return iter(self.rows)

    def to_dicts(self) -> List[Dict[str, Any]]:
        return [dict(zip(self.columns, row)) for row in self.rows]

    def to_pandas(self) -> Any:
        """The rows as a pandas DataFrame (pandas is optional; imported here)."""
        try:
            import pandas
        except ImportError as e:
            raise ImportError("Result.to_pandas needs pandas: pip install pandas") from e
        return pandas.DataFrame.from_records(self.rows, columns=list(self.columns))


# ---- Compiling -------------------------------------------------------------

def _source_text(program: Program) -> str:
    """Program text as given, or the text of a file given as a path object."""
    if isinstance(program, str):
        return program
    if isinstance(program, os.PathLike):
        with open(os.fspath(program), encoding="utf-8") as f:
            return f.read()
    raise TypeError(f"program must be text or a path, got {type(program).__name__}")


def compile_plan(source: str, predicate: str, engine: Optional[str] = None,
                 import_root: Optional[Sequence[str]] = None) -> Dict[str, Any]:
    """What it takes to compute ``predicate``, step by step: preamble, record
    types, grounded tables in execution order, iterations and the final query.

    Uses the compiler's ``compile_plan`` when the module has it. Otherwise the
    whole compiled script is cut into its statements: everything before the
    last one becomes the preamble and the last one the query; such a plan has
    no iterations, so long recursions are then computed only to the depth
    that the written-out steps reach."""
    roots = list(import_root) if import_root is not None else None
    if hasattr(_velorin, "compile_plan"):
        return _velorin.compile_plan(source, predicate, engine=engine, import_root=roots)
    if engine is None:
        engine = _declared_engine(source, roots)
    script = _velorin.compile(source, predicate, engine=engine, import_root=roots)
    statements = split_statements(script)
    if not statements:
        raise ValueError(f"the compiled program of {predicate!r} holds no statement")
    return {
        "engine": engine,
        "preamble": "".join(s + ";\n" for s in statements[:-1]),
        "record_types": "",
        "ground": [],
        "iterations": [],
        "statement": statements[-1] + ";",
    }


def _declared_engine(source: str, import_root: Optional[List[str]]) -> str:
    """The engine of the program's last @Engine annotation, else duckdb (what
    the compiler decides when no engine is given)."""
    tree = json.loads(_velorin.parse(source, import_root=import_root))
    engine = "duckdb"
    for rule in tree.get("rule", []) if isinstance(tree, dict) else []:
        head = rule.get("head", {}) if isinstance(rule, dict) else {}
        if head.get("predicate_name") != "@Engine":
            continue
        for fv in head.get("record", {}).get("field_value", []):
            if fv.get("field") != 0:
                continue
            expression = fv.get("value", {}).get("expression", {})
            text = expression.get("literal", {}).get("the_string", {}).get("the_string")
            if isinstance(text, str):
                engine = text
    return engine


_DOLLAR_TAG = re.compile(r"\$([A-Za-z_][A-Za-z_0-9]*)?\$")


def _word_char(c: str) -> bool:
    return c.isalnum() or c == "_"


def split_statements(sql: str) -> List[str]:
    """Cuts SQL text at the semicolons outside strings, quoted names,
    comments and dollar-quoted bodies. Pieces holding only blanks and
    comments are dropped; the semicolons are not kept."""
    statements: List[str] = []
    start = i = 0
    n = len(sql)
    meaningful = False
    while i < n:
        c = sql[i]
        if c == "-" and sql.startswith("--", i):
            end = sql.find("\n", i)
            i = n if end < 0 else end + 1
            continue
        if c == "/" and sql.startswith("/*", i):
            end = sql.find("*/", i + 2)
            i = n if end < 0 else end + 2
            continue
        if c.isspace():
            i += 1
            continue
        if c == ";":
            if meaningful:
                statements.append(sql[start:i].strip())
            start = i = i + 1
            meaningful = False
            continue
        meaningful = True
        if c in "'\"`":
            # E'...' (PostgreSQL) takes backslash escapes; a name ending in e does not.
            escapes = c == "'" and i > 0 and sql[i - 1] in "eE" and (i < 2 or not _word_char(sql[i - 2]))
            i += 1
            while i < n:
                if escapes and sql[i] == "\\":
                    i += 2
                    continue
                if sql[i] == c:
                    if sql.startswith(c * 2, i):  # a doubled quote stays inside
                        i += 2
                        continue
                    break
                i += 1
            i += 1
            continue
        if c == "$":
            m = _DOLLAR_TAG.match(sql, i)
            if m and (i == 0 or not _word_char(sql[i - 1])):
                end = sql.find(m.group(0), m.end())
                i = n if end < 0 else end + len(m.group(0))
                continue
        i += 1
    if meaningful:
        statements.append(sql[start:].strip())
    return statements


def _with_limit(statement: str, limit: Optional[int]) -> str:
    if limit is None:
        return statement
    body = statement.rstrip().rstrip(";").rstrip()
    return f"SELECT * FROM (\n{body}\n) AS _limited\nLIMIT {int(limit)};"


# ---- Engines ---------------------------------------------------------------

class _Engine:
    """What the executor needs from a connection: scripts, queries, and the
    table copies and comparisons of the fixpoint check."""

    name = ""
    errors: Tuple[type, ...] = (Exception,)

    def __init__(self, conn: Any) -> None:
        self.conn = conn

    def script(self, sql: str) -> None:
        raise NotImplementedError

    def query(self, sql: str) -> Result:
        raise NotImplementedError

    def scalar(self, sql: str) -> Any:
        rows = self.query(sql).rows
        return rows[0][0] if rows else None

    def prepare_preamble(self, preamble: str) -> str:
        return preamble

    def snapshot(self, table: str, copy: str) -> None:
        self.script(f"DROP TABLE IF EXISTS {copy}; CREATE TEMP TABLE {copy} AS SELECT * FROM {table};")

    def drop(self, copy: str) -> None:
        self.script(f"DROP TABLE IF EXISTS {copy};")

    def same_rows(self, a: str, b: str) -> bool:
        return bool(self.scalar(f"SELECT (SELECT COUNT(*) FROM {a}) = (SELECT COUNT(*) FROM {b}) "
                                f"AND NOT EXISTS (SELECT * FROM {a} EXCEPT ALL SELECT * FROM {b})"))

    def has_rows(self, table: str) -> bool:
        return bool(self.query(f"SELECT 1 FROM {table} LIMIT 1").rows)

    def guarded(self) -> Any:
        """A context in which a failing statement leaves the connection usable."""
        return _NoGuard()

    def close(self) -> None:
        self.conn.close()


class _NoGuard:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: Any) -> bool:
        return False


class _DuckDb(_Engine):
    name = "duckdb"

    def __init__(self, conn: Any) -> None:
        import duckdb

        super().__init__(conn)
        self.errors = (duckdb.Error,)

    def script(self, sql: str) -> None:
        self.conn.execute(sql)

    def query(self, sql: str) -> Result:
        cursor = self.conn.execute(sql)
        if cursor is None or cursor.description is None:
            raise ValueError("the statement returned no rows")
        return Result([d[0] for d in cursor.description], cursor.fetchall())

    def snapshot(self, table: str, copy: str) -> None:
        self.script(f"CREATE OR REPLACE TEMP TABLE {copy} AS SELECT * FROM {table};")


_ATTACH = re.compile(r"\s*ATTACH\s+DATABASE\s+'(?:[^']|'')*'\s+AS\s+(\w+)", re.IGNORECASE)


class _Sqlite(_Engine):
    name = "sqlite"
    errors = (sqlite3.Error,)

    def script(self, sql: str) -> None:
        self.conn.executescript(sql)

    def query(self, sql: str) -> Result:
        cursor = self.conn.execute(sql)
        if cursor.description is None:
            raise ValueError("the statement returned no rows")
        return Result([d[0] for d in cursor.description], cursor.fetchall())

    def prepare_preamble(self, preamble: str) -> str:
        # ATTACH fails for a name that is attached already, which is the case
        # from the second run on one connection: skip those statements.
        attached = {row[1] for row in self.conn.execute("PRAGMA database_list")}
        kept = []
        for statement in split_statements(preamble):
            m = _ATTACH.match(statement)
            if m and m.group(1) in attached:
                continue
            kept.append(statement + ";\n")
        return "".join(kept)

    def snapshot(self, table: str, copy: str) -> None:
        self.script(f"DROP TABLE IF EXISTS temp.{copy}; CREATE TEMP TABLE {copy} AS SELECT * FROM {table};")

    def drop(self, copy: str) -> None:
        self.script(f"DROP TABLE IF EXISTS temp.{copy};")

    def same_rows(self, a: str, b: str) -> bool:
        # No EXCEPT ALL here: compare the distinct rows with their counts.
        columns = self.query(f"SELECT * FROM {a} LIMIT 0").columns
        cols = ", ".join('"' + c.replace('"', '""') + '"' for c in columns)
        return bool(self.scalar(
            f"SELECT (SELECT COUNT(*) FROM {a}) = (SELECT COUNT(*) FROM {b}) AND NOT EXISTS ("
            f"SELECT {cols}, COUNT(*) FROM {a} GROUP BY {cols} EXCEPT "
            f"SELECT {cols}, COUNT(*) FROM {b} GROUP BY {cols})"))


class _Postgres(_Engine):
    name = "psql"

    def __init__(self, conn: Any) -> None:
        import psycopg

        super().__init__(conn)
        self.errors = (psycopg.Error,)

    def script(self, sql: str) -> None:
        # Without parameters psycopg sends the text as one simple query, which
        # may hold several statements.
        with self.conn.cursor() as cur:
            cur.execute(sql)

    def query(self, sql: str) -> Result:
        with self.conn.cursor() as cur:
            cur.execute(sql)
            if cur.description is None:
                raise ValueError("the statement returned no rows")
            return Result([d.name for d in cur.description], cur.fetchall())

    def snapshot(self, table: str, copy: str) -> None:
        self.script(f"DROP TABLE IF EXISTS pg_temp.{copy}; CREATE TEMP TABLE {copy} AS SELECT * FROM {table};")

    def drop(self, copy: str) -> None:
        self.script(f"DROP TABLE IF EXISTS pg_temp.{copy};")

    def guarded(self) -> Any:
        # A savepoint (or a transaction of its own): a failed comparison must
        # not leave the session in an aborted transaction.
        return self.conn.transaction()


def _open(engine: str, db: Optional[str]) -> Any:
    errors = (sqlite3.Error,) if engine == "sqlite" else ()
    try:
        if engine == "duckdb":
            import duckdb

            errors = (duckdb.Error,)
        elif engine == "psql":
            import psycopg

            errors = (psycopg.Error,)
    except ImportError:
        pass
    try:
        return _connect(engine, db)
    except errors as e:
        raise RunError("opening the database", e) from e


def _connect(engine: str, db: Optional[str]) -> Any:
    if engine == "duckdb":
        try:
            import duckdb
        except ImportError as e:
            raise ImportError("the duckdb engine needs the duckdb package: pip install 'velorin[duckdb]'") from e
        return duckdb.connect(database=":memory:" if db is None else os.fspath(db))
    if engine == "sqlite":
        return sqlite3.connect(":memory:" if db is None else os.fspath(db))
    if engine == "psql":
        try:
            import psycopg
        except ImportError as e:
            raise ImportError("the psql engine needs psycopg: pip install 'velorin[postgres]'") from e
        # An empty connection string means libpq's defaults (PGHOST, PGUSER, ...).
        return psycopg.connect("" if db is None else db, autocommit=True)
    raise ValueError(_not_runnable(engine))


def _not_runnable(engine: str) -> str:
    return f"cannot run programs for engine '{engine}'; runnable engines: {', '.join(RUNNABLE_ENGINES)}"


def _engine_of(conn: Any) -> str:
    module = type(conn).__module__.split(".")[0]
    if module in ("duckdb", "_duckdb"):
        return "duckdb"
    if module in ("sqlite3", "_sqlite3"):
        return "sqlite"
    if module == "psycopg":
        return "psql"
    raise TypeError(f"unsupported connection type {type(conn).__module__}.{type(conn).__name__}; "
                    "expected a duckdb, sqlite3 or psycopg connection")


_ADAPTERS = {"duckdb": _DuckDb, "sqlite": _Sqlite, "psql": _Postgres}


# ---- Executing a plan --------------------------------------------------------

@dataclass
class _Block:
    """One iteration, placed right after the last of its grounded tables."""

    name: str
    position: int
    members: List[int]
    repetitions: int
    stop_signal: Optional[str]
    # Entries materialised between the first and the last member: they may
    # have read a member's table in an intermediate state.
    between: List[int]


def _blocks(plan: Dict[str, Any]) -> Dict[int, List[_Block]]:
    ground = plan.get("ground", [])
    index_of = {entry["predicate"]: i for i, entry in enumerate(ground)}
    placed: Dict[int, List[_Block]] = {}
    for iteration in sorted(plan.get("iterations", []), key=lambda it: it["name"]):
        # Members the query does not reach are not needed by it; an iteration
        # of which the query reaches nothing is left out.
        members = [index_of[p] for p in iteration["predicates"] if p in index_of]
        if not members:
            continue
        position, first = max(members), min(members)
        between = [i for i in range(first + 1, position) if i not in members]
        placed.setdefault(position, []).append(_Block(
            iteration["name"], position, members, int(iteration["repetitions"]),
            iteration.get("stop_signal"), between))
    return placed


class Runner:
    """Runs predicates of programs on one connection.

    ``engine`` is "duckdb" (the default), "sqlite" or "psql". ``db`` is a
    database file for DuckDB and SQLite (in memory when absent) or a
    connection string for PostgreSQL. ``connection`` passes an open duckdb,
    sqlite3 or psycopg connection instead; the runner installs its helper
    functions on it and leaves it open on ``close``. ``file_access`` lets
    SQLite programs read and write files (ReadFile, WriteFile).
    ``stop_at_fixpoint`` ends an iteration early once a pass leaves its tables
    unchanged, which cannot change the result: every later pass would repeat
    the same computation on the same rows."""

    def __init__(self, engine: Optional[str] = None, db: Optional[str] = None, connection: Any = None, *,
                 file_access: bool = False, stop_at_fixpoint: bool = True) -> None:
        if connection is not None:
            kind = _engine_of(connection)
            if engine is not None and engine != kind:
                raise ValueError(f"engine '{engine}' does not match the {kind} connection given")
            if db is not None:
                raise ValueError("give either db or connection, not both")
            engine = kind
        engine = engine or "duckdb"
        if engine not in RUNNABLE_ENGINES:
            raise ValueError(_not_runnable(engine))
        self.engine = engine
        self._owned = connection is None
        conn = _open(engine, db) if connection is None else connection
        self._db = _ADAPTERS[engine](conn)
        self.stop_at_fixpoint = stop_at_fixpoint
        try:
            functions.register(conn, engine, file_access=file_access)
        except self._db.errors as e:
            if engine != "psql":
                self._close_owned()
                raise RunError("installing the helper functions", e) from e
            # Creating functions needs privileges that a PostgreSQL role may
            # lack; programs that call no helper still run.
            print(f"[WARNING] Could not install the helper functions ({str(e).strip()}); programs that "
                  "call GROUP_CONCAT, ANY_VALUE, ARRAY_CONCAT_AGG, ARRAY_CONCAT or IF will fail.", file=sys.stderr)
        except BaseException:
            self._close_owned()
            raise

    def _close_owned(self) -> None:
        if self._owned:
            self._db.close()

    @property
    def connection(self) -> Any:
        return self._db.conn

    def __enter__(self) -> "Runner":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        if self._db is not None:
            self._close_owned()
        self._db = None  # type: ignore[assignment]

    def run(self, program: Program, predicate: str, *, import_root: Optional[Sequence[str]] = None,
            limit: Optional[int] = None) -> Result:
        """Compiles ``predicate`` for this runner's engine and returns its rows."""
        plan = compile_plan(_source_text(program), predicate, engine=self.engine, import_root=import_root)
        return self.execute_plan(plan, limit=limit)

    def execute_plan(self, plan: Dict[str, Any], limit: Optional[int] = None) -> Result:
        """Executes a plan (the dictionary of ``compile_plan``): preamble,
        record types, grounded tables in order with each iteration run right
        after the last of its tables, then the final query."""
        if plan["engine"] != self.engine:
            raise ValueError(f"the plan is compiled for '{plan['engine']}', this runner runs '{self.engine}'")
        db = self._db
        self._script("preamble", db.prepare_preamble(plan.get("preamble", "")))
        self._script("record types", plan.get("record_types", ""))
        ground = plan.get("ground", [])
        blocks = _blocks(plan)
        for i, entry in enumerate(ground):
            self._materialise(entry)
            for block in blocks.get(i, []):
                self._iterate(block, ground)
        statement = _with_limit(plan["statement"], limit)
        try:
            return db.query(statement)
        except db.errors as e:
            raise RunError("query", e, statement) from e

    def _script(self, step: str, sql: str) -> None:
        if not sql.strip():
            return
        try:
            self._db.script(sql)
        except self._db.errors as e:
            raise RunError(step, e, sql) from e

    def _materialise(self, entry: Dict[str, Any]) -> None:
        self._script(f"grounding {entry['predicate']} into {entry['table']}", entry["sql"])

    def _iterate(self, block: _Block, ground: List[Dict[str, Any]]) -> None:
        # The ordinary ground order has just computed every member once; that
        # is the first of the declared repetitions. (The unfolded recursion
        # counts its steps this way: depth D takes exactly D steps.)
        passes = block.repetitions - 1
        if passes <= 0:
            return
        tables = list(dict.fromkeys(ground[i]["table"] for i in block.members))
        copies = [f"velorin_fixpoint_{k}" for k in range(len(tables))]
        check = self.stop_at_fixpoint
        signal = self._signal_entry(block, ground)
        done = 0
        try:
            while done < passes:
                if signal is not None and self._signalled(signal, block, ground):
                    break
                last = done == passes - 1
                if check and not last:
                    check = self._try(lambda: [self._db.snapshot(t, c) for t, c in zip(tables, copies)])
                for i in block.members:
                    self._materialise(ground[i])
                done += 1
                if check and not last:
                    unchanged = self._try(lambda: all(self._db.same_rows(c, t) for t, c in zip(tables, copies)),
                                          result=True)
                    if unchanged is None:
                        check = False
                    elif unchanged:
                        break
        finally:
            if self.stop_at_fixpoint and passes > 1:
                for c in copies:
                    self._try(lambda c=c: self._db.drop(c))
        if done:
            for i in block.between:
                self._materialise(ground[i])

    def _try(self, action: Any, result: bool = False) -> Any:
        """Runs a step of the fixpoint check; on a database error (say, rows
        of a type without equality) the check is given up, not the run."""
        try:
            with self._db.guarded():
                value = action()
        except self._db.errors:
            return None if result else False
        return value if result else True

    def _signal_entry(self, block: _Block, ground: List[Dict[str, Any]]) -> Optional[int]:
        if not block.stop_signal:
            return None
        for i, entry in enumerate(ground):
            if entry["predicate"] == block.stop_signal:
                return i
        print(f"[WARNING] Stop signal {block.stop_signal} of iteration {block.name} is not a grounded table "
              "of this query; running every repetition.", file=sys.stderr)
        return None

    def _signalled(self, signal: int, block: _Block, ground: List[Dict[str, Any]]) -> bool:
        """An iteration stops once its stop signal predicate has a row."""
        entry = ground[signal]
        if signal not in block.members:
            self._materialise(entry)
        try:
            return self._db.has_rows(entry["table"])
        except self._db.errors as e:
            raise RunError(f"stop signal {block.stop_signal}", e) from e


def connect(engine: Optional[str] = None, db: Optional[str] = None, connection: Any = None, *,
            file_access: bool = False, stop_at_fixpoint: bool = True) -> Runner:
    """A ``Runner`` on a new connection (or on ``connection``)."""
    return Runner(engine, db, connection, file_access=file_access, stop_at_fixpoint=stop_at_fixpoint)


def run(program: Program, predicate: str, *, engine: Optional[str] = None, db: Optional[str] = None,
        connection: Any = None, import_root: Optional[Sequence[str]] = None, limit: Optional[int] = None,
        file_access: bool = False) -> Result:
    """Compiles ``predicate`` of ``program`` (text, or a path object naming a
    file) and returns its rows.

    The engine is ``engine``, else the kind of ``connection``, else the
    program's @Engine annotation, else DuckDB. Without ``connection`` a new
    connection is opened on ``db`` (see ``Runner``) and closed afterwards.
    Flags take the defaults that the program states."""
    source = _source_text(program)
    if connection is not None:
        with Runner(engine, None, connection, file_access=file_access) as runner:
            return runner.execute_plan(compile_plan(source, predicate, runner.engine, import_root), limit)
    plan = compile_plan(source, predicate, engine, import_root)
    if plan["engine"] not in RUNNABLE_ENGINES:
        raise ValueError(_not_runnable(plan["engine"]))
    with Runner(plan["engine"], db, file_access=file_access) as runner:
        return runner.execute_plan(plan, limit)
