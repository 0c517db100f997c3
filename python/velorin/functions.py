"""Helper SQL functions that compiled programs call but engines lack.

The compiler only writes calls such as ``IN_LIST(x, l)`` or ``SortList(l)``;
the connection that runs the SQL must provide them. ``register(conn, engine)``
installs them on a connection: Python user functions and aggregates on
SQLite (lists and records travel as JSON text there), macros on DuckDB, SQL
functions and aggregates on PostgreSQL (in their own schema, which is added to
the session's search path).

Where engines disagree about NULLs and empty groups, the helpers follow what
the other engines' built-in forms of the same template do, so that one program
gives the same rows everywhere: sorted lists put NULL last, aggregates over no
rows give NULL, string joins skip NULL.
"""

from __future__ import annotations

import hashlib
import json
import math
import re
import sqlite3
import sys
from typing import Any, Callable, Dict, List, Optional, Tuple

__all__ = ["register", "register_sqlite", "register_duckdb", "register_postgres", "POSTGRES_SCHEMA"]


# ---- SQLite --------------------------------------------------------------

def _load_list(value: Any) -> Optional[list]:
    """A SQLite list argument: JSON array text, or NULL."""
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray)):
        value = value.decode("utf-8")
    if isinstance(value, str):
        try:
            parsed = json.loads(value)
        except ValueError:
            parsed = None
        if isinstance(parsed, list):
            return parsed
    raise ValueError(f"expected a list (JSON array text), got {value!r}")


def _dump(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def _decode_json_text(value: Any) -> Any:
    """Lists and records built by JSON_ARRAY/JSON_OBJECT reach Python as
    plain text (the JSON subtype does not cross the function boundary), so
    text that parses as a JSON array or object is taken as that value."""
    if isinstance(value, str) and value[:1] in ("[", "{"):
        try:
            return json.loads(value)
        except ValueError:
            return value
    return value


def _order_key(value: Any) -> Tuple[int, Any]:
    # SQLite's own order between classes: numbers, then text, then anything
    # else (blobs, nested JSON) by its JSON text. NULL is handled by callers.
    if isinstance(value, bool):
        return (0, int(value))
    if isinstance(value, (int, float)):
        return (0, value)
    if isinstance(value, str):
        return (1, value)
    if isinstance(value, (bytes, bytearray)):
        return (2, bytes(value).hex())
    return (3, json.dumps(value, sort_keys=True))


def _sorted_nulls_last(values: List[Any]) -> List[Any]:
    present = [v for v in values if v is not None]
    present.sort(key=_order_key)
    return present + [None] * (len(values) - len(present))


def _in_list(element: Any, items: Any) -> Optional[int]:
    values = _load_list(items)
    if values is None or element is None:
        return None
    candidate = _decode_json_text(element)
    return int(any(v == candidate or v == element for v in values))


def _join_strings(items: Any, separator: Any) -> Optional[str]:
    values = _load_list(items)
    if values is None or separator is None:
        return None
    # NULL elements are skipped, as ARRAY_TO_STRING does on the other engines.
    return str(separator).join(v if isinstance(v, str) else _dump(v) for v in values if v is not None)


def _sort_list(items: Any) -> Optional[str]:
    values = _load_list(items)
    if values is None:
        return None
    return _dump(_sorted_nulls_last(values))


def _magical_entangle(value: Any, selector: Any) -> Any:
    return value if selector == 0 else None


def _fingerprint(text: Any) -> Optional[int]:
    # The first 64 bits of the MD5 digest as a signed integer: the same
    # number PostgreSQL's library form computes.
    if text is None:
        return None
    digest = hashlib.md5(str(text).encode("utf-8")).digest()[:8]
    return int.from_bytes(digest, "big", signed=True)


def _print_to_console(message: Any) -> int:
    # Standard error, so that printing never mixes into a result printed on
    # standard output.
    print("NULL" if message is None else message, file=sys.stderr, flush=True)
    return 1


def _sqlite_truth(value: Any) -> bool:
    """How SQLite reads a value as a condition: NULL is false, numbers by
    being non-zero, text by its leading number."""
    if value is None:
        return False
    if isinstance(value, (int, float)):
        return value != 0
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).decode("utf-8", "replace")
    match = re.match(r"\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", str(value))
    return bool(match) and float(match.group(0)) != 0


def _if(condition: Any, then: Any, otherwise: Any) -> Any:
    return then if _sqlite_truth(condition) else otherwise


def _regexp(pattern: Any, value: Any) -> Optional[int]:
    # `X REGEXP Y` calls regexp(Y, X).
    if pattern is None or value is None:
        return None
    return int(re.search(str(pattern), str(value)) is not None)


def _split(text: Any, separator: Any) -> Optional[str]:
    if text is None or separator is None:
        return None
    if separator == "":
        return _dump(list(str(text)))
    return _dump(str(text).split(str(separator)))


def _array_concat(left: Any, right: Any) -> Optional[str]:
    a, b = _load_list(left), _load_list(right)
    if a is None or b is None:
        return None
    return _dump(a + b)


def _array_length(items: Any) -> Optional[int]:
    values = _load_list(items)
    return None if values is None else len(values)


def _generate_array(start: Any, stop: Any) -> Optional[str]:
    if start is None or stop is None:
        return None
    return _dump(list(range(int(start), int(stop) + 1)))


def _natural_log(x: Any) -> Optional[float]:
    # The language's Log is the natural logarithm (the other engines' Log
    # templates say LN); SQLite's one-argument LOG is base 10.
    if x is None:
        return None
    try:
        return math.log(x)
    except (ValueError, TypeError):
        return None


def _read_file(path: Any) -> Optional[str]:
    if path is None:
        return None
    with open(str(path), encoding="utf-8") as f:
        return f.read()


def _write_file(path: Any, content: Any) -> Optional[int]:
    if path is None:
        return None
    with open(str(path), "w", encoding="utf-8") as f:
        f.write("" if content is None else str(content))
    return 1


class _DistinctListAgg:
    """Set: the distinct values, sorted, NULL (once) last; NULL for no rows."""

    def __init__(self) -> None:
        self.values: Dict[Any, None] = {}
        self.rows = 0

    def step(self, value: Any) -> None:
        self.rows += 1
        self.values.setdefault(value, None)

    def finalize(self) -> Optional[str]:
        if self.rows == 0:
            return None
        return _dump(_sorted_nulls_last([_decode_json_text(v) for v in self.values]))


class _ArrayConcatAgg:
    """Agg++: the concatenation of the lists of the group; NULL lists are
    skipped; NULL when no list was seen."""

    def __init__(self) -> None:
        self.items: Optional[list] = None

    def step(self, items: Any) -> None:
        values = _load_list(items)
        if values is not None:
            if self.items is None:
                self.items = []
            self.items.extend(values)

    def finalize(self) -> Optional[str]:
        return None if self.items is None else _dump(self.items)


class _ArgOrder:
    """ArgMin(value, key, k): the values of the k rows with the smallest keys,
    as a JSON list (ArgMax: the largest keys). Ties keep row order.

    The library calls it in two shapes. With a number k (ArgMin, ArgMax,
    ArgMinK, ArgMaxK) rows whose key is NULL are ignored, like argmin/argmax
    elsewhere. With k NULL (Array: every value ordered by its key) every row
    is kept and NULL keys come last, like ARRAY_AGG(value ORDER BY key).
    No rows (or no row left) give NULL."""

    descending = False

    def __init__(self) -> None:
        self.rows: List[Tuple[Any, Any]] = []
        self.null_keyed: List[Any] = []
        self.limit: Optional[int] = None

    def step(self, value: Any, key: Any, limit: Any) -> None:
        self.limit = None if limit is None else max(0, int(limit))
        if key is None:
            self.null_keyed.append(value)
        else:
            self.rows.append((key, value))

    def finalize(self) -> Optional[str]:
        # sorted() is stable also with reverse=True: equal keys keep row order.
        ordered = [v for _, v in sorted(self.rows, key=lambda r: _order_key(r[0]), reverse=self.descending)]
        if self.limit is None:
            ordered += self.null_keyed
        else:
            ordered = ordered[: self.limit]
        if not ordered:
            return None
        return _dump([_decode_json_text(v) for v in ordered])


class _ArgMin(_ArgOrder):
    descending = False


class _ArgMax(_ArgOrder):
    descending = True


def _guard(fn: Callable[..., Any]) -> Callable[..., Any]:
    def wrapped(*args: Any) -> Any:
        if any(a is None for a in args):
            return None
        try:
            return fn(*args)
        except (ValueError, OverflowError, TypeError):
            return None
    return wrapped


def _math_fallbacks(conn: sqlite3.Connection) -> None:
    # SQLite builds without SQLITE_ENABLE_MATH_FUNCTIONS lack the functions
    # that the numeric templates use.
    try:
        conn.execute("SELECT SQRT(4), LN(1), EXP(0), POW(2, 2), FLOOR(1.5), CEIL(1.5), SIN(0), COS(0)").fetchone()
        return
    except sqlite3.OperationalError:
        pass
    for name, fn, n in [("SQRT", math.sqrt, 1), ("LN", math.log, 1), ("EXP", math.exp, 1),
                        ("POW", math.pow, 2), ("POWER", math.pow, 2), ("FLOOR", math.floor, 1),
                        ("CEIL", math.ceil, 1), ("CEILING", math.ceil, 1), ("SIN", math.sin, 1),
                        ("COS", math.cos, 1)]:
        conn.create_function(name, n, _guard(fn), deterministic=True)


def register_sqlite(conn: sqlite3.Connection, file_access: bool = False) -> None:
    """Installs the helpers on a sqlite3 connection. ``file_access`` adds
    ReadFile and WriteFile, which let SQL read and write any file the process
    can reach; they are off unless asked for."""
    _math_fallbacks(conn)
    scalars: List[Tuple[str, int, Callable[..., Any]]] = [
        ("IN_LIST", 2, _in_list),
        ("JOIN_STRINGS", 2, _join_strings),
        ("SortList", 1, _sort_list),
        ("MagicalEntangle", 2, _magical_entangle),
        ("Fingerprint", 1, _fingerprint),
        ("IF", 3, _if),
        ("REGEXP", 2, _regexp),
        ("SPLIT", 2, _split),
        ("ARRAY_CONCAT", 2, _array_concat),
        ("ARRAY_LENGTH", 1, _array_length),
        ("GENERATE_ARRAY", 2, _generate_array),
        ("LOG", 1, _natural_log),
    ]
    for name, n, fn in scalars:
        conn.create_function(name, n, fn, deterministic=True)
    conn.create_function("PrintToConsole", 1, _print_to_console)
    if file_access:
        conn.create_function("ReadFile", 1, _read_file)
        conn.create_function("WriteFile", 2, _write_file)
    conn.create_aggregate("DistinctListAgg", 1, _DistinctListAgg)
    conn.create_aggregate("ARRAY_CONCAT_AGG", 1, _ArrayConcatAgg)
    conn.create_aggregate("ArgMin", 3, _ArgMin)
    conn.create_aggregate("ArgMax", 3, _ArgMax)


# ---- DuckDB --------------------------------------------------------------

_DUCKDB_MACROS = [
    "CREATE OR REPLACE TEMP MACRO SortList(l) AS list_sort(l)",
    # SQLite's julianday counts from noon, DuckDB's julian from midnight; the
    # half day keeps JULIANDAY values (not only their differences) equal.
    "CREATE OR REPLACE TEMP MACRO JULIANDAY(d) AS julian(CAST(d AS TIMESTAMP)) - 0.5",
    "CREATE OR REPLACE TEMP MACRO ARRAY_CONCAT_AGG(l) AS flatten(array_agg(l))",
    "CREATE OR REPLACE TEMP MACRO GENERATE_ARRAY(a, b) AS generate_series(a, b)",
    "CREATE OR REPLACE TEMP MACRO PrintToConsole(m) AS velorin_print(CAST(m AS VARCHAR))",
]


def _duckdb_print(message: Optional[str]) -> int:
    return _print_to_console(message)


def register_duckdb(conn: Any) -> None:
    import duckdb

    try:
        conn.remove_function("velorin_print")
    except (duckdb.InvalidInputException, duckdb.CatalogException):
        pass
    conn.create_function("velorin_print", _duckdb_print, ["VARCHAR"], "INTEGER",
                         null_handling="special", side_effects=True)
    for statement in _DUCKDB_MACROS:
        conn.execute(statement)


# ---- PostgreSQL ----------------------------------------------------------

POSTGRES_SCHEMA = "velorin_functions"

# Created in one transaction under an advisory lock, so that sessions starting
# at the same time do not race on CREATE OR REPLACE.
_POSTGRES_DEFINITIONS = """
SELECT pg_advisory_xact_lock(hashtext('velorin_functions'));
CREATE SCHEMA IF NOT EXISTS velorin_functions;
CREATE OR REPLACE FUNCTION velorin_functions.velorin_join_values(anycompatiblearray) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$ SELECT string_agg(v::text, ',') FROM unnest($1) AS v $$;
-- array_append as the transition function keeps the state as an expanded
-- array that grows in place: linear in the size of the group.
CREATE OR REPLACE AGGREGATE velorin_functions.group_concat(anycompatible)
  (SFUNC = array_append, STYPE = anycompatiblearray, FINALFUNC = velorin_functions.velorin_join_values);
CREATE OR REPLACE FUNCTION velorin_functions.velorin_concat_step(acc text, value anycompatible, sep text) RETURNS text
  LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE WHEN value IS NULL THEN acc WHEN acc IS NULL THEN value::text ELSE acc || sep || value::text END $$;
CREATE OR REPLACE AGGREGATE velorin_functions.group_concat(anycompatible, text)
  (SFUNC = velorin_functions.velorin_concat_step, STYPE = text);
CREATE OR REPLACE AGGREGATE velorin_functions.array_concat_agg(anycompatiblearray)
  (SFUNC = array_cat, STYPE = anycompatiblearray);
CREATE OR REPLACE FUNCTION velorin_functions.array_concat(anycompatiblearray, anycompatiblearray)
  RETURNS anycompatiblearray LANGUAGE sql IMMUTABLE AS $$ SELECT array_cat($1, $2) $$;
-- A plain CASE in an SQL function is inlined by the planner, so only the
-- chosen branch is evaluated.
CREATE OR REPLACE FUNCTION velorin_functions."if"(boolean, anycompatible, anycompatible) RETURNS anycompatible
  LANGUAGE sql IMMUTABLE AS $$ SELECT CASE WHEN $1 THEN $2 ELSE $3 END $$;
"""

# ANY_VALUE is built in from PostgreSQL 16 on.
_POSTGRES_ANY_VALUE = """
CREATE OR REPLACE FUNCTION velorin_functions.velorin_keep_first(anyelement, anyelement) RETURNS anyelement
  LANGUAGE sql IMMUTABLE STRICT AS $$ SELECT $1 $$;
CREATE OR REPLACE AGGREGATE velorin_functions.any_value(anyelement)
  (SFUNC = velorin_functions.velorin_keep_first, STYPE = anyelement);
"""


def register_postgres(conn: Any) -> None:
    with conn.transaction():
        with conn.cursor() as cur:
            cur.execute(_POSTGRES_DEFINITIONS)
            cur.execute("SELECT to_regprocedure('pg_catalog.any_value(anyelement)') IS NULL")
            if cur.fetchone()[0]:
                cur.execute(_POSTGRES_ANY_VALUE)
    with conn.cursor() as cur:
        cur.execute("SELECT current_setting('search_path')")
        path = cur.fetchone()[0]
        if POSTGRES_SCHEMA not in [p.strip().strip('"') for p in path.split(",")]:
            # Last in the path: the helpers never shadow the user's functions.
            cur.execute("SELECT set_config('search_path', %s, false)",
                        (f"{path}, {POSTGRES_SCHEMA}" if path.strip() else POSTGRES_SCHEMA,))


def register(conn: Any, engine: str, file_access: bool = False) -> None:
    """Installs the helper functions of ``engine`` on ``conn``."""
    if engine == "sqlite":
        register_sqlite(conn, file_access=file_access)
    elif engine == "duckdb":
        register_duckdb(conn)
    elif engine == "psql":
        register_postgres(conn)
    else:
        raise ValueError(f"no runner helpers for engine {engine!r}")
