#!/usr/bin/python3
"""A stand-in for the dynv6 update endpoint: appends the path and query of every
request to --log (one line each) and answers 200 "addresses updated", or 500
while the file --fail-file exists."""
import argparse
import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--fail-file", required=True)
    args = p.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with open(args.log, "a") as f:
                f.write(self.path + "\n")
            failing = os.path.exists(args.fail_file)
            body = b"internal error\n" if failing else b"addresses updated\n"
            self.send_response(500 if failing else 200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    ThreadingHTTPServer((args.bind, args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
