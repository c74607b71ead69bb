#!/usr/bin/env python3
"""A loopback CONNECT proxy for tests, standard library only.

  connect_proxy.py --record FILE [--port N] [--port-file FILE] [--require-basic user:password]

Listens on 127.0.0.1. Each CONNECT request's head is appended to the record file (one JSON
object per line: {"target", "head"}); then the proxy answers 200 and relays bytes both ways.
Only targets on 127.0.0.1 / localhost are relayed (403 otherwise). With --require-basic, a
request without the matching Proxy-Authorization header gets 407.
"""

import argparse
import base64
import json
import os
import socket
import socketserver
import sys
import threading


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            piece = client.recv(4096)
            if not piece:
                return
            head += piece
            if len(head) > 65536:
                return
        text = head.decode("latin-1")
        request_line = text.split("\r\n", 1)[0]
        method, target = (request_line.split(" ") + ["", ""])[:2]
        with self.server.lock:
            with open(self.server.record, "a") as f:
                f.write(json.dumps({"target": target, "head": text}) + "\n")
        if method != "CONNECT":
            client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        if self.server.basic:
            expected = "Proxy-Authorization: Basic " + base64.b64encode(self.server.basic.encode()).decode()
            if expected.lower() not in text.lower():
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
                return
        host, _, port = target.rpartition(":")
        if host.strip("[]") not in ("127.0.0.1", "localhost", "::1"):
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)))
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)

        def pump(source, target_socket):
            try:
                while True:
                    data = source.recv(1 << 16)
                    if not data:
                        break
                    target_socket.sendall(data)
            except OSError:
                pass
            try:
                target_socket.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        other = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        other.start()
        pump(client, upstream)
        other.join()
        upstream.close()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--record", required=True)
    parser.add_argument("--require-basic")
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.record = args.record
    server.basic = args.require_basic
    server.lock = threading.Lock()
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print(port, flush=True)
    server.serve_forever(poll_interval=0.1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
