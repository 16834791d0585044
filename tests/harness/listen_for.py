"""Makes a compositor's listening socket in a process of its own, then starts the compositor
with it and stays until the compositor ends, as a supervisor that hands sockets out does.
The kernel then names this process, not the compositor, as the one that listens there.

Usage: listen_for.py SOCKET_PATH COMMAND... (the command gets the socket's descriptor in
WLSHIM_LISTEN_FD; see sway_sockets.c)
"""
import os
import signal
import socket
import subprocess
import sys


def main():
    path, command = sys.argv[1], sys.argv[2:]
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(128)
    env = dict(os.environ, WLSHIM_LISTEN_FD=str(listener.fileno()))
    child = subprocess.Popen(command, env=env, pass_fds=[listener.fileno()])
    # Passed on, so that ending this process ends the compositor too.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda number, _: child.send_signal(number))
    status = child.wait()
    os.unlink(path)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
