#!/usr/bin/env python3
"""The loopback submission service: speaks the submission protocol over HTTPS on 127.0.0.1.

POST /V1/MD       checks the integrity block (SHA-1 of the bytes after it), decodes the request
                  with `protoc --decode=RwRequest`, records it and answers with the next scripted
                  decision, encoded by `protoc --encode=RwResponse`.
POST /V1/PD/<id>  stores the body (de-chunked) and checks that it is one whole gzip member.

Everything received goes to the record folder: NNN-md.bin / NNN-md.txt (raw and decoded request),
NNN-pd.bin (upload body) and one JSON line per request in requests.jsonl.

The script is a JSON file:
  {"metadata": [answer, ...], "upload": [answer, ...]}
Each request takes the next answer of its list; the last one repeats; an empty or missing list
means "send" (metadata) or 200 (upload). An answer is an object with one "action":
  send        "data_id" (hex, default "0aff"), "server" (dotted IPv4, default "127.0.0.1") or
              "server_hex" (raw bytes of the server field, any length)
  postpone, not_wanted, unknown (an answer without a decision)
  raw         "hex": the answer body as given (to send values protoc would not encode)
  garbage     a body that is no protocol message
  oversized   "size" (default 16 MiB + 1) bytes of zeros as the answer's body
  status      "status" and "reason": an HTTP error
  stall       "seconds": wait before answering (the client's time-out decides)
  reset       close the connection at once with a TCP reset
  ok          (upload) answer 200
  refuse      (upload) answer at once, before reading the body, with "status" (default 503), and
              close the connection: the client's upload fails part-way
  hold        "until": a path; the request is recorded, then the answer waits until that file
              exists (at most "seconds", default 30) and is "then" (default send, or 200)
Every answer may carry "status" (default 200) and "reason".

Usage: submission_service.py --port 0 --record DIR --script FILE --proto-dir DIR
                             [--cert CERT --key KEY | --host NAME ...] [--port-file FILE]
Port 0 takes a free port; once the service listens, the port in use is the first line of its
standard output (and the content of --port-file when given). Only 127.0.0.1 is ever bound.
Without --cert, the service makes a test CA and a server certificate for the --host names
(default: the built-in reserved names) with make_test_certs into the record folder's "certs":
trust certs/ca.pem (SSL_CERT_FILE) and point the names at the service (QEL_CONNECT_TO). The keys
are made afresh at each start.
"""

import argparse
import hashlib
import http.server
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib

INTEGRITY_HEAD = b"\x0a\x16\x0a\x14"
INTEGRITY_SIZE = 24
RESOLUTION_TYPES = {"not_wanted": "NOT_WANTED", "postpone": "POSTPONE", "send": "SEND"}


def integrity_ok(body):
    if len(body) < INTEGRITY_SIZE or not body.startswith(INTEGRITY_HEAD):
        return False
    return hashlib.sha1(body[INTEGRITY_SIZE:]).digest() == body[4:INTEGRITY_SIZE]


def whole_gzip_member(body):
    """True when the body is exactly one complete gzip member with a matching CRC and length."""
    try:
        inflater = zlib.decompressobj(wbits=31)
        inflater.decompress(body)
        inflater.flush()
        return inflater.eof and not inflater.unused_data
    except zlib.error:
        return False


def text_bytes(data):
    """A bytes value in protobuf text format: every byte octal-escaped."""
    return '"' + "".join("\\%03o" % b for b in data) + '"'


class Service:
    def __init__(self, args):
        self.record = args.record
        self.proto_dir = args.proto_dir
        with open(args.script, "r", encoding="utf-8") as f:
            script = json.load(f)
        self.answers = {"metadata": list(script.get("metadata", [])), "upload": list(script.get("upload", []))}
        self.taken = {"metadata": 0, "upload": 0}
        self.sequence = 0
        self.lock = threading.Lock()

    def next_answer(self, kind, default):
        with self.lock:
            answers = self.answers[kind]
            index = self.taken[kind]
            self.taken[kind] += 1
            if not answers:
                return dict(default)
            return dict(answers[min(index, len(answers) - 1)])

    def take_answer_if(self, kind, action):
        """The next answer of `kind` when its action is `action` (it is then taken), else None."""
        with self.lock:
            answers = self.answers[kind]
            if not answers:
                return None
            answer = answers[min(self.taken[kind], len(answers) - 1)]
            if answer.get("action") != action:
                return None
            self.taken[kind] += 1
            return dict(answer)

    def next_sequence(self):
        with self.lock:
            self.sequence += 1
            return self.sequence

    def protoc(self, mode, message_type, data):
        result = subprocess.run(
            ["protoc", "--proto_path=" + self.proto_dir, "--%s=%s" % (mode, message_type), "RWSubmit.proto"],
            input=data, capture_output=True, check=False)
        if result.returncode != 0:
            raise RuntimeError("protoc --%s failed: %s" % (mode, result.stderr.decode(errors="replace")))
        return result.stdout

    def encode_answer(self, answer):
        action = answer.get("action", "send")
        if action == "raw":
            return bytes.fromhex(answer.get("hex", ""))
        if action == "oversized":
            return bytes(int(answer.get("size", (16 << 20) + 1)))
        if action == "garbage":
            return b"<html>not a protocol message</html>"
        if action == "unknown":
            return self.protoc("encode", "RwResponse", b'data: "unknown"\n')
        resolution = "type: %s" % RESOLUTION_TYPES[action]
        if action == "send":
            resolution += " data_id: " + text_bytes(bytes.fromhex(answer.get("data_id", "0aff")))
            if "server_hex" in answer:
                server = bytes.fromhex(answer["server_hex"])
            else:
                server = socket.inet_aton(answer.get("server", "127.0.0.1"))
            resolution += " server_address: " + text_bytes(server)
        return self.protoc("encode", "RwResponse", ("resolution { %s }\n" % resolution).encode())

    def write(self, name, data):
        with open(os.path.join(self.record, name), "wb") as f:
            f.write(data)

    def log(self, entry):
        with self.lock:
            with open(os.path.join(self.record, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LoopbackSubmission/1"

    def log_message(self, format, *args):  # quiet: the record folder is the log
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self.read_chunked()
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def read_chunked(self):
        body = bytearray()
        while True:
            size_line = self.rfile.readline(1024)
            if not size_line:
                raise ConnectionError("connection closed inside a chunked body")
            size = int(size_line.split(b";")[0].strip(), 16)
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return bytes(body)
            body += self.rfile.read(size)
            if self.rfile.read(2) != b"\r\n":
                raise ConnectionError("chunk not followed by CRLF")

    def reply(self, status, body=b"", reason=None):
        self.send_response(status, reason)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def reset(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    def do_POST(self):
        service = self.server.service
        sequence = service.next_sequence()
        entry = {"seq": sequence, "method": "POST", "path": self.path,
                 "sni": getattr(self.connection, "server_name_indication", None),
                 "headers": [[k, v] for k, v in self.headers.items()]}
        if self.path.startswith("/V1/PD/") and self.refused(service, entry):
            return
        try:
            body = self.read_body()
        except (ConnectionError, ValueError) as e:
            entry["error"] = str(e)
            service.log(entry)
            self.close_connection = True
            return
        entry["size"] = len(body)
        if self.path == "/V1/MD":
            self.metadata(service, sequence, body, entry)
        elif self.path.startswith("/V1/PD/"):
            self.upload(service, sequence, body, entry)
        else:
            service.log(entry)
            self.reply(404, reason="Not Found")

    def refused(self, service, entry):
        """Takes the next upload answer when it is "refuse": answered unread, the connection closed."""
        answer = service.take_answer_if("upload", "refuse")
        if answer is None:
            return False
        entry["answer"] = answer
        entry["refused"] = True
        service.log(entry)
        self.close_connection = True
        self.reply(int(answer.get("status", 503)), reason=answer.get("reason"))
        self.connection.shutdown(socket.SHUT_RDWR)
        return True

    def metadata(self, service, sequence, body, entry):
        service.write("%03d-md.bin" % sequence, body)
        entry["sha1_ok"] = integrity_ok(body)
        try:
            decoded = service.protoc("decode", "RwRequest", body)
            service.write("%03d-md.txt" % sequence, decoded)
            entry["decoded"] = "%03d-md.txt" % sequence
        except RuntimeError as e:
            entry["decode_error"] = str(e)
        answer = service.next_answer("metadata", {"action": "send"})
        entry["answer"] = answer
        service.log(entry)
        if not entry["sha1_ok"] or "decode_error" in entry:
            self.reply(400, reason="Bad Request")
            return
        self.answer(answer, service.encode_answer)

    def upload(self, service, sequence, body, entry):
        service.write("%03d-pd.bin" % sequence, body)
        entry["body"] = "%03d-pd.bin" % sequence
        entry["data_id"] = self.path[len("/V1/PD/"):]
        entry["gzip_ok"] = whole_gzip_member(body)
        answer = service.next_answer("upload", {"action": "ok"})
        entry["answer"] = answer
        service.log(entry)
        self.answer(answer, lambda _: b"")

    def answer(self, answer, make_body):
        """Answers the request with `answer`; make_body(answer) gives the body."""
        action = answer.get("action")
        if action == "hold":
            deadline = time.monotonic() + float(answer.get("seconds", 30))
            while not os.path.exists(answer["until"]) and time.monotonic() < deadline:
                time.sleep(0.01)
            answer = dict(answer.get("then", {}))
            action = answer.get("action")
        if action == "reset":
            self.reset()
            return
        if action == "stall":
            time.sleep(float(answer.get("seconds", 30)))
        if action == "status":
            self.reply(int(answer.get("status", 500)), reason=answer.get("reason"))
            return
        self.reply(int(answer.get("status", 200)), make_body(answer), answer.get("reason"))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, service, tls):
        self.service = service
        self.tls = tls
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        connection, address = super().get_request()
        return self.tls.wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return  # a client that refused our certificate, or went away
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-request is no fault of the service


DEFAULT_HOSTS = ["submit-001.invalid", "submit-002.invalid", "submit-010.invalid", "submit-022.invalid"]


def make_certificates(folder, hosts):
    """A throw-away test CA and a server certificate for the names (make_test_certs beside us)."""
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_test_certs")
    subprocess.run([tool, folder] + hosts, check=True, capture_output=True)
    return os.path.join(folder, "leaf.pem"), os.path.join(folder, "leaf.key")


def main():
    parser = argparse.ArgumentParser(description="Loopback submission service (HTTPS on 127.0.0.1).")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", required=True, help="folder that receives what the service gets")
    parser.add_argument("--script", required=True, help="JSON file with the answers")
    parser.add_argument("--cert", help="server certificate chain (PEM); made with a test CA when absent")
    parser.add_argument("--key", help="server private key (PEM)")
    parser.add_argument("--host", action="append", help="a name of the made certificate (repeatable)")
    parser.add_argument("--proto-dir", required=True, help="folder of RWSubmit.proto and RWCommon.proto")
    parser.add_argument("--port-file", help="written with the port once the service listens")
    args = parser.parse_args()

    os.makedirs(args.record, exist_ok=True)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.cert:
        tls.load_cert_chain(args.cert, args.key)
    else:
        tls.load_cert_chain(*make_certificates(os.path.join(args.record, "certs"), args.host or DEFAULT_HOSTS))

    def remember_server_name(connection, name, context):
        connection.server_name_indication = name  # recorded with each request of the connection

    tls.sni_callback = remember_server_name
    server = Server(args.port, Service(args), tls)
    port = server.server_address[1]
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as f:
            f.write("%d\n" % port)
        os.replace(temporary, args.port_file)
    print("%d" % port, flush=True)  # the first line: the port, for whoever started the service
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
