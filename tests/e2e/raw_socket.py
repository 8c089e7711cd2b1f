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
