#!/usr/bin/python3
"""A mail server for tests: aiosmtpd in plain, STARTTLS (required) or implicit-TLS
mode, optional AUTH, every message parsed and written as mail-N.json in --dir.
Prints {"port": P, "ca": ".../ca.pem"} once it accepts connections."""

import argparse
import email
import email.policy
import json
import os
import signal
import socket
import ssl
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import devbackend  # noqa: E402  (its CA helpers)


class Sink:
    def __init__(self, directory):
        self.dir = directory
        self.n = 0

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        parts = []
        for part in msg.walk():
            if part.is_multipart():
                parts.append({"content_type": part.get_content_type()})
                continue
            payload = part.get_payload(decode=True) or b""
            parts.append({"content_type": part.get_content_type(), "filename": part.get_filename(),
                          "disposition": part.get_content_disposition(),
                          "payload": payload.decode("utf-8", "replace")})
        summary = {"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                   "subject": str(msg["subject"]), "from": str(msg["from"]), "to": str(msg["to"]),
                   "content_type": msg.get_content_type(), "parts": parts,
                   "tls": server.transport.get_extra_info("ssl_object") is not None,
                   "auth": bool(session.authenticated)}
        path = os.path.join(self.dir, f"mail-{self.n}.json")
        with open(path + ".tmp", "w", encoding="utf-8") as fh:
            json.dump(summary, fh)
        os.replace(path + ".tmp", path)
        return "250 Message accepted"


def main():
    warnings.simplefilter("ignore")
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--mode", choices=["plain", "starttls", "ssl"], required=True)
    ap.add_argument("--auth", help="USER:PASSWORD required to send")
    ns = ap.parse_args()
    os.makedirs(ns.dir, exist_ok=True)
    cert, key, ca = devbackend.make_server_cert(ns.dir, ["localhost", "127.0.0.1"])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    kwargs = {}
    if ns.mode == "starttls":
        kwargs.update(tls_context=ctx, require_starttls=True)
    elif ns.mode == "ssl":
        kwargs.update(ssl_context=ctx)
    if ns.auth:
        user, _, password = ns.auth.partition(":")

        def check(server, session, envelope, mechanism, auth_data):
            ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user \
                and auth_data.password.decode() == password
            return AuthResult(success=ok, handled=False)
        kwargs.update(authenticator=check, auth_required=True, auth_require_tls=(ns.mode == "starttls"))
    # The controller binds the port itself: a free one picked here may be taken by
    # another test before it does, and then the next one is tried. Its start
    # gets a minute, as on a busy machine.
    for attempt in range(10):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        controller = Controller(Sink(ns.dir), hostname="127.0.0.1", port=port, ready_timeout=60, **kwargs)
        try:
            controller.start()
            break
        except OSError:
            if attempt == 9:
                raise
    print(json.dumps({"port": port, "ca": ca}), flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    signal.signal(signal.SIGINT, lambda *a: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main()
