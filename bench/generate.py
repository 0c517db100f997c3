"""Generators of synthetic Velorin programs for the benchmarks and the fuzzer seeds.

`program(n)` writes n rules whose dependencies stay shallow (every derived
predicate reads base facts or one of a few first-level predicates), so the SQL
of each predicate has bounded size and the total work should grow linearly.
"""

BASE = """Edge(src: 1, dst: 2, w: 5);
Edge(src: 2, dst: 3, w: 7);
Edge(src: 3, dst: 1, w: 2);
Node(id: 1, name: "a", kind: "x");
Node(id: 2, name: "b", kind: "y");
Node(id: 3, name: "c", kind: "x");
Mark(id: 2);
"""

# Rule shapes, each a format string over the rule index i and an earlier
# first-level predicate name p. They cover joins, aggregation, negation,
# disjunction, records, arithmetic, combines and string operations.
SHAPES = [
    "R{i}(a:, b:, c: w + {i}) :- Edge(src: a, dst: b, w:), Node(id: a, kind: \"x\");",
    "R{i}(a:, total? Sum= w) distinct :- Edge(src: a, w:), w > {m};",
    "R{i}(id:, name:) :- Node(id:, name:), ~Mark(id:);",
    "R{i}(id:) :- Mark(id:) | Node(id:, kind: \"y\");",
    "R{i}(id:, r: {{name:, kind:, n: id * {i}}}) :- Node(id:, name:, kind:);",
    "R{i}(a:, c:) :- Edge(src: a, dst: b), Edge(src: b, dst: c), a != c;",
    "R{i}(a:, big: w > Avg{{v :- Edge(w: v)}}) :- Edge(src: a, w:);",
    "R{i}(x:, label: name ++ \"-{i}\") :- {p}(a: x), Node(id: x, name:);",
    "R{i}(k:, n? Count= id) distinct :- Node(id:, kind: k), id < {m};",
    "R{i}(a:, s: if w > {m} then \"hi\" else \"lo\") :- Edge(src: a, w:);",
]

FIRST_LEVEL = 10  # rules R0..R9 are the predicates later rules may read


def program(n_rules):
    lines = [BASE]
    for i in range(n_rules):
        shape = SHAPES[i % len(SHAPES)]
        p = "R%d" % ((i // len(SHAPES)) % FIRST_LEVEL * len(SHAPES)) if i >= FIRST_LEVEL * len(SHAPES) else "R0"
        lines.append(shape.format(i=i, m=i % 7 + 1, p=p))
    return "\n".join(lines) + "\n"


def operator_chain(n_terms):
    """One rule whose value is a chain of n_terms additions and multiplications."""
    terms = []
    for i in range(n_terms):
        terms.append("x" if i % 3 == 0 else str(i))
    ops = [" + ", " * ", " - "]
    text = terms[0]
    for i, t in enumerate(terms[1:]):
        text += ops[i % len(ops)] + t
    return "P(1); Q(v: %s) :- P(x);\n" % text


def nesting(depth):
    """One rule whose value is depth levels of parentheses, alternating with calls."""
    inner = "x"
    for i in range(depth):
        inner = ("(%s + 1)" if i % 2 else "Abs(%s)") % inner
    return "P(1); Q(v: %s) :- P(x);\n" % inner


def sized(n_bytes):
    """A program of about n_bytes bytes, repeating the generated rule shapes."""
    parts, size, i = [], 0, 0
    while size < n_bytes:
        block = "\n".join(s.format(i=i * len(SHAPES) + k, m=k + 1, p="R0") for k, s in enumerate(SHAPES))
        parts.append(block)
        size += len(block) + 1
        i += 1
    return BASE + "\n".join(parts) + "\n"
