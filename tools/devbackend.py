#!/usr/bin/python3
"""Development backend: the account API, both websocket channels and the form-post
views that the agent talks to, plus a plain-HTTP control interface for tests and
the demo. See tools/README.md.

    /usr/bin/python3 tools/devbackend.py [--plain] [--port N] [--state-dir DIR]

Prints one JSON line with the addresses (and writes it to STATE_DIR/info.json).
"""

import argparse
import asyncio
import base64
import datetime
import hashlib
import hmac
import ipaddress
import itertools
import json
import os
import secrets
import signal
import socket
import ssl
import struct
import sys
import tempfile
import time

from aiohttp import WSMsgType, web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import channel_token  # noqa: E402

STATUS_PATH = "/ws/ovrin-notify/"
COMMANDS_PATH = "/ws/add-client/"
VIEWS = ("add-user-notify/", "remove-user-notify/", "on-function-notify/", "get-ovpn-file-notify/")
CHANNELS = {"status": STATUS_PATH, "commands": COMMANDS_PATH}
# How the backend ends a channel connection (see Backend.close_one).
CLOSE_STYLES = ("drop", "wait", "abort")

HTML_500 = ("<!doctype html>\n<html lang=\"en\"><head><title>Server Error (500)</title></head>"
            "<body><h1>Server Error (500)</h1><p></p></body></html>\n")


def now() -> float:
    return time.time()


def iso(ts):
    if ts is None:
        return None
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).isoformat(timespec="seconds")


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def write_private(path, data: bytes):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as fh:
        fh.write(data)
    os.replace(tmp, path)


# --------------------------------------------------------------------------- TLS

def make_ca(directory):
    """A throw-away CA (ca.pem, ca.key) in `directory`, reused when present."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    cert_path = os.path.join(directory, "ca.pem")
    key_path = os.path.join(directory, "ca.key")
    if os.path.exists(cert_path) and os.path.exists(key_path):
        with open(key_path, "rb") as fh:
            key = serialization.load_pem_private_key(fh.read(), None)
        with open(cert_path, "rb") as fh:
            cert = x509.load_pem_x509_certificate(fh.read())
        return cert, key, cert_path
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Ovrin development CA " + secrets.token_hex(4))])
    start = datetime.datetime.utcnow() - datetime.timedelta(minutes=5)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    write_private(key_path, key.private_bytes(serialization.Encoding.PEM,
                                              serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))
    with open(cert_path, "wb") as fh:
        fh.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert, key, cert_path


def make_server_cert(directory, names):
    """server.pem/server.key signed by the CA of `directory`, valid for `names`."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    ca_cert, ca_key, ca_path = make_ca(directory)
    key = ec.generate_private_key(ec.SECP256R1())
    alt = []
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    start = datetime.datetime.utcnow() - datetime.timedelta(minutes=5)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    cert_path = os.path.join(directory, "server.pem")
    key_path = os.path.join(directory, "server.key")
    write_private(key_path, key.private_bytes(serialization.Encoding.PEM,
                                              serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))
    with open(cert_path, "wb") as fh:
        fh.write(cert.public_bytes(serialization.Encoding.PEM))
        fh.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    return cert_path, key_path, ca_path


def wg_keypair():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

    raw = bytearray(os.urandom(32))
    raw[0] &= 248
    raw[31] = (raw[31] & 127) | 64
    priv = X25519PrivateKey.from_private_bytes(bytes(raw))
    pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(bytes(raw)).decode(), base64.b64encode(pub).decode()


def valid_wg_key(text):
    try:
        return isinstance(text, str) and len(base64.b64decode(text, validate=True)) == 32
    except ValueError:
        return False


# ------------------------------------------------------------------------- state

def default_account(email, password):
    return {
        "email": email,
        "password": password,
        "first_name": "Demo",
        "services": ["Ovrin"],
        "ovrin_email_pending": False,
        "requires_email_verification": False,
        "vpn_name": "Ovrin Demo",
        "vpn_port": 51820,
        "clients": [],
        "plan": {"name": "pro", "relay": True},
        "upnp_config": None,      # None: the standard VPN + SSH entries
        "mode": "direct",
        "relay": None,            # the relay record handed out, while relayed
        "relay_slot": None,       # tunnel address and reserved port, kept across enables
        "relay_public_key": None,  # the device's tunnel key registered by relay enable
        "device": None,
        "last_ws_token": None,
        "ws_token_aliases": [],   # literal tokens accepted on the channels for the current device
        "refresh_generation": 0,  # refresh tokens of older generations are revoked
    }


class Backend:
    def __init__(self, args):
        self.args = args
        self.state_dir = args.state_dir
        self.state_path = os.path.join(self.state_dir, "state.json")
        self.seq = itertools.count(1)
        self.changed = asyncio.Condition()
        self.settings = {
            "access_lifetime": 300,
            "refresh_lifetime": 86400,
            "online_window": 180,
            "token_field": "access",      # "access", "token" or "both" in login/refresh answers
            "ws_ping_interval": args.ws_ping_interval,
            "answer_pings": True,         # False: the agent's pings go unanswered (a dead peer)
            "close_style": "drop",        # how unlink, replace and rejects close: one of CLOSE_STYLES
        }
        self.token_generation = 0
        self.rules = []          # forced answers, first match wins
        self.rejects = []        # future channel connections closed at once
        self.connections = {}    # id -> record (open and closed)
        self.sockets = {}        # id -> WebSocketResponse, open ones
        self.live = {}           # id -> (WebSocketResponse, transport) until its handler ends, rejected ones too
        self.status_messages = []
        self.frames_in = []
        self.frames_out = []
        self.posts = []
        self.uploads = {}        # id -> path
        self.client_confs = {}   # client name -> upload id
        self.events = []
        self.requests = []
        # Every account API request in full, one JSON line each (tools/README.md).
        self.request_log = args.request_log or os.environ.get("OVRIN_DEVBACKEND_REQUEST_LOG") or None
        self.last_status_at = {}  # device token -> time of last status message
        self.conn_ids = itertools.count(1)
        self.upload_dir = os.path.join(self.state_dir, "uploads")
        os.makedirs(self.upload_dir, exist_ok=True)
        self.load()

    # persistence: accounts, the token secret and the relay keys survive restarts
    def load(self):
        data = {}
        if os.path.exists(self.state_path):
            with open(self.state_path, encoding="utf-8") as fh:
                data = json.load(fh)
        self.secret = data.get("secret") or secrets.token_hex(32)
        self.accounts = data.get("accounts") or {}
        relay = data.get("relay_host")
        if not relay:
            priv, pub = wg_keypair()
            relay = {"name": "dev-relay-1", "host": "127.0.0.1", "endpoint_port": 51900,
                     "client_port_base": 52000, "tunnel_network": "10.99.0.0/16",
                     "tunnel_prefix": "10.99.0.", "tunnel_mtu": 1420, "client_mtu": 1340,
                     "private_key": priv, "public_key": pub, "record_override": {}}
        self.relay_host = relay
        key_file = self.args.shared_key_file or os.path.join(self.state_dir, "shared.key")
        if not os.path.exists(key_file):
            write_private(key_file, (secrets.token_urlsafe(32) + "\n").encode())
        self.key_file = key_file
        self.shared_key = channel_token.read_key(key_file)
        for spec in self.args.account:
            email, _, password = spec.partition(":")
            acc = self.accounts.setdefault(email, default_account(email, password))
            acc["password"] = password
        self.save()

    def save(self):
        data = {"secret": self.secret, "accounts": self.accounts, "relay_host": self.relay_host}
        write_private(self.state_path, json.dumps(data, indent=1).encode())

    async def note(self, kind, **fields):
        ev = {"seq": next(self.seq), "ts": now(), "kind": kind}
        ev.update(fields)
        self.events.append(ev)
        if len(self.events) > 20000:
            del self.events[:5000]
        async with self.changed:
            self.changed.notify_all()
        return ev

    # ---------------------------------------------------------------- tokens
    def make_jwt(self, email, kind, lifetime):
        header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        claims = {"sub": email, "type": kind, "gen": self.token_generation,
                  "exp": int(now() + lifetime), "jti": secrets.token_hex(8)}
        if kind == "refresh":
            claims["rgen"] = self.accounts.get(email, {}).get("refresh_generation", 0)
        payload = b64url(json.dumps(claims).encode())
        sig = hmac.new(self.secret.encode(), f"{header}.{payload}".encode(), hashlib.sha256).digest()
        return f"{header}.{payload}.{b64url(sig)}"

    def read_jwt(self, token, kind):
        try:
            header, payload, sig = token.split(".")
            want = hmac.new(self.secret.encode(), f"{header}.{payload}".encode(), hashlib.sha256).digest()
            if not hmac.compare_digest(want, b64url_decode(sig)):
                return None
            data = json.loads(b64url_decode(payload))
        except (ValueError, TypeError):
            return None
        if data.get("type") != kind or data.get("exp", 0) < now():
            return None
        if kind == "access" and data.get("gen") != self.token_generation:
            return None
        acc = self.accounts.get(data.get("sub"))
        if kind == "refresh" and acc is not None and data.get("rgen", 0) != acc.get("refresh_generation", 0):
            return None
        return acc

    def token_answer(self, access):
        field = self.settings["token_field"]
        out = {}
        if field in ("access", "both"):
            out["access"] = access
        if field in ("token", "both"):
            out["token"] = access
        return out

    # -------------------------------------------------------------- accounts
    def account_for_device_token(self, device_token):
        for acc in self.accounts.values():
            dev = acc.get("device")
            if dev and dev.get("device_token") == device_token:
                return acc
        return None

    def alias_account(self, token):
        """The account of a literal channel token registered through the control interface."""
        for acc in self.accounts.values():
            if token and token in (acc.get("ws_token_aliases") or []):
                return acc
        return None

    def online(self, dev):
        ts = self.last_status_at.get(dev.get("device_token"))
        return ts is not None and now() - ts < self.settings["online_window"]

    def describe_device(self, dev):
        last = self.last_status_at.get(dev.get("device_token")) or dev.get("registered_at")
        return {"label": dev.get("device_name") or dev.get("device_id"),
                "device_name": dev.get("device_name"), "last_connection": iso(last)}

    def upnp_config(self, acc):
        if acc.get("upnp_config") is not None:
            return acc["upnp_config"]
        port = acc.get("vpn_port") or 51820
        return [{"Name": "VPN", "Protocol": "UDP", "ExternalPort": port, "InternalPort": port,
                 "Active": True, "Description": "Vpn server", "NewLeaseDuration": 130},
                {"Name": "SSH", "Protocol": "TCP", "ExternalPort": 22, "InternalPort": 22,
                 "Active": False, "Description": "SSH", "NewLeaseDuration": 130}]

    def issue_ws_token(self, acc):
        token = channel_token.encrypt(self.shared_key, channel_token.plain_content(
            acc["device"]["device_token"], acc["email"]))
        acc["last_ws_token"] = token
        return token

    def provisioning(self, acc, device_id):
        dev = acc.get("device")
        rec = {}
        if dev is None:
            rec["state"] = "new"
        elif device_id and dev.get("device_id") == device_id:
            rec["state"] = "ready"
            rec["device_token"] = dev["device_token"]
            rec["email"] = acc["email"]
            rec["ws_token"] = self.issue_ws_token(acc)
        else:
            rec["state"] = "other_device"
            rec["device"] = self.describe_device(dev)
        rec["vpn_name"] = acc.get("vpn_name")
        rec["vpn_port"] = acc.get("vpn_port")
        if dev is not None:
            rec["device_id"] = dev.get("device_id")
        rec["clients"] = list(acc.get("clients") or [])
        rec["clients_count"] = len(rec["clients"])
        if rec["state"] == "ready":
            rec["upnp_config"] = self.upnp_config(acc)
            rec["mode"] = acc.get("mode") or "direct"
            if rec["mode"] == "relay" and acc.get("relay"):
                rec["relay"] = acc["relay"]
        rec["plan"] = acc.get("plan") or {}
        return rec

    def register(self, acc, payload, replace, force=False):
        dev = acc.get("device")
        device_id = str(payload.get("device_id") or "")
        replaced = False
        if dev is not None and dev.get("device_id") != device_id:
            if not replace:
                return 409, {"code": "other_device", "detail": "Another machine serves this account.",
                             "device": self.describe_device(dev)}
            if self.online(dev) and not force:
                return 409, {"code": "in_use", "detail": "The other machine is serving right now.",
                             "device": self.describe_device(dev)}
            replaced = True
        token = dev["device_token"] if dev is not None and not replaced else secrets.token_hex(20)
        new = {k: payload.get(k) for k in ("device_id", "device_name", "platform", "agent_version",
                                            "listen_port", "server_public_key")}
        new["device_id"] = device_id
        new["device_token"] = token
        new["registered_at"] = dev["registered_at"] if dev is not None and not replaced else now()
        acc["device"] = new
        if replaced:
            acc["mode"], acc["relay"], acc["relay_slot"], acc["relay_public_key"] = "direct", None, None, None
            self.last_status_at.pop(dev.get("device_token"), None)
        self.save()
        rec = self.provisioning(acc, device_id)
        rec["replaced"] = replaced
        return 200, rec, (dev if replaced else None)

    def relay_record(self, acc):
        host = self.relay_host
        slot = acc.get("relay_slot")
        if not slot:
            used = {a["relay_slot"]["index"] for a in self.accounts.values() if a.get("relay_slot")}
            index = next(i for i in itertools.count(2) if i not in used)
            slot = {"index": index, "tunnel_ip": f"{host['tunnel_prefix']}{index}",
                    "client_port": host["client_port_base"] + index}
            acc["relay_slot"] = slot
        rec = {"endpoint": f"{host['host']}:{host['endpoint_port']}", "public_key": host["public_key"],
               "tunnel_ip": slot["tunnel_ip"], "tunnel_mtu": host["tunnel_mtu"],
               "tunnel_network": host["tunnel_network"], "client_mtu": host["client_mtu"],
               "client_endpoint": f"{host['host']}:{slot['client_port']}", "name": host["name"],
               "host": host["host"]}
        for k, v in (host.get("record_override") or {}).items():
            if v is None:
                rec.pop(k, None)
            else:
                rec[k] = v
        return rec

    async def unlink(self, acc):
        """Forgets the account's server; its open channels are closed with 4003."""
        dev = acc["device"]
        acc["device"], acc["mode"], acc["relay"] = None, "direct", None
        acc["relay_slot"], acc["relay_public_key"] = None, None
        self.last_status_at.pop(dev["device_token"], None)
        self.save()
        await self.note("unregistered", email=acc["email"], device_id=dev.get("device_id"))
        return await self.close_connections(code=4003, reason="unlinked", device_token=dev["device_token"])

    # ------------------------------------------------------------- channels
    async def close_connections(self, channel=None, code=1000, reason="", device_token=None, style=None):
        closed = 0
        for cid, ws in list(self.sockets.items()):
            rec = self.connections[cid]
            if channel not in (None, "all", "both") and rec["channel"] != channel:
                continue
            if device_token is not None and rec.get("device_token") != device_token:
                continue
            await self.close_one(cid, code, reason, style)
            closed += 1
        return closed

    async def close_one(self, cid, code, reason="", style=None):
        """Ends one open channel connection. Styles:
        drop   the close frame, then the connection is dropped at once without waiting for the
               agent's reply. An aiohttp backend does this whenever ws.close() is called from
               another task while the channel's handler waits in receive(): the handler returns
               and the connection goes. Here it is reset right after the frame, so that the
               agent's reply always finds it gone;
        wait   the close frame, then the connection stays until the agent's closing reply has
               arrived (at most 12 s);
        abort  no close frame: the TCP connection is reset."""
        style = style or self.settings["close_style"]
        if style not in CLOSE_STYLES:
            raise ValueError(f"close style must be one of {', '.join(CLOSE_STYLES)}")
        if cid not in self.live:
            return
        (ws, transport), rec = self.live[cid], self.connections[cid]
        rec["closed_by"], rec["close_style"] = "backend", style
        try:
            if style == "abort":
                reset_connection(transport)
                await asyncio.wait_for(rec["ended"].wait(), timeout=12)
            elif style == "wait":
                rec["close_code_sent"] = code
                # The frame alone: ws.close() would read one message and give up on
                # anything but the reply (a status message or a ping on its way).
                await ws._writer.close(code, reason.encode()[:120])
                await asyncio.wait_for(rec["ended"].wait(), timeout=12)
            else:
                rec["close_code_sent"] = code
                await ws.close(code=code, message=reason.encode()[:120])  # the frame is out
                reset_connection(transport)
        except asyncio.TimeoutError:
            pass
        finally:
            rec["close_done"].set()


# ----------------------------------------------------------------- helpers

def reset_connection(transport):
    """Drops a connection with a TCP reset: whatever the peer sends afterwards fails."""
    sock = transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


def jerr(status, detail, code=None, **extra):
    body = {"detail": detail}
    if code:
        body["code"] = code
    body.update(extra)
    return web.json_response(body, status=status)


def ojson(data, status=200):
    return web.json_response(data, status=status, dumps=lambda d: json.dumps(d, ensure_ascii=True))


async def read_json(request):
    text = await request.text()
    if not text.strip():
        return {}
    try:
        data = json.loads(text)
    except json.JSONDecodeError:
        return None
    return data if isinstance(data, dict) else None


def rule_matches(rule, request):
    if rule.get("path") and not request.path.startswith(rule["path"]):
        return False
    if rule.get("method") and rule["method"].upper() != request.method:
        return False
    return True


PRESETS = {
    "401": {"status": 401, "json": {"detail": "Given token not valid for any token type",
                                    "code": "token_not_valid"}},
    "409": {"status": 409, "json": {"code": "in_use", "detail": "Another machine is serving right now.",
                                    "device": {"label": "office-pc", "device_name": "office-pc",
                                               "last_connection": "2026-12-20T20:00:00+00:00"}}},
    "500-html": {"status": 500, "html": HTML_500},
    "slow": {"delay": 30},
}


# ---------------------------------------------------------------- main app

async def log_request(path, request):
    """One JSON line per account API request as it came in: method, target, the
    header lines in their order and the body, for comparing clients' requests."""
    if not request.path.startswith("/api/"):
        return
    body = await request.read()
    line = {"method": request.method, "target": request.path_qs, "version": "%d.%d" % request.version,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body": body.decode("utf-8", "replace")}
    with open(path, "a", encoding="utf-8") as fh:
        fh.write(json.dumps(line) + "\n")



def build_app(be: Backend):
    routes = web.RouteTableDef()

    @web.middleware
    async def forced(request, handler):
        status = 0
        if be.request_log:
            await log_request(be.request_log, request)
        try:
            for rule in list(be.rules):
                if not rule_matches(rule, request):
                    continue
                if rule.get("times") is not None:
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        be.rules.remove(rule)
                await be.note("forced", path=request.path, rule={k: v for k, v in rule.items()
                                                                 if k != "times"})
                if rule.get("delay"):
                    await asyncio.sleep(float(rule["delay"]))
                if "status" in rule:
                    if "json" in rule:
                        resp = web.json_response(rule["json"], status=rule["status"])
                    elif "html" in rule:
                        resp = web.Response(text=rule["html"], status=rule["status"], content_type="text/html")
                    else:
                        resp = web.Response(text=rule.get("text", ""), status=rule["status"],
                                            content_type=rule.get("content_type", "text/plain"))
                    status = resp.status
                    return resp
                break
            if request.path.startswith("/api/") and request.headers.get("X-Service") != "Ovrin":
                status = 400
                return jerr(400, "Missing or wrong X-Service header.", "bad_service")
            resp = await handler(request)
            status = getattr(resp, "status", 0)
            return resp
        except web.HTTPException as exc:
            status = exc.status
            raise
        finally:
            be.requests.append({"ts": now(), "method": request.method, "path": request.path,
                                "status": status, "x_device_id": request.headers.get("X-Device-Id")})
            if len(be.requests) > 20000:
                del be.requests[:5000]

    def bearer_account(request):
        auth = request.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        return be.read_jwt(auth[7:].strip(), "access")

    def authed(fn):
        async def wrapper(request):
            acc = bearer_account(request)
            if acc is None:
                return jerr(401, "Given token not valid for any token type", "token_not_valid")
            return await fn(request, acc)
        return wrapper

    def profile(acc):
        return {"username": acc["email"], "email": acc["email"], "first_name": acc.get("first_name", ""),
                "services": acc.get("services"), "ovrin_email_pending": acc.get("ovrin_email_pending", False),
                "requires_email_verification": acc.get("requires_email_verification", False)}

    @routes.post("/api/login/")
    async def login(request):
        body = await read_json(request)
        if body is None:
            return jerr(400, "Body must be a JSON object.")
        acc = be.accounts.get(str(body.get("username", "")))
        if acc is None or not hmac.compare_digest(str(body.get("password", "")), acc["password"]):
            return jerr(401, "No active account found with the given credentials", "authentication_failed")
        out = be.token_answer(be.make_jwt(acc["email"], "access", be.settings["access_lifetime"]))
        out["refresh"] = be.make_jwt(acc["email"], "refresh", be.settings["refresh_lifetime"])
        prof = profile(acc)
        if prof["services"] is None:
            prof.pop("services")
        out["user"] = prof
        return web.json_response(out)

    @routes.post("/api/token/refresh/")
    async def refresh(request):
        body = await read_json(request) or {}
        acc = be.read_jwt(str(body.get("refresh", "")), "refresh")
        if acc is None:
            return jerr(401, "Token is invalid or expired", "token_not_valid")
        return web.json_response(be.token_answer(be.make_jwt(acc["email"], "access",
                                                             be.settings["access_lifetime"])))

    @routes.get("/api/ping-auth/")
    @authed
    async def ping_auth(request, acc):
        return web.json_response({"status": "ok", "user": acc["email"]})

    @routes.get("/api/me/")
    @authed
    async def me(request, acc):
        prof = profile(acc)
        if prof["services"] is None:
            prof.pop("services")
        return web.json_response(prof)

    @routes.post("/api/resend-verification/")
    @authed
    async def resend(request, acc):
        return web.json_response({"status": "sent" if acc.get("ovrin_email_pending") else "verified"})

    def device_id_of(request, body=None):
        return (request.headers.get("X-Device-Id") or (body or {}).get("device_id")
                or request.query.get("device_id") or "")

    @routes.get("/api/ovrin/provisioning/")
    @authed
    async def provisioning(request, acc):
        if "Ovrin" not in (acc.get("services") or ["Ovrin"]):
            return jerr(403, "This account has no Ovrin server plan.", "no_ovrin")
        rec = be.provisioning(acc, device_id_of(request))
        be.save()
        return ojson(rec)

    @routes.post("/api/ovrin/device/register/")
    @authed
    async def register(request, acc):
        body = await read_json(request)
        if body is None:
            return jerr(400, "Body must be a JSON object.")
        if not body.get("device_id"):
            return jerr(400, "device_id is required.")
        if request.headers.get("X-Device-Id") not in (None, str(body["device_id"])):
            return jerr(400, "X-Device-Id does not match device_id.")
        result = be.register(acc, body, bool(body.get("replace")))
        if result[0] != 200:
            return ojson(result[1], status=result[0])
        _, rec, old = result
        await be.note("registered", email=acc["email"], device_id=body["device_id"], replaced=rec["replaced"])
        if old is not None:
            await be.close_connections(code=4003, reason="replaced", device_token=old["device_token"])
        return ojson(rec)

    @routes.post("/api/ovrin/device/unregister/")
    @authed
    async def unregister(request, acc):
        body = await read_json(request) or {}
        dev = acc.get("device")
        if dev is None:
            return web.json_response({"status": "not_registered"})
        if dev.get("device_id") != device_id_of(request, body):
            return jerr(403, "This machine is not the account's server.", "other_device")
        await be.unlink(acc)
        return web.json_response({"status": "unregistered"})

    @routes.post("/api/ovrin/device/release/")
    @authed
    async def release(request, acc):
        body = await read_json(request) or {}
        dev = acc.get("device")
        if dev is None or dev.get("device_id") != device_id_of(request, body):
            return web.json_response({"status": "not_registered"})
        be.last_status_at.pop(dev["device_token"], None)
        await be.note("released", email=acc["email"], device_id=dev.get("device_id"))
        return web.json_response({"status": "released"})

    @routes.post("/api/ovrin/relay/enable/")
    @authed
    async def relay_enable(request, acc):
        body = await read_json(request)
        if body is None:
            return jerr(400, "Body must be a JSON object.")
        if not valid_wg_key(body.get("public_key")):
            return jerr(400, "public_key must be a WireGuard public key.", "bad_key")
        if acc.get("device") is None:
            return jerr(404, "This account has no registered server.", "no_device")
        if (acc.get("plan") or {}).get("relay") is False:
            return jerr(403, "Your plan does not include relay.", "no_relay")
        acc["relay_public_key"] = body["public_key"]
        acc["relay"] = be.relay_record(acc)
        acc["mode"] = "relay"
        be.save()
        await be.note("relay_enabled", email=acc["email"], public_key=body["public_key"])
        return ojson(acc["relay"])

    @routes.post("/api/ovrin/relay/disable/")
    @authed
    async def relay_disable(request, acc):
        acc["mode"], acc["relay"] = "direct", None
        be.save()
        await be.note("relay_disabled", email=acc["email"])
        return web.json_response({"status": "released"})

    # ---------------------------------------------------------- form posts
    async def form_view(request):
        view = request.path.lstrip("/")
        form = await request.post()
        fields, files = [], []
        for name, value in form.items():
            if isinstance(value, web.FileField):
                data = value.file.read()
                uid = str(next(be.seq))
                path = os.path.join(be.upload_dir, f"{uid}-{os.path.basename(value.filename or 'file')}")
                write_private(path, data)
                be.uploads[uid] = path
                files.append({"field": name, "filename": value.filename, "content_type": value.content_type,
                              "size": len(data), "id": uid, "path": path})
            else:
                fields.append([name, value])
        values = dict(fields)
        acc = be.account_for_device_token(values.get("token", ""))
        if acc is None and len(be.accounts) == 1:
            acc = next(iter(be.accounts.values()))
        name = values.get("name")
        if acc is not None and name:
            clients = acc.setdefault("clients", [])
            if view == "add-user-notify/" and name not in clients:
                clients.append(name)
            elif view == "remove-user-notify/" and name in clients:
                clients.remove(name)
            be.save()
        if view == "get-ovpn-file-notify/" and name and files:
            be.client_confs[name] = files[0]["id"]
        rec = {"seq": next(be.seq), "ts": now(), "view": view,
               "content_type": request.content_type, "headers": dict(request.headers),
               "fields": fields, "files": files,
               "token_known": be.account_for_device_token(values.get("token", "")) is not None}
        be.posts.append(rec)
        await be.note("post", view=view, seq=rec["seq"])
        return web.Response(text="OK", content_type="text/html")

    for view in VIEWS:
        routes.post("/" + view, name=view.rstrip("/"))(form_view)

    # ------------------------------------------------------------- channels
    async def channel(request, name):
        query = request.query
        creds = None
        reject_code = None
        token = query.get("token", "")
        alias = be.alias_account(token)
        if alias is not None:
            dev = alias.get("device") or {}
            creds = {"email": alias["email"], "device_token": dev.get("device_token")}
        else:
            try:
                creds = channel_token.decrypt_credentials(be.shared_key, token)
            except channel_token.TokenInvalid as exc:
                reject_code, reason = 4001, f"invalid token: {exc}"
        acc = None
        if creds is not None:
            acc = be.accounts.get(creds["email"])
            dev = acc.get("device") if acc else None
            if dev is None or dev.get("device_token") != creds["device_token"]:
                reject_code, reason = 4003, "not the account's server"
            elif query.get("device_id") not in (None, dev.get("device_id")):
                reject_code, reason = 4003, "device_id does not match"
        reject_style = None
        for rej in list(be.rejects):
            if rej["channel"] in (name, "all", "both"):
                reject_code, reason = rej["code"], rej.get("reason", "rejected on request")
                reject_style = rej.get("style")
                if rej.get("times") is not None:
                    rej["times"] -= 1
                    if rej["times"] <= 0:
                        be.rejects.remove(rej)
                break
        # autoclose off: a closing reply of the agent to our own close frame must not
        # be answered with a second one (see the end of this handler).
        ws = web.WebSocketResponse(autoping=False, autoclose=False, heartbeat=None,
                                   max_msg_size=16 * 1024 * 1024)
        await ws.prepare(request)
        cid = next(be.conn_ids)
        rec = {"id": cid, "channel": name, "opened_at": now(), "closed_at": None, "close_code": None,
               "closed_by": None, "close_style": None, "query": dict(query), "device_id": query.get("device_id"),
               "email": creds["email"] if creds else None,
               "device_token": creds["device_token"] if creds else None,
               "remote": request.remote, "pings_sent": 0, "pongs": 0, "last_pong": None,
               "pings_received": 0, "messages": 0, "close_code_sent": None, "reply_code": None,
               "close_done": asyncio.Event(), "ended": asyncio.Event()}
        be.connections[cid] = rec
        be.live[cid] = (ws, request.transport)
        if reject_code is not None:
            rec["rejected"] = reason
            await be.note("rejected", channel=name, id=cid, code=reject_code, reason=reason)
            # Closed from another task while this handler waits below, as any close.
            asyncio.get_running_loop().create_task(be.close_one(cid, reject_code, reason, reject_style))
        else:
            be.sockets[cid] = ws
            await be.note("opened", channel=name, id=cid, device_id=rec["device_id"])
        pinger = asyncio.create_task(ping_loop(ws, rec)) if reject_code is None else None
        try:
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    rec["pings_received"] += 1
                    if be.settings["answer_pings"]:
                        await ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    rec["pongs"] += 1
                    rec["last_pong"] = now()
                elif msg.type in (WSMsgType.TEXT, WSMsgType.BINARY) and reject_code is None:
                    text = msg.data if msg.type == WSMsgType.TEXT else msg.data.decode("utf-8", "replace")
                    rec["messages"] += 1
                    await on_frame(name, rec, text)
        finally:
            if pinger is not None:
                pinger.cancel()
            be.sockets.pop(cid, None)
            be.live.pop(cid, None)
            rec["ended"].set()
            style = rec["close_style"] if rec["closed_by"] == "backend" else None
            if style == "drop":
                # let the close frame go out before the connection is torn down
                try:
                    await asyncio.wait_for(rec["close_done"].wait(), timeout=12)
                except asyncio.TimeoutError:
                    pass
            elif style == "wait":
                # The agent's reply is in (its code kept as reply_code): end the connection
                # here, so that aiohttp's own close after this handler sends nothing more.
                rec["reply_code"] = ws.close_code
                request.transport.close()
            elif style is None and not ws.closed:
                await ws.close()  # the reply to the agent's close frame
            rec["closed_at"] = now()
            rec["close_code"] = rec["close_code_sent"] or ws.close_code
            if rec["closed_by"] is None:
                rec["closed_by"] = "agent"
            await be.note("closed", channel=name, id=cid, code=rec["close_code"])
        return ws

    async def ping_loop(ws, rec):
        while not ws.closed:
            interval = be.settings["ws_ping_interval"]
            await asyncio.sleep(interval if interval > 0 else 1)
            if interval > 0 and not ws.closed:
                try:
                    await ws.ping(str(rec["pings_sent"]).encode())
                    rec["pings_sent"] += 1
                except Exception:  # the connection is going away
                    return

    async def on_frame(name, rec, text):
        if name == "status":
            try:
                message = json.loads(text)
            except json.JSONDecodeError:
                message = {"unparsed": text}
            entry = {"seq": next(be.seq), "ts": now(), "connection": rec["id"],
                     "device_id": rec["device_id"], "email": rec["email"], "message": message}
            be.status_messages.append(entry)
            if len(be.status_messages) > 5000:
                del be.status_messages[:1000]
            if rec["device_token"]:
                be.last_status_at[rec["device_token"]] = entry["ts"]
            await be.note("status", seq=entry["seq"])
        else:
            entry = {"seq": next(be.seq), "ts": now(), "connection": rec["id"], "text": text}
            be.frames_in.append(entry)
            await be.note("frame", seq=entry["seq"])

    @routes.get(STATUS_PATH)
    async def status_channel(request):
        return await channel(request, "status")

    @routes.get(COMMANDS_PATH)
    async def command_channel(request):
        return await channel(request, "commands")

    @routes.get("/")
    async def root(request):
        return web.Response(text="Ovrin development backend\n")

    # Public-address echo: the three lookups of the agent's network settings can
    # all point here (base URL .../echo): plain text at /echo/ (JSON with
    # ?format=json) and at /echo/ip.
    def echoed(request):
        return be.args.echo_address or request.remote or ""

    @routes.get("/echo/")
    async def echo(request):
        if request.query.get("format") == "json":
            return web.json_response({"ip": echoed(request)})
        return web.Response(text=echoed(request) + "\n")

    @routes.get("/echo/ip")
    async def echo_ip(request):
        return web.Response(text=echoed(request) + "\n")

    @routes.get("/plans/")
    async def plans(request):
        return web.Response(text="<html><body><h1>Plans</h1></body></html>", content_type="text/html")

    @routes.get("/password-reset/")
    async def password_reset(request):
        return web.Response(text="<html><body><h1>Password reset</h1></body></html>",
                            content_type="text/html")

    app = web.Application(middlewares=[forced], client_max_size=64 * 1024 * 1024)
    app.add_routes(routes)
    return app


# ------------------------------------------------------------- control app

def build_control(be: Backend, info):
    routes = web.RouteTableDef()

    def since(request):
        return int(request.query.get("since", "0") or 0)

    def find_account(email):
        if email:
            return be.accounts.get(email)
        return next(iter(be.accounts.values()), None)

    @routes.get("/control/info")
    async def c_info(request):
        return web.json_response(info)

    @routes.get("/control/state")
    async def c_state(request):
        return web.json_response({
            "settings": be.settings,
            "accounts": {e: {k: v for k, v in a.items() if k != "password"} for e, a in be.accounts.items()},
            "open": {ch: sum(1 for c in be.sockets if be.connections[c]["channel"] == ch) for ch in CHANNELS},
            "counts": {"status_messages": len(be.status_messages), "posts": len(be.posts),
                       "frames_in": len(be.frames_in), "frames_out": len(be.frames_out),
                       "connections": len(be.connections)},
            "online": {e: (a.get("device") is not None and be.online(a["device"])) for e, a in be.accounts.items()},
            "rules": be.rules, "rejects": be.rejects,
        })

    @routes.get("/control/status-messages")
    async def c_status(request):
        s = since(request)
        return web.json_response([m for m in be.status_messages if m["seq"] > s])

    @routes.get("/control/status-messages/last")
    async def c_status_last(request):
        if not be.status_messages:
            return jerr(404, "no status message yet")
        return web.json_response(be.status_messages[-1])

    @routes.get("/control/posts")
    async def c_posts(request):
        s, view = since(request), request.query.get("view")
        if view and not view.endswith("/"):
            view += "/"
        return web.json_response([p for p in be.posts if p["seq"] > s and (not view or p["view"] == view)])

    @routes.get("/control/uploads/{uid}")
    async def c_upload(request):
        path = be.uploads.get(request.match_info["uid"])
        if not path:
            return jerr(404, "no such upload")
        return web.FileResponse(path)

    @routes.get("/control/client-conf/{name}")
    async def c_client_conf(request):
        uid = be.client_confs.get(request.match_info["name"])
        if not uid:
            return jerr(404, "no configuration uploaded for this client")
        return web.FileResponse(be.uploads[uid])

    @routes.get("/control/frames")
    async def c_frames(request):
        s = since(request)
        return web.json_response({"received": [f for f in be.frames_in if f["seq"] > s],
                                  "sent": [f for f in be.frames_out if f["seq"] > s]})

    @routes.get("/control/connections")
    async def c_conns(request):
        ch = request.query.get("channel")
        hidden = ("device_token", "close_done", "ended")
        out = [{k: v for k, v in c.items() if k not in hidden} | {"open": c["id"] in be.sockets}
               for c in be.connections.values() if not ch or c["channel"] == ch]
        return web.json_response(out)

    @routes.get("/control/events")
    async def c_events(request):
        s, kind = since(request), request.query.get("kind")
        return web.json_response([e for e in be.events if e["seq"] > s and (not kind or e["kind"] == kind)])

    @routes.get("/control/requests")
    async def c_requests(request):
        prefix = request.query.get("path", "")
        return web.json_response([r for r in be.requests if r["path"].startswith(prefix)])

    def count(kind, q):
        if kind == "status":
            return len(be.status_messages)
        if kind == "posts":
            view = q.get("view")
            if view and not view.endswith("/"):
                view += "/"
            return sum(1 for p in be.posts if not view or p["view"] == view)
        if kind == "frames":
            return len(be.frames_in)
        ch = q.get("channel")
        conns = [c for c in be.connections.values() if not ch or c["channel"] == ch]
        if kind == "open":
            return sum(1 for c in conns if c["id"] in be.sockets)
        if kind == "opened":
            return sum(1 for c in conns if not c.get("rejected"))
        if kind == "attempts":
            return len(conns)
        if kind == "closed":
            code = q.get("code")
            return sum(1 for c in conns if c["closed_at"] and (not code or str(c["close_code"]) == code))
        raise KeyError(kind)

    @routes.get("/control/wait")
    async def c_wait(request):
        q = request.query
        kind = q.get("kind", "status")
        minimum = int(q.get("min", "1"))
        deadline = time.monotonic() + float(q.get("timeout", "30"))
        try:
            count(kind, q)
        except KeyError:
            return jerr(400, "kind must be status, posts, frames, open, opened, attempts or closed")
        while True:
            n = count(kind, q)
            if n >= minimum:
                return web.json_response({"ok": True, "count": n})
            left = deadline - time.monotonic()
            if left <= 0:
                return web.json_response({"ok": False, "count": n}, status=504)
            async with be.changed:
                try:
                    await asyncio.wait_for(be.changed.wait(), timeout=min(left, 1.0))
                except asyncio.TimeoutError:
                    pass

    @routes.post("/control/command")
    async def c_command(request):
        body = await read_json(request)
        if body is None:
            return jerr(400, "body must be a JSON object")
        wait = float(body.pop("wait", 0) or 0)
        if "raw" in body:
            text = str(body["raw"])
        else:
            frame = body.get("frame") or ({"message": body["message"]} if "message" in body
                                          else {"message": body})
            text = json.dumps(frame)
        deadline = time.monotonic() + wait
        while True:
            targets = [(cid, ws) for cid, ws in be.sockets.items()
                       if be.connections[cid]["channel"] == "commands"]
            if targets or time.monotonic() >= deadline:
                break
            await asyncio.sleep(0.1)
        for cid, ws in targets:
            await ws.send_str(text)
            be.frames_out.append({"seq": next(be.seq), "ts": now(), "connection": cid, "text": text})
        await be.note("command", sent=len(targets))
        return web.json_response({"sent": len(targets)}, status=200 if targets else 409)

    @routes.post("/control/close")
    async def c_close(request):
        body = await read_json(request) or {}
        style = body.get("style")
        if style is not None and style not in CLOSE_STYLES:
            return jerr(400, f"style must be one of {', '.join(CLOSE_STYLES)}")
        n = await be.close_connections(body.get("channel"), int(body.get("code", 1000)),
                                       str(body.get("reason", "")), style=style)
        return web.json_response({"closed": n})

    @routes.post("/control/reject")
    async def c_reject(request):
        body = await read_json(request) or {}
        if body.get("clear"):
            be.rejects.clear()
        else:
            style = body.get("style")
            if style is not None and style not in CLOSE_STYLES:
                return jerr(400, f"style must be one of {', '.join(CLOSE_STYLES)}")
            be.rejects.append({"channel": body.get("channel", "all"), "code": int(body.get("code", 4003)),
                               "times": body.get("times"), "reason": body.get("reason", "rejected on request"),
                               "style": style})
        return web.json_response({"rejects": be.rejects})

    @routes.post("/control/next")
    async def c_next(request):
        body = await read_json(request) or {}
        rule = dict(PRESETS.get(str(body.get("preset")), {}))
        rule.update({k: v for k, v in body.items() if k != "preset"})
        rule.setdefault("times", 1)
        be.rules.append(rule)
        return web.json_response({"rules": be.rules})

    @routes.delete("/control/next")
    async def c_next_clear(request):
        be.rules.clear()
        return web.json_response({"rules": []})

    @routes.get("/control/account")
    async def c_account(request):
        acc = find_account(request.query.get("email"))
        if acc is None:
            return jerr(404, "no such account")
        return web.json_response(acc)

    @routes.post("/control/account")
    async def c_account_set(request):
        body = await read_json(request) or {}
        email = body.get("email") or next(iter(be.accounts), None)
        if not email:
            return jerr(400, "email is required")
        acc = be.accounts.setdefault(email, default_account(email, body.get("password", "")))
        for k, v in body.items():
            if k in acc and k != "email":
                acc[k] = v
        be.save()
        return web.json_response(acc)

    @routes.post("/control/link")
    async def c_link(request):
        body = await read_json(request) or {}
        acc = find_account(body.get("email"))
        if acc is None or not body.get("device_id"):
            return jerr(400, "needs an account and device_id")
        payload = {"device_id": body["device_id"], "device_name": body.get("device_name", body["device_id"]),
                   "platform": body.get("platform", "Linux"), "agent_version": "3.0.3",
                   "listen_port": body.get("listen_port", acc.get("vpn_port")),
                   "server_public_key": body.get("server_public_key")}
        result = be.register(acc, payload, True, force=True)
        if result[0] != 200:
            return web.json_response(result[1], status=result[0])
        if result[2] is not None:
            await be.close_connections(code=4003, reason="replaced", device_token=result[2]["device_token"])
        return ojson(result[1])

    @routes.post("/control/unlink")
    async def c_unlink(request):
        body = await read_json(request) or {}
        acc = find_account(body.get("email"))
        if acc is None or acc.get("device") is None:
            return web.json_response({"closed": 0})
        return web.json_response({"closed": await be.unlink(acc)})

    @routes.post("/control/ws-token")
    async def c_ws_token(request):
        body = await read_json(request) or {}
        acc = find_account(body.get("email"))
        if acc is None or not body.get("token"):
            return jerr(400, "needs an account and a token")
        acc.setdefault("ws_token_aliases", []).append(str(body["token"]))
        be.save()
        return web.json_response({"ws_token_aliases": acc["ws_token_aliases"]})

    @routes.post("/control/settings")
    async def c_settings(request):
        body = await read_json(request) or {}
        if body.get("close_style", CLOSE_STYLES[0]) not in CLOSE_STYLES:
            return jerr(400, f"close_style must be one of {', '.join(CLOSE_STYLES)}")
        for k, v in body.items():
            if k in be.settings:
                be.settings[k] = v
        return web.json_response(be.settings)

    @routes.post("/control/expire-tokens")
    async def c_expire(request):
        be.token_generation += 1
        return web.json_response({"generation": be.token_generation})

    @routes.post("/control/revoke-refresh")
    async def c_revoke_refresh(request):
        body = await read_json(request) or {}
        acc = find_account(body.get("email"))
        if acc is None:
            return jerr(404, "no such account")
        acc["refresh_generation"] = acc.get("refresh_generation", 0) + 1
        be.save()
        return web.json_response({"refresh_generation": acc["refresh_generation"]})

    @routes.post("/control/decrypt")
    async def c_decrypt(request):
        body = await read_json(request) or {}
        try:
            return web.json_response({"ok": True, "plain": channel_token.decrypt(be.shared_key,
                                                                                 str(body.get("token", "")))})
        except channel_token.TokenInvalid as exc:
            return web.json_response({"ok": False, "error": str(exc)}, status=422)

    @routes.post("/control/encrypt")
    async def c_encrypt(request):
        body = await read_json(request) or {}
        return web.json_response({"token": channel_token.encrypt(be.shared_key, channel_token.plain_content(
            str(body.get("device_token", "")), str(body.get("email", ""))))})

    @routes.get("/control/relay")
    async def c_relay(request):
        acc = find_account(request.query.get("email"))
        return web.json_response({"host": be.relay_host,
                                  "registered_key": acc.get("relay_public_key") if acc else None,
                                  "record": be.relay_record(acc) if acc else None,
                                  "mode": acc.get("mode") if acc else None})

    @routes.post("/control/relay")
    async def c_relay_set(request):
        body = await read_json(request) or {}
        for k, v in body.items():
            if k in be.relay_host:
                be.relay_host[k] = v
        for acc in be.accounts.values():
            if acc.get("relay"):
                acc["relay"] = be.relay_record(acc)
        be.save()
        return web.json_response(be.relay_host)

    @routes.post("/control/reset")
    async def c_reset(request):
        for lst in (be.status_messages, be.frames_in, be.frames_out, be.posts, be.events, be.requests):
            lst.clear()
        be.rules.clear()
        be.rejects.clear()
        return web.json_response({"ok": True})

    app = web.Application(client_max_size=16 * 1024 * 1024)
    app.add_routes(routes)
    return app


# ------------------------------------------------------------------- start

async def serve(args):
    be = Backend(args)
    ssl_ctx = None
    scheme = "http"
    ca_path = None
    if not args.plain:
        names = ["localhost", "127.0.0.1", "::1"] + [n for n in args.san if n]
        if args.host not in ("0.0.0.0", "::", "") and args.host not in names:
            names.append(args.host)
        cert, key, ca_path = make_server_cert(args.state_dir, names)
        ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_ctx.load_cert_chain(cert, key)
        scheme = "https"

    runner = web.AppRunner(build_app(be), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, ssl_context=ssl_ctx, reuse_address=True,
                       shutdown_timeout=1.0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]

    info = {}
    crunner = web.AppRunner(build_control(be, info), access_log=None)
    await crunner.setup()
    csite = web.TCPSite(crunner, args.control_host, args.control_port, reuse_address=True,
                        shutdown_timeout=1.0)
    await csite.start()
    cport = csite._server.sockets[0].getsockname()[1]

    shown = args.advertise or ("127.0.0.1" if args.host in ("0.0.0.0", "") else args.host)
    host = f"{shown}:{port}"
    info.update({"url": f"{scheme}://{host}", "host": host, "port": port, "scheme": scheme,
                 "ws_url": f"{'wss' if ssl_ctx else 'ws'}://{host}",
                 "control": f"http://{args.control_host}:{cport}", "control_port": cport,
                 "ca": ca_path, "shared_key_file": be.key_file, "state_dir": args.state_dir,
                 "accounts": list(be.accounts), "pid": os.getpid()})
    text = json.dumps(info)
    with open(os.path.join(args.state_dir, "info.json.tmp"), "w", encoding="utf-8") as fh:
        fh.write(text + "\n")
    os.replace(os.path.join(args.state_dir, "info.json.tmp"), os.path.join(args.state_dir, "info.json"))
    if args.info_file:
        with open(args.info_file + ".tmp", "w", encoding="utf-8") as fh:
            fh.write(text + "\n")
        os.replace(args.info_file + ".tmp", args.info_file)
    print(text, flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for ws in list(be.sockets.values()):
        await ws.close(code=1001, message=b"backend stopping")
    await runner.cleanup()
    await crunner.cleanup()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Ovrin development backend.")
    ap.add_argument("--plain", action="store_true", help="HTTP/WS instead of HTTPS/WSS")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on")
    ap.add_argument("--port", type=int, default=0, help="port (0: a free one)")
    ap.add_argument("--advertise", help="host to print in the URLs (default: the listen address)")
    ap.add_argument("--san", action="append", default=[], help="extra certificate name or address")
    ap.add_argument("--control-host", default="127.0.0.1")
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--state-dir", help="keeps accounts, CA and shared key across restarts")
    ap.add_argument("--shared-key-file", help="shared key for channel tokens (default: generated)")
    ap.add_argument("--request-log", help="append every account API request in full to this file "
                    "(default: $OVRIN_DEVBACKEND_REQUEST_LOG)")
    ap.add_argument("--info-file", help="also write the address line here")
    ap.add_argument("--account", action="append", default=[],
                    help="EMAIL:PASSWORD account to create (default demo@ovrin.test:demo-password)")
    ap.add_argument("--echo-address",
                    help="address the /echo/ views report (default: the caller's own)")
    ap.add_argument("--ws-ping-interval", type=float, default=10.0,
                    help="seconds between the backend's own pings on each channel (0: none)")
    args = ap.parse_args(argv)
    if not args.state_dir:
        args.state_dir = tempfile.mkdtemp(prefix="ovrin-devbackend-")
    os.makedirs(args.state_dir, exist_ok=True)
    os.chmod(args.state_dir, 0o700)
    if not args.account and not os.path.exists(os.path.join(args.state_dir, "state.json")):
        args.account = ["demo@ovrin.test:demo-password"]
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
