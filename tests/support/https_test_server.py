#!/usr/bin/env python3
"""A loopback HTTPS (or plain HTTP) server for tests and benchmarks, standard library only.

It records every request it receives into a folder and answers from a script.

  https_test_server.py --cert leaf.pem --key leaf.key --record DIR [--script FILE]
                       [--port N] [--port-file FILE] [--plain] [--discard-bodies]

Listens on 127.0.0.1 only. --port 0 (the default) picks a free port; the port is printed on the
first line of standard output and written to --port-file when given.

Records, per request n (0000, 0001, ...), written once the request is read, before answering:
  n.head      the request line and header lines exactly as received, up to the empty line
  n.raw       the body bytes as received (chunk framing included)
  n.body      the body with the chunk framing removed
  n.json      {"method", "target", "version", "headers": [[name, value]...], "body_length",
               "chunk_sizes": [...] for chunked bodies}
With --discard-bodies only n.head and n.json are kept (benchmarks).

The script is a JSON file {"responses": [response, ...]}; request n gets response n (the last
one repeats). A response may hold:
  "status" (200), "reason" ("OK"; null leaves it out), "headers" ([[name, value], ...]),
  "body" (text) or "body_size" (that many bytes of a repeating pattern),
  "framing": "length" (default), "chunked" or "close",
  "raw": text sent as the whole answer instead (then the connection closes),
  "stall_before_head": seconds to wait before answering (after the request was read),
  "stall_before_reading": seconds to wait before reading the request at all,
  "reset": "before_body" (once the head is read and recorded as n.head), "before_head" or
           "mid_body" (the connection is reset, not closed),
  "slow_body": seconds to wait between 1 KiB pieces of the body,
  "interim": that many "HTTP/1.1 100 Continue" answers before the answer (-1: without end),
  "endless": "raw" (the head, written out), then body bytes until the client goes away: "bytes"
             as they are, "chunked" in chunks of 64 KiB.
The script file is read again for every request, so a test may change it between requests.
"""

import argparse
import json
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

DEFAULT_RESPONSE = {"status": 200, "reason": "OK", "headers": [], "body": ""}


class RequestError(Exception):
    pass


def read_line(rfile, limit=65536):
    line = rfile.readline(limit + 1)
    if not line:
        raise RequestError("connection closed")
    if len(line) > limit:
        raise RequestError("line too long")
    return line


def read_exact(rfile, count, sink):
    while count > 0:
        piece = rfile.read(min(count, 1 << 20))
        if not piece:
            raise RequestError("connection closed in the body")
        sink(piece)
        count -= len(piece)


class Recorder:
    def __init__(self, folder, discard_bodies):
        self.folder = folder
        self.discard = discard_bodies
        self.lock = threading.Lock()
        self.next = 0

    def take_number(self):
        with self.lock:
            number = self.next
            self.next += 1
            return number

    def write(self, number, suffix, data):
        if self.folder is None:
            return
        path = os.path.join(self.folder, "%04d.%s" % (number, suffix))
        temporary = path + ".tmp"
        with open(temporary, "wb") as f:
            f.write(data)
        os.replace(temporary, path)


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.connection = self.request
        # The head and the body go out in separate writes: without this, the second waits for the
        # client's delayed acknowledgement of the first.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.server.tls_context is not None:
            self.connection.settimeout(30)
            self.connection = self.server.tls_context.wrap_socket(self.connection, server_side=True)
            self.connection.settimeout(None)
        self.rfile = self.connection.makefile("rb", buffering=1 << 16)

    def handle(self):
        try:
            while self.serve_one():
                pass
        except (RequestError, ConnectionError, ssl.SSLError, OSError):
            pass

    def finish(self):
        try:
            self.rfile.close()
            self.connection.close()
        except OSError:
            pass

    def script_response(self, number):
        if not self.server.script:
            return dict(DEFAULT_RESPONSE)
        with open(self.server.script, "rb") as f:
            responses = json.load(f).get("responses", [])
        if not responses:
            return dict(DEFAULT_RESPONSE)
        return responses[min(number, len(responses) - 1)]

    def serve_one(self):
        number = self.server.recorder.next
        response = self.script_response(number)
        if response.get("stall_before_reading"):
            time.sleep(response["stall_before_reading"])
        try:
            request_line = self.rfile.readline(65537)
        except (ssl.SSLError, OSError):
            return False
        if not request_line:
            return False
        number = self.server.recorder.take_number()
        response = self.script_response(number)
        head = bytearray(request_line)
        headers = []
        while True:
            line = read_line(self.rfile)
            head += line
            if line in (b"\r\n", b"\n"):
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers.append([name.strip(), value.strip()])
        if response.get("reset") == "before_body":
            self.server.recorder.write(number, "head", bytes(head))
            self.reset()
            return False
        parts = request_line.decode("latin-1").rstrip("\r\n").split(" ")
        method, target, version = (parts + ["", "", ""])[:3]
        raw, body, chunk_sizes, length = self.read_body(headers)
        record = {"method": method, "target": target, "version": version, "headers": headers,
                  "body_length": length}
        if chunk_sizes is not None:
            record["chunk_sizes"] = chunk_sizes
        recorder = self.server.recorder
        recorder.write(number, "head", bytes(head))
        if not recorder.discard:
            recorder.write(number, "raw", bytes(raw))
            recorder.write(number, "body", bytes(body))
        recorder.write(number, "json", json.dumps(record).encode())
        return self.answer(response, method)

    def read_body(self, headers):
        values = {name.lower(): value for name, value in headers}
        raw, body = bytearray(), bytearray()
        keep = not self.server.recorder.discard
        counted = [0]

        def to_body(piece):
            counted[0] += len(piece)
            if keep:
                body.extend(piece)
                raw.extend(piece)

        if values.get("transfer-encoding", "").lower() == "chunked":
            sizes = []
            while True:
                line = read_line(self.rfile, 4096)
                if keep:
                    raw.extend(line)
                size = int(line.split(b";")[0].strip(), 16)
                sizes.append(size)
                if size == 0:
                    while True:  # trailers up to the empty line
                        line = read_line(self.rfile)
                        if keep:
                            raw.extend(line)
                        if line in (b"\r\n", b"\n"):
                            break
                    return raw, body, sizes, counted[0]
                read_exact(self.rfile, size, to_body)
                crlf = read_line(self.rfile, 2)
                if keep:
                    raw.extend(crlf)
        length = int(values.get("content-length", "0") or "0")
        read_exact(self.rfile, length, to_body)
        return raw, body, None, counted[0]

    def reset(self):
        # An abortive close: the peer sees a reset, not an orderly end.
        raw = self.request
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()

    def answer(self, response, method):
        if response.get("stall_before_head"):
            time.sleep(response["stall_before_head"])
        if response.get("reset") == "before_head":
            self.reset()
            return False
        interim = response.get("interim", 0)
        while interim != 0:
            self.connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            interim -= 1
        if "endless" in response:
            self.connection.sendall(response.get("raw", "").encode("latin-1"))
            piece = bytes(range(256)) * 256
            if response["endless"] == "chunked":
                piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
            while True:
                self.connection.sendall(piece)
        if "raw" in response:
            self.connection.sendall(response["raw"].encode("latin-1"))
            return False
        if "body_size" in response:
            pattern = bytes(range(256))
            size = response["body_size"]
            body = (pattern * (size // 256 + 1))[:size]
        else:
            body = response.get("body", "").encode()
        framing = response.get("framing", "length")
        status = response.get("status", 200)
        reason = response.get("reason", "OK")
        head = "HTTP/1.1 %d" % status + ("" if reason is None else " " + reason) + "\r\n"
        for name, value in response.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
        if framing == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        elif framing == "length":
            head += "Content-Length: %d\r\n" % len(body)
        else:
            head += "Connection: close\r\n"
        head += "\r\n"
        self.connection.sendall(head.encode("latin-1"))
        if method == "HEAD":
            return framing != "close"
        pieces = [body[i:i + 1024] for i in range(0, len(body), 1024)] if response.get("slow_body") else [body]
        for index, piece in enumerate(pieces):
            if response.get("reset") == "mid_body" and index == len(pieces) // 2 and len(pieces) > 1:
                self.reset()
                return False
            if response.get("slow_body") and index > 0:
                time.sleep(response["slow_body"])
            if framing == "chunked":
                if piece:
                    self.connection.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.connection.sendall(piece)
        if response.get("reset") == "mid_body":
            self.reset()
            return False
        if framing == "chunked":
            self.connection.sendall(b"0\r\n\r\n")
        return framing != "close"


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--record")
    parser.add_argument("--script")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true", help="HTTP without TLS")
    parser.add_argument("--discard-bodies", action="store_true")
    args = parser.parse_args()

    context = None
    if not args.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)
    if args.record:
        os.makedirs(args.record, exist_ok=True)

    server = Server(("127.0.0.1", args.port), Handler)
    server.tls_context = context
    server.script = args.script
    server.recorder = Recorder(args.record, args.discard_bodies)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print(port, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
