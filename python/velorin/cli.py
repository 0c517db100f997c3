"""The ``velorin`` command line: one subcommand per compiler function.

Exit codes: 0 success, 1 a finding or a program error, 2 usage.
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import List, Optional, Sequence

import _velorin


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
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except _UsageError as e:
        print(f"velorin: {e}", file=sys.stderr)
        return 2
    except ValueError as e:
        print(f"velorin: {args.file}: error", file=sys.stderr)
        print(str(e), file=sys.stderr, end="" if str(e).endswith("\n") else "\n")
        return 1
    except NotImplementedError as e:
        print(f"velorin: not available in this build: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
