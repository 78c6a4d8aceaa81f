#!/usr/bin/env python3
"""Finds number conversions that throw or have undefined results on bad text
(std::stoi, std::stod and their kin, atoi, strtol and the like) in C++ sources.
Numbers in outside text are read with base::whole_number / base::decimal_number.
A line marked `// number-ok: REASON` converts a token its caller has already
checked (the JSON grammar reads a number exactly as the library does).

    throwing_numbers.py DIR...   # prints file:line: text for each, exits 1 if any
"""
import pathlib
import re
import sys

CALL = re.compile(r'\b(?:std::)?(?:sto(?:i|l|ul|ll|ull|f|d|ld)|ato(?:i|l|ll|f)|strto(?:l|ul|ll|ull|d|f|ld))\s*\(')
COMMENT = re.compile(r'//.*$')


def main(dirs):
    found = 0
    for d in dirs:
        for path in sorted(pathlib.Path(d).rglob('*')):
            if path.suffix not in ('.cpp', '.h', '.mm'):
                continue
            for n, line in enumerate(path.read_text(errors='replace').splitlines(), 1):
                if 'number-ok:' in line:
                    continue
                if CALL.search(COMMENT.sub('', line)):
                    print(f'{path}:{n}: {line.strip()}')
                    found += 1
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:] or ['src']))
