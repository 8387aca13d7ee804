"""An HTTP proxy on loopback that tunnels CONNECT requests and remembers every request it was asked."""

import socket
import threading


class TunnelProxy:
    """Tunnels `CONNECT host:port` to the address `routes` names for "host:port", or to that host itself when
    no routes are given; refuses (403) any other request and a CONNECT to a host without a route. Every
    request is remembered: its target in `targets`, and "METHOD target" in `tunnelled` or `refused`."""

    HEAD_LIMIT = 65536

    def __init__(self, routes=None):
        self.routes = None if routes is None else dict(routes)  # "host:port" -> (address, port)
        self.targets = []
        self.tunnelled = []
        self.refused = []
        self._lock = threading.Lock()
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        self.address = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        """Stops taking connections; tunnels already open run on until either side ends them."""
        try:
            self._server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._server.close()

    def _serve(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(client,), daemon=True).start()

    def _destination(self, method, target):
        if method != "CONNECT":
            return None
        if self.routes is not None:
            return self.routes.get(target)
        host, _, port = target.rpartition(":")
        return (host, int(port)) if host and port.isdigit() else None

    def _handle(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < self.HEAD_LIMIT:
                piece = client.recv(4096)
                if not piece:
                    return
                head += piece
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split(" ")
            method, target = (parts[0], parts[1]) if len(parts) == 3 else (parts[0], line)
            destination = self._destination(method, target)
            with self._lock:
                self.targets.append(target)
                (self.tunnelled if destination else self.refused).append(f"{method} {target}")
            if not destination:
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            with socket.create_connection(destination) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                rest = head.split(b"\r\n\r\n", 1)[1]
                if rest:
                    upstream.sendall(rest)
                back = threading.Thread(target=_pump, args=(upstream, client), daemon=True)
                back.start()
                _pump(client, upstream)
                back.join()


def _pump(source, sink):
    """Copies until `source` ends, then ends the writing half of `sink`, as the source's peer did."""
    try:
        while data := source.recv(65536):
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        # One side was cut: cut the other, so that the opposite direction ends as well.
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
