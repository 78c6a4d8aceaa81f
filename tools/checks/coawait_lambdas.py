#!/usr/bin/python3
"""Finds capturing lambdas written inside a co_await expression.

g++ 12 destroys such a lambda twice (its captures are freed twice: shared_ptr
counts go wrong, heap corruption follows). Name the lambda first and move it in:

    auto job = [ctx] { ... };
    co_await to_thread(std::move(job));
"""
import re
import sys
from pathlib import Path

CAPTURING_LAMBDA = re.compile(r"\[\s*[^\]\s][^\]]*\]\s*(\([^)]*\)\s*)?(mutable\s*)?(->\s*[\w:<>]+\s*)?\{")


def statements_with_co_await(text):
    # Comments and strings out, so that brackets in them do not count.
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    for m in re.finditer(r"\bco_await\b", text):
        # The awaited expression runs to the end of its statement; a lambda body
        # holds its own semicolons, so follow brace and parenthesis depth.
        depth, i = 0, m.end()
        while i < len(text):
            c = text[i]
            if c in "({[":
                depth += 1
            elif c in ")}]":
                if depth == 0:
                    break
                depth -= 1
            elif c == ";" and depth == 0:
                break
            i += 1
        yield text.count("\n", 0, m.start()) + 1, text[m.end():i]


def main(root):
    bad = []
    for path in sorted(Path(root).rglob("*")):
        if path.suffix not in (".cpp", ".h", ".hpp") or "build" in path.parts[len(Path(root).parts):][:1]:
            continue
        text = path.read_text(errors="replace")
        for line, expr in statements_with_co_await(text):
            if CAPTURING_LAMBDA.search(expr):
                bad.append(f"{path}:{line}: capturing lambda inside co_await")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
