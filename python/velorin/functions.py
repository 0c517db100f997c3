"""Helper SQL functions that compiled programs call but engines lack.

The compiler only writes calls such as ``IN_LIST(x, l)`` or ``SortList(l)``;
the connection that runs the SQL must provide them. ``register(conn, engine)``
installs them on a connection: Python user functions and aggregates on
SQLite (lists travel as JSON text there), macros on DuckDB, SQL functions on
PostgreSQL (created idempotently in the session's temporary schema).
"""

from __future__ import annotations

import hashlib
import json
import math
import sqlite3
from typing import Any, List, Optional

__all__ = ["register", "register_sqlite", "register_duckdb", "register_postgres"]


# ---- SQLite --------------------------------------------------------------

def _load_list(value: Any) -> Optional[list]:
    """A SQLite list argument: JSON text (or NULL)."""
    if value is None:
        return None
    if isinstance(value, (bytes, bytearray)):
        value = value.decode("utf-8")
    if isinstance(value, str):
        parsed = json.loads(value)
        if isinstance(parsed, list):
            return parsed
    raise ValueError(f"expected a list (JSON array text), got {value!r}")


def _sql_value(value: Any) -> Any:
    """A value read from JSON, as SQLite can hold it."""
    if isinstance(value, (list, dict)):
        return json.dumps(value, separators=(",", ":"))
    if isinstance(value, bool):
        return int(value)
    return value


def _sort_key(value: Any):
    # NULLs first, then numbers, then texts, then anything else by its JSON.
    if value is None:
        return (0, 0, "")
    if isinstance(value, bool):
        return (1, int(value), "")
    if isinstance(value, (int, float)):
        return (1, value, "")
    if isinstance(value, str):
        return (2, 0, value)
    return (3, 0, json.dumps(value, sort_keys=True))


def _in_list(element: Any, items: Any) -> Optional[int]:
    values = _load_list(items)
    if values is None or element is None:
        return None
    if isinstance(element, str):
        # A record or list element travels as JSON text on SQLite.
        try:
            decoded = json.loads(element)
        except ValueError:
            decoded = None
        if isinstance(decoded, (list, dict)) and decoded in values:
            return 1
    return int(any(v == element for v in values))


def _join_strings(items: Any, separator: Any) -> Optional[str]:
    values = _load_list(items)
    if values is None or separator is None:
        return None
    return str(separator).join("" if v is None else (v if isinstance(v, str) else json.dumps(v)) for v in values)


def _sort_list(items: Any) -> Optional[str]:
    values = _load_list(items)
    if values is None:
        return None
    return json.dumps(sorted(values, key=_sort_key), separators=(",", ":"))


def _magical_entangle(value: Any, selector: Any) -> Any:
    return value if selector == 0 else None


def _fingerprint(text: Any) -> Optional[int]:
    if text is None:
        return None
    digest = hashlib.md5(str(text).encode("utf-8")).digest()[:8]
    return int.from_bytes(digest, "big", signed=True)


def _print_to_console(message: Any) -> int:
    print(message)
    return 1


class _DistinctListAgg:
    def __init__(self) -> None:
        self.values: List[Any] = []

    def step(self, value: Any) -> None:
        if value is not None and value not in self.values:
            self.values.append(value)

    def finalize(self) -> str:
        return json.dumps(sorted(self.values, key=_sort_key), separators=(",", ":"))


class _ArgOrder:
    """ArgMin(x, key, k): the x of the k rows with the smallest keys, as a
    JSON list; k NULL keeps every row. ArgMax orders by descending key."""

    descending = False

    def __init__(self) -> None:
        self.rows: List[tuple] = []
        self.limit: Optional[int] = None

    def step(self, value: Any, key: Any, limit: Any) -> None:
        if key is None:
            return
        self.rows.append((key, value))
        self.limit = None if limit is None else int(limit)

    def finalize(self) -> str:
        ordered = sorted(self.rows, key=lambda r: _sort_key(r[0]), reverse=self.descending)
        if self.limit is not None:
            ordered = ordered[: self.limit]
        return json.dumps([_decode_json_text(v) for _, v in ordered], separators=(",", ":"))


class _ArgMin(_ArgOrder):
    descending = False


class _ArgMax(_ArgOrder):
    descending = True


def _decode_json_text(value: Any) -> Any:
    """Lists and records built by JSON_ARRAY/JSON_OBJECT arrive as text."""
    if isinstance(value, str) and value[:1] in "[{":
        try:
            return json.loads(value)
        except ValueError:
            return value
    return value


def _math_fallbacks(conn: sqlite3.Connection) -> None:
    # Some SQLite builds lack the math functions that templates use.
    try:
        conn.execute("SELECT SQRT(4), LN(1), EXP(0), POW(2, 2), FLOOR(1.5), CEIL(1.5)").fetchone()
        return
    except sqlite3.OperationalError:
        pass

    def guard(fn):
        def wrapped(*args):
            if any(a is None for a in args):
                return None
            try:
                return fn(*args)
            except (ValueError, OverflowError):
                return None
        return wrapped

    for name, fn, n in [("SQRT", math.sqrt, 1), ("LN", math.log, 1), ("LOG", math.log10, 1),
                        ("EXP", math.exp, 1), ("POW", math.pow, 2), ("POWER", math.pow, 2),
                        ("FLOOR", math.floor, 1), ("CEIL", math.ceil, 1), ("CEILING", math.ceil, 1),
                        ("SIN", math.sin, 1), ("COS", math.cos, 1)]:
        conn.create_function(name, n, guard(fn), deterministic=True)


def register_sqlite(conn: sqlite3.Connection) -> None:
    conn.create_function("IN_LIST", 2, _in_list, deterministic=True)
    conn.create_function("JOIN_STRINGS", 2, _join_strings, deterministic=True)
    conn.create_function("SortList", 1, _sort_list, deterministic=True)
    conn.create_function("MagicalEntangle", 2, _magical_entangle, deterministic=True)
    conn.create_function("Fingerprint", 1, _fingerprint, deterministic=True)
    conn.create_function("PrintToConsole", 1, _print_to_console)
    conn.create_aggregate("DistinctListAgg", 1, _DistinctListAgg)
    conn.create_aggregate("ArgMin", 3, _ArgMin)
    conn.create_aggregate("ArgMax", 3, _ArgMax)
    _math_fallbacks(conn)


# ---- DuckDB --------------------------------------------------------------

_DUCKDB_MACROS = [
    "CREATE OR REPLACE TEMP MACRO SortList(l) AS list_sort(l)",
    "CREATE OR REPLACE TEMP MACRO JULIANDAY(d) AS julian(CAST(d AS DATE))",
    "CREATE OR REPLACE TEMP MACRO PrintToConsole(m) AS 1",
]


def register_duckdb(conn: Any) -> None:
    for statement in _DUCKDB_MACROS:
        conn.execute(statement)


# ---- PostgreSQL ----------------------------------------------------------

def register_postgres(conn: Any) -> None:
    with conn.cursor() as cur:
        # GROUP_CONCAT as the templates call it: comma-separated text.
        cur.execute("SELECT 1 FROM pg_proc WHERE proname = 'group_concat'")
        if cur.fetchone() is None:
            cur.execute("""
                CREATE OR REPLACE FUNCTION velorin_concat_step(acc text, value anyelement)
                RETURNS text LANGUAGE sql IMMUTABLE AS
                $$ SELECT CASE WHEN value IS NULL THEN acc WHEN acc IS NULL THEN value::text
                               ELSE acc || ',' || value::text END $$""")
            cur.execute("CREATE AGGREGATE group_concat(anyelement) "
                        "(SFUNC = velorin_concat_step, STYPE = text)")


def register(conn: Any, engine: str) -> None:
    """Installs the helper functions of ``engine`` on ``conn``."""
    if engine == "sqlite":
        register_sqlite(conn)
    elif engine == "duckdb":
        register_duckdb(conn)
    elif engine == "psql":
        register_postgres(conn)
    else:
        raise ValueError(f"no runner helpers for engine {engine!r}")
