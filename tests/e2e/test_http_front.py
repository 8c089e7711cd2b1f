"""Who the helper answers on its port, over raw sockets against the real helper: the page and the
socket only for a Host that names this computer (a site's own name pointed here by DNS rebinding is
refused), an upgrade that carries Origin only from the helper's own page, and an HTTP answer that
a second request sent before it arrived does not cut."""

import re
import socket
import unittest

import websockets

from e2e_case import HelperCase
from raw_socket import exchange, status_of, upgrade_head

# The name the computer has on the LAN by mDNS; the helper answers to it.
LOCAL = socket.gethostname().split(".")[0].lower() + ".local"


class OriginAndHostTest(HelperCase):
    def setUp(self):
        hello = self.phone().hello()
        # What a refusal must not give away.
        self.about_computer = [hello["macId"].encode(), hello["macName"].encode()]

    def check_refusal(self, reply, status, why):
        self.assertEqual(status_of(reply), status, "%s: %r" % (why, reply[:300]))
        for secret in self.about_computer:
            self.assertNotIn(secret, reply, why)

    def test_upgrades_by_host_and_origin(self):
        port = self.helper.port
        rows = [
            # why, Host, Origin, status
            ("a phone's app sends no Origin", "127.0.0.1:{p}", None, 101),
            ("own page by address", "127.0.0.1:{p}", "http://127.0.0.1:{p}", 101),
            ("own page by IPv6 address", "[::1]:{p}", "http://[::1]:{p}", 101),
            ("own page as localhost", "localhost:{p}", "http://localhost:{p}", 101),
            ("own page by its .local name", LOCAL + ":{p}", "http://" + LOCAL + ":{p}", 101),
            ("own page, the Host in capitals", LOCAL.upper() + ":{p}", "http://" + LOCAL + ":{p}", 101),
            ("a sandboxed frame or a file: page", "127.0.0.1:{p}", "null", 403),
            ("another site", "127.0.0.1:{p}", "http://evil.test", 403),
            ("another site on this very computer", "127.0.0.1:{p}", "http://127.0.0.1:{other}", 403),
            ("the page's address over https", "127.0.0.1:{p}", "https://127.0.0.1:{p}", 403),
            ("another name of this computer", LOCAL + ":{p}", "http://127.0.0.1:{p}", 403),
            ("a rebound name with its own origin", "evil.test:{p}", "http://evil.test:{p}", 421),
            ("a rebound name, no Origin", "evil.test:{p}", None, 421),
            ("an Origin without Host", None, "http://127.0.0.1:{p}", 421),
        ]
        other = 1 if port != 1 else 2
        for why, host, origin, status in rows:
            host = host and host.format(p=port, other=other)
            origin = origin and origin.format(p=port, other=other)
            reply = exchange(port, upgrade_head(host, origin))
            if status == 101:
                self.assertEqual(status_of(reply), 101, "%s: %r" % (why, reply[:300]))
            else:
                self.check_refusal(reply, status, why)

        # Without Host the upgrade is not the gate's to refuse: it goes to the WebSocket layer,
        # which asks for a Host as every WebSocket client sends one.
        reply = exchange(port, upgrade_head())
        self.assertNotIn(status_of(reply), (101, 403, 421), reply[:300])

    def test_page_only_for_names_of_this_computer(self):
        port = self.helper.port
        rows = [
            ("by address", "GET / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n", 200),
            ("by IPv6 address", "GET / HTTP/1.1\r\nHost: [::1]:{p}\r\n\r\n", 200),
            ("by its .local name", "GET / HTTP/1.1\r\nHost: " + LOCAL + ":{p}\r\n\r\n", 200),
            ("HTTP/1.0 with Host", "GET / HTTP/1.0\r\nHost: localhost:{p}\r\n\r\n", 200),
            ("for a rebound name", "GET / HTTP/1.1\r\nHost: evil.test:{p}\r\n\r\n", 421),
            ("the labels for a rebound name", "GET /vcp.json HTTP/1.1\r\nHost: evil.test:{p}\r\n\r\n", 421),
            ("HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 421),
        ]
        for why, request, status in rows:
            reply = exchange(port, request.format(p=port).encode())
            if status == 200:
                self.assertEqual(status_of(reply), 200, "%s: %r" % (why, reply[:300]))
            else:
                self.check_refusal(reply, status, why)
                self.assertTrue(reply.endswith(b"\r\n\r\nMisdirected Request\n"), reply)

    def test_own_page_reaches_hello_and_pairing_another_site_does_not(self):
        port = self.helper.port
        for host in ("127.0.0.1", "[::1]"):
            phone = self.phone(host=host, origin="http://%s:%d" % (host, port))
            answer = phone.hello()
            self.assertEqual(answer.get("type"), "hello", answer)
            self.assertEqual(answer["macId"].encode(), self.about_computer[0])
        own = self.phone(origin="http://127.0.0.1:%d" % port, device_name="Own Page")
        self.pair(own)

        for origin in ("http://evil.test", "null"):
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                self.phone(origin=origin)
            self.assertEqual(refused.exception.status_code, 403, origin)


class HttpAnswerTest(HelperCase):
    def test_a_second_request_sent_early_does_not_cut_the_first_answer(self):
        port = self.helper.port
        page = exchange(port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").decode()
        script = re.search(r'src="(/assets/app\.[0-9a-f]+\.js)"', page).group(1)
        first = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % script).encode()
        second = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            # A small window, as a phone on a slow link has: much of the answer still waits in the
            # helper while the second request comes in.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            s.sendall(first)
            reply = s.recv(1024)
            self.assertTrue(reply, "no answer to the first request")
            # Sent while the first answer is on its way: a helper that closes with it unread resets
            # the connection and throws away what it had not yet delivered of that answer.
            s.sendall(second)
            while True:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    self.fail("connection reset after %d bytes" % len(reply))
                if not chunk:
                    break
                reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        self.assertGreater(length, 10000, "not the large answer this case needs")
        # The whole first answer, and nothing for the second request: one answer per connection.
        self.assertEqual(len(body), length)


if __name__ == "__main__":
    unittest.main()
