#!/usr/bin/env python3
"""Compile-speed benchmark of the _velorin module, side by side with peers.

Run after `pip install .[test]` (prqlc is optional: without it its row is
skipped):

    python3 bench/bench.py            # full run, about two minutes on 2 cores
    python3 bench/bench.py --quick    # fewer runs and no 10,000-rule program

Every figure is the median of several runs of time.perf_counter around one
call; the spread (min..max) is printed next to it because shared machines are
noisy.
"""

import argparse
import gc
import math
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import _velorin  # noqa: E402
import generate  # noqa: E402

REALISTIC = os.path.join(HERE, "programs", "realistic.bx")
REPORT_PRQL = os.path.join(HERE, "programs", "report.prql")
REPORT = "Report"  # the predicate of realistic.bx that reads most of the others


class Timing:
    def __init__(self, samples):
        self.samples = sorted(samples)
        self.median = statistics.median(samples)

    def ms(self):
        return "%9.2f ms" % (self.median * 1e3)

    def spread(self):
        return "(%.2f..%.2f)" % (self.samples[0] * 1e3, self.samples[-1] * 1e3)


def measure(fn, runs, warmup=1):
    """Median timing of fn() over `runs` calls after `warmup` untimed calls."""
    for _ in range(warmup):
        fn()
    samples = []
    for _ in range(runs):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            result = fn()
            samples.append(time.perf_counter() - start)
        finally:
            gc.enable()
        del result
    return Timing(samples)


def ratio(a, b):
    return "%7.2fx" % (a / b) if b > 0 else "    n/a"


def main_query(sql):
    """The statement that computes the predicate, without the engine preamble."""
    m = re.search(r"^(WITH|SELECT)\b", sql, re.M)
    return sql[m.start():] if m else sql


def heading(text):
    print()
    print(text)
    print("-" * len(text))


def bench_realistic(runs):
    source = open(REALISTIC).read()
    import json

    rules = json.loads(_velorin.parse(source))["rule"]
    heading("1. Compile latency of a realistic program (%d rules after parsing, %d bytes)" % (len(rules), len(source)))
    print("%-11s %12s %-16s %12s %-16s %7s %12s" % ("engine", "compile", "(min..max)", "compile_all", "(min..max)",
                                                     "preds", "per pred"))
    compile_times = {}
    for engine in _velorin.SUPPORTED_ENGINES:
        one = measure(lambda: _velorin.compile(source, REPORT, engine=engine), runs)
        every = measure(lambda: _velorin.compile_all(source, engine=engine), runs)
        n = len(_velorin.compile_all(source, engine=engine))
        compile_times[engine] = one.median
        print("%-11s %12s %-16s %12s %-16s %7d %9.3f ms" % (engine, one.ms(), one.spread(), every.ms(), every.spread(),
                                                             n, every.median / n * 1e3))

    heading("2. Peers on comparable work (compile of %s vs. a peer's one query)" % REPORT)
    ours = compile_times["duckdb"]
    print("%-52s %12s %-18s %s" % ("", "median", "(min..max)", "ours / peer"))
    print("%-52s %12s" % ("velorin compile(%s, engine=duckdb)" % REPORT, "%9.2f ms" % (ours * 1e3)))
    try:
        import sqlglot

        sql = main_query(_velorin.compile(source, REPORT, engine="duckdb"))
        peer = measure(lambda: sqlglot.transpile(sql, read="duckdb", write="postgres"), runs)
        label = "sqlglot %s transpile duckdb->postgres (%d B SQL)" % (sqlglot.__version__, len(sql))
        print("%-52s %12s %-18s %s" % (label, peer.ms(), peer.spread(), ratio(ours, peer.median)))
    except ImportError:
        print("sqlglot not installed: skipped")
    try:
        import prqlc

        prql = open(REPORT_PRQL).read()
        options = prqlc.CompileOptions(target="sql.duckdb", signature_comment=False)
        peer = measure(lambda: prqlc.compile(prql, options), runs)
        print("%-52s %12s %-18s %s" % ("prqlc compile of the same query (%d B PRQL)" % len(prql), peer.ms(),
                                       peer.spread(), ratio(ours, peer.median)))
    except ImportError:
        print("prqlc not installed (pip install prqlc): skipped")


def bench_scaling(sizes, runs):
    heading("3. Scaling with program size (generated rules of bounded depth, engine duckdb)")
    print("%8s %10s %12s %-20s %14s %-20s %10s" % ("rules", "source", "parse", "(min..max)", "compile_all",
                                                   "(min..max)", "us/rule"))
    results = {}
    for n in sizes:
        source = generate.program(n)
        r = runs
        p = measure(lambda: _velorin.parse(source), r, warmup=0 if n >= 10000 else 1)
        c = measure(lambda: _velorin.compile_all(source), r, warmup=0 if n >= 10000 else 1)
        results[n] = (p.median, c.median)
        print("%8d %8.0f KB %12s %-20s %14s %-20s %10.1f" % (n, len(source) / 1024, p.ms(), p.spread(), c.ms(),
                                                             c.spread(), c.median / n * 1e6))
    big = [n for n in sizes if n >= 1000]
    if len(big) >= 2:
        a, b = big[0], big[-1]
        for label, idx in (("parse", 0), ("compile_all", 1)):
            slope = math.log(results[b][idx] / results[a][idx]) / math.log(b / a)
            print("growth exponent of %-12s from %d to %d rules: %.2f  (1.00 = linear)" % (label, a, b, slope))


def bench_throughput(runs):
    heading("4. Parse throughput on a 1 MB program")
    source = generate.sized(1 << 20)
    mb = len(source) / 1e6
    out_len = len(_velorin.parse(source))
    p = measure(lambda: _velorin.parse(source), runs, warmup=0)
    print("parse of %.2f MB (%d statements) -> %.1f MB of JSON: %s %s = %.2f MB/s of source" %
          (mb, source.count(";"), out_len / 1e6, p.ms(), p.spread(), mb / p.median))
    c = measure(lambda: _velorin.check(source), max(1, runs // 2), warmup=0)
    print("check of the same program (parse + checks, no JSON text):   %s %s = %.2f MB/s" % (c.ms(), c.spread(),
                                                                                            mb / c.median))


def bench_stress(runs):
    heading("5. Deep and long expressions")
    cases = [("operator chain, 5,000 terms", generate.operator_chain(5000)),
             ("nesting, 1,000 levels", generate.nesting(1000))]
    print("%-30s %8s %12s %-20s %12s %-20s %10s" % ("input", "source", "parse", "(min..max)", "compile", "(min..max)",
                                                    "JSON out"))
    for label, source in cases:
        out_len = len(_velorin.parse(source))
        p = measure(lambda: _velorin.parse(source), max(1, runs // 2), warmup=0)
        c = measure(lambda: _velorin.compile(source, "Q"), runs)
        print("%-30s %6.0f KB %12s %-20s %12s %-20s %7.0f MB" % (label, len(source) / 1024, p.ms(), p.spread(), c.ms(),
                                                                 c.spread(), out_len / 1e6))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="timed runs per figure (default 7)")
    parser.add_argument("--quick", action="store_true", help="3 runs, no 10,000-rule program")
    args = parser.parse_args()
    runs = 3 if args.quick else args.runs
    sizes = [100, 1000] if args.quick else [100, 1000, 10000]

    start = time.perf_counter()
    print("velorin benchmark: python %s, %d cores, medians of %d runs" % (sys.version.split()[0], os.cpu_count(), runs))
    bench_realistic(runs)
    bench_scaling(sizes, max(1, runs // 2))
    bench_throughput(3)
    bench_stress(3)
    print()
    print("total time %.0f s" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()
