#!/usr/bin/python3
"""A public-IP echo service for tests: answers the caller's address (or a fixed
--answer) as plain text at / and /ip, and as {"ip": ...} for ?format=json.
--status makes every answer that HTTP status instead; --plain never answers JSON."""
import argparse
import json
import os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--answer")
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--plain", action="store_true", help="plain text even for ?format=json")
    args = p.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            ip = args.answer if args.answer is not None else self.client_address[0]
            body = json.dumps({"ip": ip}) if "format=json" in self.path and not args.plain else ip + "\n"
            data = body.encode()
            self.send_response(args.status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = ThreadingHTTPServer((args.bind, args.port), Handler)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
