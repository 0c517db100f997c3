#!/usr/bin/env python3
"""Fuzz target for the _velorin module: every module function on mutated programs.

A finding is anything but a clean result or ValueError: a crash or abort of the
process, a hang past the per-input timeout, memory past the RSS limit, or any
other exception (TypeError, RuntimeError, MemoryError, SystemError, ...).
NotImplementedError is tolerated from `check` alone while the checker is being
completed.

    python3 fuzz/fuzz_velorin.py CORPUS_DIR [libFuzzer flags]   # fuzz (atheris)
    python3 fuzz/fuzz_velorin.py --replay FILE...               # run inputs once
    python3 fuzz/fuzz_velorin.py --random SECONDS CORPUS_DIR... # without atheris

With VELORIN_FUZZ_NATIVE_DIR set to the folder of a module built by
fuzz/build_native.sh, libFuzzer is guided by the C++ core's own coverage.
"""

import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
IMPORT_ROOT = [os.path.join(HERE, "imports")]
# An extension built by build_native.sh calls libFuzzer's coverage hooks: run.sh
# preloads clang's libFuzzer (build_native.sh makes it a shared library), the
# module binds to it, and atheris, finding a libFuzzer in place, uses it.
NATIVE_DIR = os.environ.get("VELORIN_FUZZ_NATIVE_DIR")
_velorin = None
ENGINES = []


def load_module():
    global _velorin, ENGINES
    if NATIVE_DIR:
        sys.path.insert(0, NATIVE_DIR)
    import _velorin as module

    _velorin = module
    ENGINES = module.SUPPORTED_ENGINES


class Finding(Exception):
    pass


def decode(data):
    """Program text from raw bytes; a leading 0xFF byte asks for lone surrogates."""
    if data[:1] == b"\xff":
        return data[1:].decode("utf-8", "surrogateescape")
    return data.decode("utf-8", "replace")


def first_predicate(source):
    for piece in source.replace("\n", " ").split(";"):
        head = piece.split(":-")[0].strip()
        name = head.split("(")[0].strip()
        if name[:1].isupper() and name.isidentifier():
            return name
    return "P"


def call(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except ValueError:
        return None
    except NotImplementedError:
        if fn is _velorin.check:
            return None
        raise


def one_input(data):
    if not data:
        return
    # The engines and the extra calls are chosen from the input itself, so seeds
    # stay plain program files and every input replays the same way.
    selector = (len(data) * 31 + data[-1]) & 0xFF
    source = decode(data)
    engine_a = ENGINES[selector % len(ENGINES)]
    engine_b = ENGINES[(selector // len(ENGINES)) % len(ENGINES)]
    call(_velorin.parse, source, import_root=IMPORT_ROOT)
    call(_velorin.check, source, engine=engine_a, import_root=IMPORT_ROOT)
    result = call(_velorin.compile_all, source, engine=engine_a, import_root=IMPORT_ROOT)
    if result is not None:
        if not isinstance(result, dict) or not all(isinstance(k, str) and isinstance(v, str)
                                                   for k, v in result.items()):
            raise Finding("compile_all returned %r" % type(result))
    if engine_b != engine_a:
        call(_velorin.compile_all, source, engine=engine_b, import_root=IMPORT_ROOT)
    if selector & 0x80:
        predicate = first_predicate(source)
        call(_velorin.compile, source, predicate, limit=selector, offset=1, engine=engine_b, import_root=IMPORT_ROOT)
        call(_velorin.search, source, predicate, "a.*", engine=engine_a, import_root=IMPORT_ROOT)


def quiet_stderr():
    # Warnings of the compiler go to sys.stderr; keep the fuzzer's log readable.
    sys.stderr = open(os.devnull, "w")


def replay(paths):
    quiet_stderr()
    for path in paths:
        with open(path, "rb") as f:
            one_input(f.read())
        print("ok", path, file=sys.__stderr__)


def random_fuzz(seconds, corpus_dirs, seed=None, per_input=10):
    """Plain mutation fuzzer without coverage feedback.

    Each input is written to "current-input" before it runs, so a crash or a
    hang (the alarm's default action ends the process) leaves it behind.
    """
    import signal
    import time

    signal.signal(signal.SIGALRM, signal.SIG_DFL)

    rng = random.Random(seed)
    tokens = []
    with open(os.path.join(HERE, "velorin.dict"), encoding="utf-8") as f:
        for line in f:
            if line.startswith('"'):
                tokens.append(line.strip()[1:-1].encode().decode("unicode_escape").encode("utf-8", "surrogatepass"))
    corpus = []
    for d in corpus_dirs:
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                corpus.append(f.read())
    quiet_stderr()
    deadline = time.monotonic() + seconds
    count = 0
    while time.monotonic() < deadline:
        data = bytearray(rng.choice(corpus))
        for _ in range(rng.randint(1, 8)):
            op = rng.randrange(5)
            pos = rng.randint(0, len(data))
            if op == 0 and data:
                del data[pos:pos + rng.randint(1, 16)]
            elif op == 1:
                data[pos:pos] = rng.choice(tokens)
            elif op == 2:
                other = rng.choice(corpus)
                start = rng.randint(0, len(other))
                data[pos:pos] = other[start:start + rng.randint(1, 64)]
            elif op == 3 and data:
                data[min(pos, len(data) - 1)] = rng.randrange(256)
            else:
                chunk = data[pos:pos + rng.randint(1, 32)]
                data[pos:pos] = chunk * rng.randint(1, 50)
        data = bytes(data)
        with open("current-input", "wb") as f:
            f.write(data)
        signal.alarm(per_input)
        try:
            one_input(data)
        except BaseException:
            name = os.path.join(os.getcwd(), "crash-random-%d" % count)
            with open(name, "wb") as f:
                f.write(data)
            print("finding written to", name, file=sys.__stderr__)
            raise
        signal.alarm(0)
        count += 1
    print("random fuzzer: %d inputs, no finding" % count, file=sys.__stderr__)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--replay":
        load_module()
        replay(sys.argv[2:])
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--random":
        load_module()
        random_fuzz(float(sys.argv[2]), sys.argv[3:], per_input=int(os.environ.get("FUZZ_TIMEOUT", "10")))
        return
    import atheris

    atheris.Setup(sys.argv, one_input)
    load_module()
    quiet_stderr()
    atheris.Fuzz()


if __name__ == "__main__":
    main()
