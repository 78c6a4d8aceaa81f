#!/usr/bin/python3
"""A small scriptable UPnP IGD: root description plus the SOAP actions that the
port mapper uses, with switches for router behaviours that miniupnpd does not
show (a CGNAT WAN address, refusing non-permanent leases, refusing permanent
ones, a device offering only WANPPPConnection). No SSDP: clients are given the
root description URL.

Every action is appended to --log as one JSON line, so tests can check what
was asked and in which order."""
import argparse
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

IP_TYPE = "urn:schemas-upnp-org:service:WANIPConnection:1"
PPP_TYPE = "urn:schemas-upnp-org:service:WANPPPConnection:1"

ERRORS = {
    402: "Invalid Args", 501: "Action Failed", 606: "Action not authorized",
    714: "NoSuchEntryInArray", 718: "ConflictInMappingEntry",
    725: "OnlyPermanentLeasesSupported",
}


def service_xml(stype, sid, path):
    return ("<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:%s</serviceId>"
            "<controlURL>/ctl/%s</controlURL><eventSubURL>/evt/%s</eventSubURL>"
            "<SCPDURL>/%s.xml</SCPDURL></service>" % (stype, sid, path, path, path))


def root_desc(services):
    parts = []
    for s in services:
        if s == "ip":
            parts.append(service_xml(IP_TYPE, "WANIPConn1", "IPConn"))
        else:
            parts.append(service_xml(PPP_TYPE, "WANPPPConn1", "PPPConn"))
    return ("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
            "<friendlyName>test IGD</friendlyName><UDN>uuid:00000000-0000-0000-0000-000000000001</UDN>"
            "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
            "<UDN>uuid:00000000-0000-0000-0000-000000000002</UDN>"
            "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
            "</serviceType><serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
            "<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL>"
            "<SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
            "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
            "<UDN>uuid:00000000-0000-0000-0000-000000000003</UDN><serviceList>%s</serviceList>"
            "</device></deviceList></device></deviceList></device></root>" % "".join(parts))


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.mappings = {}  # (ext, proto) -> dict
        for m in args.mapping:  # EXT/PROTO/CLIENT
            ext, proto, client = m.split("/")
            self.mappings[(ext, proto.upper())] = {"client": client, "port": ext, "desc": "other", "lease": "0"}

    def log(self, entry):
        if self.args.log:
            with open(self.args.log, "a") as f:
                f.write(json.dumps(entry) + "\n")


def envelope(action, stype, body):
    return ("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:%sResponse xmlns:u=\"%s\">%s</u:%sResponse></s:Body></s:Envelope>" % (action, stype, body, action))


def fault(code):
    return ("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%d</errorCode>"
            "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>"
            % (code, ERRORS.get(code, "Error")))


def handle(state, action, a):
    """Answers (status, body-or-None, error-code-or-None)."""
    args = state.args
    key = (a.get("NewExternalPort", ""), a.get("NewProtocol", "").upper())
    with state.lock:
        if action == "GetExternalIPAddress":
            return "<NewExternalIPAddress>%s</NewExternalIPAddress>" % args.wan, None
        if action == "AddPortMapping":
            lease = a.get("NewLeaseDuration", "0")
            if args.refuse_lease == "nonzero" and lease != "0":
                return None, 725
            if args.refuse_lease == "zero" and lease == "0":
                return None, 402
            held = state.mappings.get(key)
            if held and held["client"] != a.get("NewInternalClient"):
                return None, 718
            state.mappings[key] = {"client": a.get("NewInternalClient"), "port": a.get("NewInternalPort"),
                                   "desc": a.get("NewPortMappingDescription"), "lease": lease}
            return "", None
        if action == "DeletePortMapping":
            if key not in state.mappings:
                return None, 714
            if args.refuse_delete:
                return None, args.refuse_delete
            del state.mappings[key]
            return "", None
        if action == "GetSpecificPortMappingEntry":
            m = state.mappings.get(key)
            if not m:
                return None, 714
            return ("<NewInternalPort>%s</NewInternalPort><NewInternalClient>%s</NewInternalClient>"
                    "<NewEnabled>1</NewEnabled><NewPortMappingDescription>%s</NewPortMappingDescription>"
                    "<NewLeaseDuration>%s</NewLeaseDuration>" % (m["port"], m["client"], m["desc"], m["lease"])), None
    return None, 401


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body, ctype="text/xml; charset=\"utf-8\""):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def do_GET(self):
            if self.path == "/rootDesc.xml":
                self.reply(200, root_desc(state.args.services.split(",")))
            elif self.path == "/mappings":
                with state.lock:
                    rows = {"%s/%s" % k: v for k, v in state.mappings.items()}
                self.reply(200, json.dumps(rows), "application/json")
            else:
                self.reply(404, "not found", "text/plain")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            soap = self.headers.get("SOAPAction", "").strip('"')
            stype, _, action = soap.partition("#")
            a = dict(re.findall(r"<(New\w+)>([^<]*)</\1>", body))
            for k in re.findall(r"<(New\w+)\s*/>", body):
                a[k] = ""
            answer, code = handle(state, action, a)
            state.log({"action": action, "args": a, "error": code})
            if code:
                self.reply(500, fault(code))
            else:
                self.reply(200, envelope(action, stype, answer))

    return Handler


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--wan", default="11.0.0.2")
    p.add_argument("--services", default="ip", help="comma list of ip/ppp in device order")
    p.add_argument("--refuse-lease", choices=["none", "nonzero", "zero"], default="none")
    p.add_argument("--refuse-delete", type=int, default=0)
    p.add_argument("--mapping", action="append", default=[], help="EXT/PROTO/CLIENT held by another host")
    p.add_argument("--log")
    args = p.parse_args()
    server = ThreadingHTTPServer((args.bind, args.port), make_handler(State(args)))
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        import os
        os.replace(args.port_file + ".tmp", args.port_file)
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
