"""Hostile inputs must end in a result or a clean ValueError, never in a crash.

Each case runs in a child interpreter with a time limit and (outside sanitizer
runs) a memory limit, so a segfault, an abort, a hang or a memory blow-up fails
its own case and the rest of the suite still runs. Inputs are built inside the
child from a short recipe, so megabytes of text never travel through argv.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import _velorin

FUZZ_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz")
REGRESSIONS = os.path.join(FUZZ_DIR, "regressions")
MEMORY_LIMIT = 4 << 30

CHILD = textwrap.dedent(
    r"""
    import json, os, resource, sys
    job = json.loads(sys.stdin.read())
    if job["memory"] and "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (job["memory"], job["memory"]))
    import _velorin
    scope = {"tmp": job["tmp"], "os": os}
    exec(job["build"], scope)
    source = scope["source"]
    extra = scope.get("extra", {})
    for name in job["calls"]:
        args = (source,) + tuple(scope.get("args", {}).get(name, ()))
        kwargs = dict(extra)
        if name in ("parse", "check"):
            kwargs.pop("limit", None)
        try:
            result = getattr(_velorin, name)(*args, **kwargs)
            outcome = "ok"
        except ValueError:
            outcome = "ValueError"
        except NotImplementedError:
            outcome = "ValueError" if name == "check" else "NotImplementedError"
        except BaseException as e:
            outcome = type(e).__name__ + ": " + str(e)[:200]
        result = None
        print(json.dumps([name, outcome]), flush=True)
    """
)

ALL = ("parse", "check", "compile_all")


def run_child(build, calls=ALL, tmp="", timeout=60, memory=MEMORY_LIMIT):
    job = {"build": textwrap.dedent(build), "calls": list(calls), "tmp": str(tmp), "memory": memory}
    try:
        proc = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(job), capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("no answer within %d s (hang or runaway work)" % timeout)
    outcomes = dict(json.loads(line) for line in proc.stdout.splitlines() if line.startswith("["))
    assert proc.returncode == 0, "child died with %d after %s\n%s" % (proc.returncode, outcomes, proc.stderr[-3000:])
    bad = {k: v for k, v in outcomes.items() if v not in ("ok", "ValueError")}
    assert not bad, bad
    assert set(outcomes) == set(calls)
    return outcomes


# (id, recipe that sets `source`, calls, timeout in seconds)
CASES = [
    ("parens_100k", "n = 100000\nsource = 'P(1); Q(v: ' + '(' * n + 'x' + ')' * n + ') :- P(x);'"),
    ("lists_100k", "n = 100000\nsource = 'P(v: ' + '[' * n + '1' + ']' * n + ');'"),
    ("records_100k", "n = 100000\nsource = 'P(v: ' + '{a: ' * n + '1' + '}' * n + ');'"),
    ("calls_100k", "n = 100000\nsource = 'P(1); Q(v: ' + 'Abs(' * n + 'x' + ')' * n + ') :- P(x);'"),
    ("negations_100k", "n = 100000\nsource = 'P(1); Q(x) :- P(x), ' + '~(' * n + 'P(x)' + ')' * n + ';'"),
    ("combines_100k", "n = 100000\nsource = 'P(1); Q(v: ' + 'Sum{' * n + 'x' + ' :- P(x)}' * n + ') :- P(x);'"),
    ("ifs_3k", "n = 3000\nsource = 'P(1); Q(v: ' + 'if x > 1 then 1 else ' * n + '0) :- P(x);'"),
    ("subscripts_3k", "n = 3000\nsource = 'P(r: {a: 1}); Q(v: r' + '.a' * n + ') :- P(r:);'"),
    ("plus_chain_50k", "n = 50000\nsource = 'P(1); Q(v: ' + ' + '.join(['x'] * n) + ') :- P(x);'"),
    ("times_chain_50k", "n = 50000\nsource = 'P(1); Q(v: ' + ' * '.join(['x'] * n) + ') :- P(x);'"),
    ("concat_chain_50k", "n = 50000\nsource = 'P(v: ' + ' ++ '.join(['\"a\"'] * n) + ');'"),
    # Chains just short of the text limit once overflowed the stack in the
    # recursive rendering and copying of deep trees.
    ("times_chain_10k", "n = 10000\nsource = 'P(1); Q(v: ' + ' * '.join(['x'] * n) + ') :- P(x);'"),
    ("plus_chain_20k", "n = 20000\nsource = 'P(1); Q(v: ' + ' + '.join(['x'] * n) + ') :- P(x);'"),
    ("plus_chain_4k", "n = 4000\nsource = 'P(1); Q(v: ' + ' + '.join(['x'] * n) + ') :- P(x);'"),
    # A functor application copies its rules, deep expressions included.
    ("times_chain_4k_in_functor",
     "n = 4000\nsource = 'A(1); B(1); F(v: ' + ' * '.join(['x'] * n) + ') :- A(x); Q := F(A: B);'"),
    ("prefix_minus_20k", "source = 'P(1); Q(v: ' + '-' * 20000 + 'x) :- P(x);'"),
    ("long_list_100k", "source = 'P(v: [' + ', '.join(map(str, range(100000))) + ']);'"),
    ("statement_10mb", "source = 'P(v: \"' + 'a' * 10000000 + '\");'"),
    ("fields_10k", "source = 'P(' + ', '.join('f%d: %d' % (i, i) for i in range(10000)) + ');'"),
    ("rules_10k", "source = 'A(1);' + 'Q(x) :- A(x);' * 10000"),
    ("disjunction_10k", "source = 'A(1); Q(x) :- ' + ' | '.join(['A(x)'] * 10000) + ';'"),
    ("dnf_20_by_2", "source = 'A(1); B(1); Q(x) :- ' + ', '.join(['(A(x) | B(x))'] * 20) + ';'"),
    ("dnf_13_by_2", "source = 'A(1); B(1); Q(x) :- ' + ', '.join(['(A(x) | B(x))'] * 13) + ';'"),
    ("predicate_chain_3k", "source = ''.join('P%d(x) :- P%d(x);' % (i + 1, i) for i in range(3000)) + 'P0(1);'"),
    ("flags_mutual", "source = '@DefineFlag(\"a\", \"${b}${b}\"); @DefineFlag(\"b\", \"${a}${a}\"); P(v: \"${a}\");'"),
    ("flags_self", "source = '@DefineFlag(\"a\", \"${a}${a}\"); P(v: \"${a}\");'"),
    ("flags_doubling_40",
     "source = ''.join('@DefineFlag(\"f%d\", \"${f%d}${f%d}\");' % (i, i + 1, i + 1) for i in range(40))"
     " + '@DefineFlag(\"f40\", \"z\"); P(v: \"${f0}\");'"),
    ("recursive_depth_1e9", "source = open(os.path.join(tmp, 'reach.bx')).read().replace('30)', '1000000000)')"),
    ("recursive_depth_overflow",
     "source = open(os.path.join(tmp, 'reach.bx')).read().replace('30)', '99999999999999999999999)')"),
    ("recursive_depth_infinite", "source = open(os.path.join(tmp, 'reach.bx')).read().replace('30)', '∞)')"),
    ("recursive_depth_negative", "source = open(os.path.join(tmp, 'reach.bx')).read().replace('30)', '-7)')"),
    ("mutual_recursion_deep",
     "source = 'A(1); F(x) :- A(x); F(x) :- G(x); G(x) :- F(x), x < 5; @Recursive(F, 100000); @Recursive(G, 1000);'"),
    ("imports_deep_300", "source = 'import m0.P0; Q(x) :- P0(x);'\nextra = {'import_root': [tmp]}"),
    ("imports_cycle", "source = 'import ca.A; Q(x) :- A(x);'\nextra = {'import_root': [tmp]}"),
    ("surrogates_in_source", "source = 'P(\"\\ud800\"); Q(x) :- P(x);'"),
    ("surrogate_in_import_root", "source = 'import m0.P0; Q(x) :- P0(x);'\nextra = {'import_root': [tmp + '\\udcff']}"),
    ("nul_bytes", "source = 'P(\"a\\x00b\");\\x00 Q(x) :- P(x);\\x00'"),
    ("nul_in_string", "source = 'P(\"a\\x00b\"); Q(x) :- P(x);'"),
    ("escapes_everywhere", "source = \"P('\" + '\\\\u' * 50000 + \"'); P('\\\\U0011ffff\\\\xzz');\""),
    ("unbalanced_brackets", "source = 'P(' * 50000 + ']' * 50000 + '}' * 50000"),
    ("only_separators", "source = ';' * 1000000 + ':-' * 100000"),
    ("unterminated_quotes", "source = 'P(\"' + '\\'' * 100000 + '\"\"\"' * 1000"),
]

# Inputs that once took super-linear time or memory, each with a time limit
# well below what the fault took: 1,000 nested aggregations (now refused at the
# documented bound), one rule of 20,000 conjuncts (one substitution walk per
# pass instead of one per conjunct) and two single rules injected into each
# other (the cycle is cut after its second round).
SLOW = [
    ("combines_nested_1000", "n = 1000\nsource = 'P(1); Q(v: ' + 'Sum{' * n + 'x' + ' :- P(x)}' * n + ') :- P(x);'",
     ("compile_all",), 10),
    ("combines_nested_100", "n = 100\nsource = 'P(1); Q(v: ' + 'Sum{' * n + 'x' + ' :- P(x)}' * n + ') :- P(x);'",
     ("compile_all",), 20),
    ("conjunction_20k", "source = 'A(1); Q(x) :- ' + ', '.join(['A(x)'] * 20000) + ';'", ("compile_all",), 20),
    ("injection_cycle", "source = '@Recursive(Even, 0); Odd(x + 1) :- Even(x), x < 8; Even(x + 1) :- Odd(x), x < 8;'",
     ("compile_all",), 10),
]


@pytest.fixture(scope="module")
def tmp_programs(tmp_path_factory):
    root = tmp_path_factory.mktemp("hostile")
    n = 300
    for i in range(n):
        head = "import m%d.P%d;\n" % (i + 1, i + 1) if i + 1 < n else ""
        body = "P%d(x) :- P%d(x);\n" % (i, i + 1) if i + 1 < n else "P%d(1);\n" % i
        (root / ("m%d.bx" % i)).write_text(head + body)
    (root / "ca.bx").write_text("import cb.B;\nA(x) :- B(x);\n")
    (root / "cb.bx").write_text("import ca.A;\nB(x) :- A(x);\nB(1);\n")
    (root / "reach.bx").write_text(
        "Line(1, 2); Line(2, 3); Line(3, 1);\n"
        "Reach(a:, b:) distinct :- Line(a, b);\n"
        "Reach(a:, b:) distinct :- Reach(a:, b: m), Line(m, b);\n"
        "@Recursive(Reach, 30);\n")
    return root


@pytest.mark.parametrize("name,recipe", CASES, ids=[c[0] for c in CASES])
def test_hostile_input_ends_cleanly(name, recipe, tmp_programs):
    run_child(recipe, tmp=tmp_programs)


def test_deep_input_on_a_thread_with_a_small_stack():
    """The deepest chains the parser accepts need megabytes of stack in the
    compiler's walks; a thread made with 256 KB of stack must still get an
    answer, and warnings raised during the work must still reach sys.stderr."""
    script = textwrap.dedent(
        r"""
        import io, sys, threading
        import _velorin
        chain = "P(1); Q(v: " + " + ".join(["x"] * 8000) + ") :- P(x);"
        functor = "A(1); B(1); F(x) :- A(x); Q := F(C: B);"
        out = {}
        def work():
            out["chain"] = sorted(_velorin.compile_all(chain))
            out["plan"] = "SELECT" in _velorin.compile(chain, "Q")
            sys.stderr = io.StringIO()
            try:
                _velorin.compile_all(functor)
            finally:
                out["warning"], sys.stderr = sys.stderr.getvalue(), sys.__stderr__
        threading.stack_size(256 * 1024)
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
        print(out)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == repr({
        "chain": ["P", "Q"],
        "plan": True,
        "warning": "[WARNING] Functor F is applied to arguments C, which it does not have.\n",
    })


@pytest.mark.parametrize("name,recipe,calls,timeout", SLOW, ids=[c[0] for c in SLOW])
def test_once_slow_inputs_end_in_time(name, recipe, calls, timeout, tmp_programs):
    run_child(recipe, calls=calls, tmp=tmp_programs, timeout=timeout)


def test_combine_nesting_bound():
    def nested(n):
        return "P(1); Q(v: " + "Sum{" * n + "x" + " :- P(x)}" * n + ") :- P(x);"

    assert "Q" in _velorin.compile_all(nested(100))
    with pytest.raises(ValueError, match="Aggregating expressions are nested too deeply: more than 100 levels."):
        _velorin.compile_all(nested(101))
    with pytest.raises(ValueError, match="nested too deeply"):
        _velorin.parse("Q(x) :- P(x), " + "~(" * 101 + "P(x)" + ")" * 101 + ";")


def test_refused_expansion_is_reported_once_every_statement_parses():
    # Bodies are expanded statement by statement as the file is parsed, but a
    # refusal waits for the end of the file: a syntax error anywhere in it is
    # the error reported.
    blowup = "A(1); B(1); Q(x) :- " + ", ".join(["(A(x) | B(x))"] * 20) + ";"
    broken = "R(x) :- A(x) A(x);"
    with pytest.raises(ValueError, match="expand into more than 10000 rules"):
        _velorin.parse(blowup)
    for source in (blowup + "\n" + broken, broken + "\n" + blowup):
        with pytest.raises(ValueError, match="Could not parse proposition"):
            _velorin.parse(source)


def test_import_root_with_nul_reads_no_other_file(tmp_programs):
    """A NUL in an import root must not cut the path short and read another file."""
    root = os.path.join(str(tmp_programs), "m299.bx") + "\x00"
    with pytest.raises(ValueError, match="may not contain a NUL"):
        _velorin.compile_all("import zz.P299; Q(x) :- P299(x);", import_root=[root])


def regression_inputs():
    if not os.path.isdir(REGRESSIONS):
        return []
    return sorted(f for f in os.listdir(REGRESSIONS) if f != "OPEN" and not f.endswith(".md"))


def open_regressions():
    try:
        with open(os.path.join(REGRESSIONS, "OPEN")) as f:
            return {line.strip() for line in f if line.strip() and not line.startswith("#")}
    except FileNotFoundError:
        return set()


@pytest.mark.parametrize("name", regression_inputs())
def test_fuzz_regression(name):
    """Every input the fuzzer ever found replays cleanly through the fuzz target."""
    if name in open_regressions():
        pytest.xfail("open finding, see fuzz/regressions/README.md")
    script = os.path.join(FUZZ_DIR, "fuzz_velorin.py")
    proc = subprocess.run([sys.executable, script, "--replay", os.path.join(REGRESSIONS, name)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]


def test_injection_cycle_ends_in_the_recursion_error():
    source = "@Recursive(Even, 0); Odd(x + 1) :- Even(x), x < 8; Even(x + 1) :- Odd(x), x < 8;"
    with pytest.raises(ValueError, match="Recursion in this rule is too deep"):
        _velorin.compile(source, "Odd")
