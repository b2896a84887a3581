#!/usr/bin/env python3
"""A small client of pelkod's debug protocol, written from the wire layout
alone (standard library only), so the server is checked against a second
implementation.

    pelko_client.py [--host H] [--port P] rootmembers
    pelko_client.py [--host H] [--port P] lock USER PASS
    pelko_client.py [--host H] [--port P] call LOCKID INSTANCE METHOD HEXPAYLOAD

Every integer is a big-endian u32; a string is its u32 length and bytes.
"""

import argparse
import socket
import struct
import sys

DEFAULT_PORT = 6123


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def string(s):
    if isinstance(s, str):
        s = s.encode()
    return u32(len(s)) + s


def request(lock_id, calls):
    """calls: (instance, method, payload bytes) triples."""
    out = u32(lock_id) + u32(len(calls))
    for instance, method, payload in calls:
        out += u32(instance) + u32(method) + u32(len(payload)) + payload
    return out


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("reply too short")
        piece = self.data[self.at:self.at + n]
        self.at += n
        return piece

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def byte(self):
        return self.take(1)[0]

    def string(self):
        return self.take(self.u32())

    def text(self):
        return self.string().decode(errors="replace")

    def left(self):
        return len(self.data) - self.at


class Reply:
    """status entries, error entries, and the (result, data) blocks."""

    def __init__(self, status, errors, blocks, raw):
        self.status = status
        self.errors = errors
        self.blocks = blocks
        self.raw = raw

    def __repr__(self):
        return f"Reply(errors={self.errors}, blocks={self.blocks})"


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise ConnectionError("connection closed")
        data += piece
    return data


def recv_status_stream(sock):
    raw = recv_exact(sock, 4)
    length = struct.unpack(">I", raw)[0]
    if length == 0:
        return [], raw
    body = recv_exact(sock, length)
    r = Reader(body)
    entries = [(r.u32(), r.text()) for _ in range(r.u32())]
    if r.left():
        raise ValueError("status stream length does not match its entries")
    return entries, raw + body


def recv_reply(sock):
    status, raw_s = recv_status_stream(sock)
    errors, raw_e = recv_status_stream(sock)
    raw_c = recv_exact(sock, 4)
    blocks = []
    raw = raw_s + raw_e + raw_c
    for _ in range(struct.unpack(">I", raw_c)[0]):
        raw_len = recv_exact(sock, 4)
        body = recv_exact(sock, struct.unpack(">I", raw_len)[0])
        raw += raw_len + body
        blocks.append((struct.unpack(">I", body[:4])[0], body[4:]))
    return Reply(status, errors, blocks, raw)


class Client:
    def __init__(self, host="::1", port=DEFAULT_PORT, timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def call(self, lock_id, calls):
        self.send(request(lock_id, calls))
        return recv_reply(self.sock)

    def lock(self, user, password):
        reply = self.call(0, [(0, 10, string(user) + string(password))])
        result, data = reply.blocks[0]
        return result, Reader(data).u32(), reply


def parse_members(data):
    r = Reader(data)
    return [(r.text(), r.u32()) for _ in range(r.u32())]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="::1")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("rootmembers")
    lock = sub.add_parser("lock")
    lock.add_argument("user")
    lock.add_argument("password")
    call = sub.add_parser("call")
    call.add_argument("lock_id", type=lambda t: int(t, 0))
    call.add_argument("instance", type=lambda t: int(t, 0))
    call.add_argument("method", type=lambda t: int(t, 0))
    call.add_argument("payload", nargs="?", default="")
    args = parser.parse_args(argv)
    with Client(args.host, args.port) as client:
        if args.command == "rootmembers":
            reply = client.call(0, [(0, 9, b"")])
            for name, ident in parse_members(reply.blocks[0][1]):
                print(f"{ident:3d} {name}")
        elif args.command == "lock":
            result, lock_id, reply = client.lock(args.user, args.password)
            print(f"result {result} lockId 0x{lock_id:08X}")
            for code, text in reply.errors:
                print(f"error {code} {text}")
        else:
            reply = client.call(args.lock_id, [
                (args.instance, args.method, bytes.fromhex(args.payload))])
            for code, text in reply.errors:
                print(f"error {code} {text}")
            for result, data in reply.blocks:
                print(f"result {result} data {data.hex()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
