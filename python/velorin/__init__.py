"""Velorin: compile a Datalog-style logic language into SQL.

The compiler itself is the extension module ``_velorin``; this package
re-exports its functions and adds what users want around them: a command
line and runners that execute compiled programs on real engines.
"""

from _velorin import SUPPORTED_ENGINES, check, compile, compile_all, parse, search

__all__ = ["SUPPORTED_ENGINES", "parse", "check", "compile", "search", "compile_all"]
__version__ = "0.1.0"
