"""A Wayland proxy for tests: it passes bytes and descriptors between each of its clients and
the compositor that WAYLAND_DISPLAY names, over a connection of its own per client, as
waypipe and the proxies of sandboxes do. Prints "ready" once it listens.

Usage: wl_proxy.py SOCKET_PATH
"""
import os
import socket
import sys
import threading

# The most descriptors one message of the Wayland library carries.
MAX_FDS = 28


def upstream_path():
    display = os.environ["WAYLAND_DISPLAY"]
    return display if display.startswith("/") else os.path.join(os.environ["XDG_RUNTIME_DIR"],
                                                                display)


def relay(source, sink):
    """Passes what `source` sends on to `sink`, each descriptor with the bytes it came with."""
    try:
        while True:
            data, fds, _, _ = socket.recv_fds(source, 65536, MAX_FDS)
            if not data and not fds:
                break
            try:
                sent = socket.send_fds(sink, [data], fds) if fds else 0
                sink.sendall(data[sent:])
            finally:
                for fd in fds:
                    os.close(fd)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    compositor = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    compositor.connect(upstream_path())
    for source, sink in ((client, compositor), (compositor, client)):
        threading.Thread(target=relay, args=(source, sink), daemon=True).start()


def main():
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(sys.argv[1])
    listener.listen(16)
    print("ready", flush=True)
    while True:
        client, _ = listener.accept()
        serve(client)


if __name__ == "__main__":
    main()
