"""Pieces of the small Python test servers in this folder: their listening
socket and the head of the HTTP request they read."""

import json
import socket


def announced_listener(backlog=8):
    """Listens on a free loopback port and prints {"port": P}, the line the
    tests' PythonPeer waits for."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(backlog)
    print(json.dumps({"port": srv.getsockname()[1]}), flush=True)
    return srv


def read_head(conn):
    """The request head (up to the blank line) and the bytes read after it;
    None when the client closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def header(head, name):
    """The value of header `name` (any case) in a request head, or None."""
    for line in head.split(b"\r\n")[1:]:
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return None
