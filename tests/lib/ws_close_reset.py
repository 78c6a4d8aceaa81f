#!/usr/bin/python3
"""A websocket server for client tests of an abrupt close: it accepts one
connection and answers its handshake; once the file DIR/go exists it sends a
close frame (code 1000) and resets the connection at once, as a backend does
that drops a connection without waiting for the closing reply, then writes
DIR/done. Prints {"port": P}."""

import argparse
import base64
import hashlib
import os
import socket
import struct
import time

from listener import announced_listener, header, read_head

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ns = ap.parse_args()
    srv = announced_listener(1)
    conn, _ = srv.accept()
    request = read_head(conn)
    if request is None:
        return
    key = (header(request[0], b"sec-websocket-key") or b"").decode()
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
    while not os.path.exists(os.path.join(ns.dir, "go")):
        time.sleep(0.01)
    conn.sendall(b"\x88\x02" + struct.pack("!H", 1000))
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
    with open(os.path.join(ns.dir, "done"), "w"):
        pass
    time.sleep(600)  # ended by the test


if __name__ == "__main__":
    main()
