"""Shared fixtures: real database connections for end-to-end tests.

PostgreSQL runs as a throwaway cluster on a Unix socket in a temporary folder,
started once per test session. Its tools refuse to run as root, so as root
the cluster is made and run by the "postgres" system user.
"""

from __future__ import annotations

import glob
import os
import shutil
import sqlite3
import subprocess
import tempfile

import pytest


def _postgres_bin() -> str | None:
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(candidates[-1]) if candidates else None


def _as_cluster_owner(args: list[str]) -> list[str]:
    if os.geteuid() == 0:
        return ["runuser", "-u", "postgres", "--"] + args
    return args


@pytest.fixture(scope="session")
def postgres_dsn():
    """A connection string to a fresh PostgreSQL server, or a skip when none
    can be started (the test script sets VELORIN_REQUIRE_POSTGRES=1 so that
    CI fails instead of skipping)."""
    required = os.environ.get("VELORIN_REQUIRE_POSTGRES") == "1"
    bindir = _postgres_bin()
    if bindir is None:
        if required:
            pytest.fail("PostgreSQL server binaries are not installed")
        pytest.skip("PostgreSQL server binaries are not installed")
    root = tempfile.mkdtemp(prefix="velorin-pg-")
    data = os.path.join(root, "data")
    if os.geteuid() == 0:
        shutil.chown(root, "postgres", "postgres")
    os.chmod(root, 0o755)
    log = os.path.join(root, "server.log")
    try:
        subprocess.run(_as_cluster_owner([f"{bindir}/initdb", "-D", data, "-U", "postgres", "-A", "trust",
                                          "--no-sync"]), check=True, capture_output=True)
        subprocess.run(_as_cluster_owner([f"{bindir}/pg_ctl", "-D", data, "-l", log, "-w", "-o",
                                          f"-k {root} -c listen_addresses='' -c fsync=off", "start"]),
                       check=True, capture_output=True)
    except subprocess.CalledProcessError as e:
        message = f"could not start PostgreSQL: {e.stderr.decode(errors='replace')}"
        if required:
            pytest.fail(message)
        pytest.skip(message)
    try:
        yield f"host={root} user=postgres dbname=postgres"
    finally:
        subprocess.run(_as_cluster_owner([f"{bindir}/pg_ctl", "-D", data, "-m", "immediate", "stop"]),
                       capture_output=True)
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def sqlite_conn():
    sqlite3.enable_callback_tracebacks(True)
    conn = sqlite3.connect(":memory:")
    yield conn
    conn.close()
