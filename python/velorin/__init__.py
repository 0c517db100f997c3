"""Velorin: compile a Datalog-style logic language into SQL.

The compiler itself is the extension module ``_velorin``; this package
re-exports its functions and adds what users want around them: a command
line and a runner that executes compiled programs on DuckDB, SQLite and
PostgreSQL.
"""

from _velorin import SUPPORTED_ENGINES, check, compile, compile_all, parse, search

from velorin.runner import RUNNABLE_ENGINES, Result, RunError, Runner, connect, run

__all__ = ["SUPPORTED_ENGINES", "parse", "check", "compile", "search", "compile_all",
           "RUNNABLE_ENGINES", "run", "connect", "Runner", "Result", "RunError"]
__version__ = "0.1.0"
