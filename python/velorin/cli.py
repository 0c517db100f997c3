"""The ``velorin`` command line: one subcommand per compiler function, and
``run``, which executes a predicate on a database and prints its rows.

Exit codes: 0 success, 1 a finding or a program error, 2 usage.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import decimal
import json
import sys
from typing import Any, List, Optional, Sequence

import _velorin

from velorin import runner
from velorin.error_position import syntax_error_position


def _read(path: str) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError as e:
        raise _UsageError(f"cannot read {path}: {e.strerror}") from e
    except UnicodeDecodeError as e:
        raise _UsageError(f"{path} is not UTF-8 text: {e}") from e


class _UsageError(Exception):
    pass


def _roots(args: argparse.Namespace) -> Optional[List[str]]:
    return list(args.import_root) if args.import_root else None


def _cmd_parse(args: argparse.Namespace) -> int:
    print(_velorin.parse(_read(args.file), engine=args.engine, import_root=_roots(args)))
    return 0


def _cmd_check(args: argparse.Namespace) -> int:
    findings = _velorin.check(_read(args.file), engine=args.engine, import_root=_roots(args))
    for finding in findings:
        print(finding)
    return 1 if findings else 0


def _cmd_compile(args: argparse.Namespace) -> int:
    print(_velorin.compile(_read(args.file), args.predicate, limit=args.limit, offset=args.offset,
                           engine=args.engine, import_root=_roots(args)))
    return 0


def _cmd_search(args: argparse.Namespace) -> int:
    print(_velorin.search(_read(args.file), args.predicate, args.pattern, limit=args.limit, offset=args.offset,
                          engine=args.engine, import_root=_roots(args)))
    return 0


def _cmd_compile_all(args: argparse.Namespace) -> int:
    result = _velorin.compile_all(_read(args.file), engine=args.engine, import_root=_roots(args))
    if args.format == "json":
        print(json.dumps(result, indent=1, sort_keys=True))
    else:
        for name in sorted(result):
            print(f"-- {name}")
            print(result[name])
            print()
    return 0


def _cmd_run(args: argparse.Namespace) -> int:
    result = runner.run(_read(args.file), args.predicate, engine=args.engine, db=args.db,
                        import_root=_roots(args), limit=args.limit)
    if args.format == "csv":
        _print_csv(result)
    elif args.format == "json":
        print(json.dumps(result.to_dicts(), indent=1, ensure_ascii=False, default=_json_value))
    else:
        print(format_table(result))
    return 0


def _json_value(value: Any) -> Any:
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex()
    if isinstance(value, (set, frozenset)):
        return sorted(value, key=str)
    return str(value)


def _cell(value: Any) -> str:
    """A value as printed in a table or CSV cell."""
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return value
    if isinstance(value, (int, float, decimal.Decimal)):
        return str(value)
    if isinstance(value, (list, tuple, dict)):
        return json.dumps(value, ensure_ascii=False, default=_json_value)
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat(sep=" ") if isinstance(value, datetime.datetime) else value.isoformat()
    return str(_json_value(value))


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float, decimal.Decimal)) and not isinstance(value, bool)


def format_table(result: runner.Result) -> str:
    """Rows as an aligned table: a header, a rule, the rows (numbers to the
    right), and the row count."""
    cells = [[_cell(v) for v in row] for row in result.rows]
    widths = [len(c) for c in result.columns]
    for row in cells:
        widths = [max(w, len(c)) for w, c in zip(widths, row)]
    numeric = [bool(result.rows) and all(_is_number(row[i]) or row[i] is None for row in result.rows)
               for i in range(len(result.columns))]

    def line(values: List[str], align: List[bool]) -> str:
        return " | ".join(v.rjust(w) if a else v.ljust(w) for v, w, a in zip(values, widths, align)).rstrip()

    out = [line(list(result.columns), numeric), "-+-".join("-" * w for w in widths)]
    out += [line(row, numeric) for row in cells]
    count = len(result.rows)
    out.append(f"({count} row{'' if count == 1 else 's'})")
    return "\n".join(out)


def _print_csv(result: runner.Result) -> None:
    writer = csv.writer(sys.stdout, lineterminator="\n")
    writer.writerow(result.columns)
    for row in result.rows:
        writer.writerow(["" if v is None else _cell(v) for v in row])


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}")
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="velorin", description="Compile Velorin programs to SQL.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(p: argparse.ArgumentParser) -> None:
        p.add_argument("file", metavar="FILE", help="program file (.bx)")
        p.add_argument("--engine", choices=_velorin.SUPPORTED_ENGINES, default=None,
                       help="target engine (default: the program's @Engine, else duckdb)")
        p.add_argument("-I", "--import-root", action="append", metavar="DIR",
                       help="directory where imports are looked up (repeatable; default: the current directory)")

    def paging(p: argparse.ArgumentParser) -> None:
        p.add_argument("--limit", type=_non_negative, default=None)
        p.add_argument("--offset", type=_non_negative, default=None)

    p = sub.add_parser("parse", help="print the syntax tree as JSON")
    common(p)
    p.set_defaults(run=_cmd_parse)

    p = sub.add_parser("check", help="print the static checker's findings")
    common(p)
    p.set_defaults(run=_cmd_check)

    p = sub.add_parser("compile", help="print the SQL of one predicate")
    common(p)
    p.add_argument("predicate", metavar="PREDICATE")
    paging(p)
    p.set_defaults(run=_cmd_compile)

    p = sub.add_parser("search", help="print SQL keeping rows where some column matches a regex")
    common(p)
    p.add_argument("predicate", metavar="PREDICATE")
    p.add_argument("pattern", metavar="PATTERN")
    paging(p)
    p.set_defaults(run=_cmd_search)

    p = sub.add_parser("compile-all", help="print the SQL of every defined predicate")
    common(p)
    p.add_argument("--format", choices=["sql", "json"], default="sql")
    p.set_defaults(run=_cmd_compile_all)

    p = sub.add_parser("run", help="run one predicate on a database and print its rows")
    p.add_argument("file", metavar="FILE", help="program file (.bx)")
    p.add_argument("predicate", metavar="PREDICATE")
    p.add_argument("--engine", choices=runner.RUNNABLE_ENGINES, default=None,
                   help="database engine (default: the program's @Engine, else duckdb)")
    p.add_argument("-I", "--import-root", action="append", metavar="DIR",
                   help="directory where imports are looked up (repeatable; default: the current directory)")
    p.add_argument("--db", metavar="PATH|DSN", default=None,
                   help="database file for duckdb and sqlite (default: in memory), connection string for psql")
    p.add_argument("--format", choices=["table", "csv", "json"], default="table")
    p.add_argument("--limit", type=_non_negative, default=None, help="print at most N rows")
    p.set_defaults(run=_cmd_run)
    return parser


def _report_syntax_error(args: argparse.Namespace, rendering: str) -> None:
    def reparse(text: str) -> Optional[str]:
        try:
            _velorin.parse(text, import_root=_roots(args))
        except ValueError as e:
            return str(e)
        return None

    try:
        source = _read(args.file)
        position = syntax_error_position(source, rendering, reparse)
    except (_UsageError, NotImplementedError):
        position = None
    if position is None:
        print(f"{args.file}: syntax error", file=sys.stderr)
    elif position.exact:
        print(f"{args.file}:{position.line}:{position.column}: syntax error", file=sys.stderr)
    else:
        print(f"{args.file}: syntax error in the statement starting at line {position.line}, "
              f"column {position.column}", file=sys.stderr)
    print(rendering, file=sys.stderr, end="" if rendering.endswith("\n") else "\n")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except _UsageError as e:
        print(f"velorin: {e}", file=sys.stderr)
        return 2
    except runner.RunError as e:
        print(f"{args.file}: database error ({e.step})", file=sys.stderr)
        print(e.error, file=sys.stderr)
        return 1
    except ValueError as e:
        text = str(e)
        if text.startswith("Parsing:\n"):
            _report_syntax_error(args, text)
        else:
            print(f"{args.file}: error", file=sys.stderr)
            print(text, file=sys.stderr, end="" if text.endswith("\n") else "\n")
        return 1
    except ImportError as e:
        print(f"velorin: {e}", file=sys.stderr)
        return 1
    except NotImplementedError as e:
        print(f"velorin: not available in this build: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
