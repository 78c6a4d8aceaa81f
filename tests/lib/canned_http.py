#!/usr/bin/python3
"""A TCP server for HTTP client tests: reads each request (head and a
Content-Length body), keeps the last one in DIR/request.txt and answers with the
given bytes (Python escapes such as \\r\\n allowed), then closes; with --stall it
reads the request and never answers. Prints {"port": P}."""

import argparse
import codecs
import json
import os
import socket
import threading


def serve(conn, ns):
    with conn:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        path = os.path.join(ns.dir, "request.txt")
        with open(path + ".tmp", "wb") as fh:
            fh.write(head + b"\r\n\r\n" + body)
        os.replace(path + ".tmp", path)
        if ns.stall:
            threading.Event().wait(60)
            return
        conn.sendall(codecs.decode(ns.answer, "unicode_escape").encode("latin-1"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--answer", default="")
    ap.add_argument("--stall", action="store_true")
    ns = ap.parse_args()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    print(json.dumps({"port": srv.getsockname()[1]}), flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, ns), daemon=True).start()


if __name__ == "__main__":
    main()
