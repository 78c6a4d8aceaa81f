#!/usr/bin/python3
"""Prints the account API requests of a development backend's request log
(devbackend.py --request-log) in a form two runs can be diffed in: one request
per block, header lines in their order, the values that change from run to run
(tokens, ports, process-made device ids, keys, lengths of bodies that hold them)
replaced by placeholders.

    tools/account_requests.py LOG [--transport]

Without --transport the lines only the transport writes (Host, User-Agent,
Connection, Content-Length) are left out, so that the rest, what the account
API reads, can be compared between two HTTP clients.
"""

import argparse
import json
import re

TRANSPORT = {"host", "user-agent", "connection", "content-length"}
MASKS = [
    (re.compile(r"eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+"), "<jwt>"),
    (re.compile(r"[A-Za-z0-9+/]{43}="), "<key>"),
    (re.compile(r"(it|dev|setup|test)-[0-9a-f]{3,}"), r"\1-<id>"),
    (re.compile(r"127\.0\.0\.1:\d+"), "127.0.0.1:<port>"),
]


def mask(text):
    for pattern, repl in MASKS:
        text = pattern.sub(repl, text)
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("--transport", action="store_true", help="keep the transport's own header lines")
    args = ap.parse_args()
    with open(args.log, encoding="utf-8") as fh:
        for line in fh:
            r = json.loads(line)
            print(mask(f"{r['method']} {r['target']} HTTP/{r['version']}"))
            body = mask(r["body"])
            for name, value in r["headers"]:
                if name.lower() in TRANSPORT and not args.transport:
                    continue
                if name.lower() == "content-length" and body != r["body"]:
                    value = "<n>"
                print(mask(f"  {name}: {value}"))
            if body:
                print("  | " + body)


if __name__ == "__main__":
    main()
