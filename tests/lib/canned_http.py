#!/usr/bin/python3
"""A TCP server for HTTP client tests: reads each request (head and a
Content-Length body), keeps the last one in DIR/request.txt and answers with the
given bytes (Python escapes such as \\r\\n allowed), then closes; with --stall it
reads the request and never answers; with --trickle S it sends the answer one
byte every S seconds. Prints {"port": P}."""

import argparse
import codecs
import os
import threading
import time

from listener import announced_listener, header, read_head


def serve(conn, ns):
    with conn:
        request = read_head(conn)
        if request is None:
            return
        head, body = request
        length = int(header(head, b"content-length") or 0)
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
        answer = codecs.decode(ns.answer, "unicode_escape").encode("latin-1")
        if ns.trickle:
            for i in range(len(answer)):
                conn.sendall(answer[i:i + 1])
                time.sleep(ns.trickle)
            return
        conn.sendall(answer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--answer", default="")
    ap.add_argument("--stall", action="store_true")
    ap.add_argument("--trickle", type=float, default=0)
    ns = ap.parse_args()
    srv = announced_listener()
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, ns), daemon=True).start()


if __name__ == "__main__":
    main()
