"""A WebSocket client on a plain socket, for peers that must misbehave: stop reading, flood, or
hold a connection open without ever speaking the protocol. Loopback only."""

import os
import socket


def raw_handshake(port, source="127.0.0.1"):
    """Opens a WebSocket from `source` and returns its socket once the upgrade is answered with 101."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            s.close()
            raise ConnectionError("helper closed during the handshake")
        reply += chunk
    if not reply.startswith(b"HTTP/1.1 101"):
        s.close()
        raise ConnectionError("handshake refused: %r" % reply[:100])
    return s


def masked_frame(text):
    """One masked text frame, as a client must send it."""
    data = text.encode()
    mask = os.urandom(4)
    n = len(data)
    if n < 126:
        head = bytes([0x81, 0x80 | n])
    elif n < 65536:
        head = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def upgrade_head(host=None, origin=None, path="/"):
    """A browser-shaped WebSocket upgrade; Host and Origin only when given."""
    fields = ""
    if host is not None:
        fields += "Host: %s\r\n" % host
    if origin is not None:
        fields += "Origin: %s\r\n" % origin
    return ("GET %s HTTP/1.1\r\n%sUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (path, fields)).encode()


def exchange(port, data, timeout=10):
    """Sends `data` and returns everything the helper sends back until it closes (or, after a 101,
    until the end of the upgrade's answer)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        reply = b""
        while True:
            if reply.startswith(b"HTTP/1.1 101") and b"\r\n\r\n" in reply:
                return reply
            chunk = s.recv(65536)
            if not chunk:
                return reply
            reply += chunk


def status_of(reply):
    """The status code of an HTTP answer's bytes, 0 when there is none."""
    line = reply.split(b"\r\n", 1)[0].split(b" ")
    return int(line[1]) if len(line) > 1 and line[1].isdigit() else 0
