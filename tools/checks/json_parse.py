#!/usr/bin/python3
"""Finds JSON parsed around the bounded reader.

Text from outside must go through base::parse_json / base::try_parse_json
(src/base/json_read.h): the parsed values recurse once per nesting level, so a
text nested a hundred thousand levels deep overflows the stack wherever it is
copied or written next. Only that reader may call the library's parse.
"""
import re
import sys
from pathlib import Path

DIRECT_PARSE = re.compile(r"\b(json|ojson|ordered_json)\s*::\s*(parse|sax_parse)\s*\(")
READER = Path("base") / "json_read.h"


def main(root):
    found = []
    for path in sorted(Path(root).rglob("*")):
        if path.suffix not in (".cpp", ".h") or path.as_posix().endswith(READER.as_posix()):
            continue
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            code = line.split("//", 1)[0]
            if DIRECT_PARSE.search(code) or re.search(r"\bJ::parse\s*\(", code):
                found.append(f"{path}:{n}: JSON parsed directly; use base::parse_json or base::try_parse_json")
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "src"))
