#!/usr/bin/python3
"""A small scriptable PCP gateway on UDP 5351, for what a well-behaved one such
as miniupnpd never does: before its real answer to each MAP request it sends
the datagrams the client must drop. ANNOUNCE is answered plainly; NAT-PMP
(version 0) requests are ignored.

  --mode hostile  per MAP: a valid-looking answer granting another external port
                  from --spoof-from (another address), the same from the gateway
                  with a wrong nonce, 12 bytes of junk, then the real answer
  --mode liar     per MAP: only the wrong-nonce answers
Every MAP request is appended to --log as one line: "MAP <internal> <external> <lifetime>"."""
import argparse
import socket
import struct
import time

ap = argparse.ArgumentParser()
ap.add_argument("--bind", required=True)
ap.add_argument("--spoof-from", required=True)
ap.add_argument("--mode", choices=["hostile", "liar"], required=True)
ap.add_argument("--log", required=True)
args = ap.parse_args()

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind((args.bind, 5351))
spoof = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
spoof.bind((args.spoof_from, 5351))
start = time.monotonic()


def header(opcode, result, lifetime):
    return bytes([2, 0x80 | opcode, 0, result]) + struct.pack(">II", lifetime, int(time.monotonic() - start)) + bytes(12)


def map_answer(req, external, nonce=None):
    lifetime = struct.unpack(">I", req[4:8])[0]
    body = (nonce or req[24:36]) + req[36:40] + req[40:42] + struct.pack(">H", external)
    body += bytes(10) + b"\xff\xff" + bytes([11, 0, 0, 2])
    return header(1, 0, lifetime) + body


while True:
    req, peer = sock.recvfrom(2048)
    if len(req) < 24 or req[0] != 2:
        continue
    opcode = req[1] & 0x7F
    if opcode == 0:
        sock.sendto(header(0, 0, 0), peer)
        continue
    if opcode != 1 or len(req) < 60:
        continue
    internal, external = struct.unpack(">HH", req[40:44])
    with open(args.log, "a") as log:
        log.write("MAP %d %d %d\n" % (internal, external, struct.unpack(">I", req[4:8])[0]))
    wrong = bytes(b ^ 0xFF for b in req[24:36])
    if args.mode == "hostile":
        spoof.sendto(map_answer(req, external + 1), peer)
        sock.sendto(map_answer(req, external + 1, nonce=wrong), peer)
        sock.sendto(b"\x02\x81" + bytes(10), peer)
        sock.sendto(map_answer(req, external), peer)
    else:
        sock.sendto(map_answer(req, external + 1, nonce=wrong), peer)
