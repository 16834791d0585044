"""SIGINT at the earliest moments of a tabwick start: the handler is in place before the host
makes its socket directory, so every start that is interrupted from then on exits with status 0
and leaves neither socket nor directory behind. Many starts in a loop, on one CPU and on all;
each SIGINT is sent the moment the kernel reports the event it waits for, so no run depends on
how fast the host or the machine is.

Usage: sigint_test.py TABWICK
"""
import ctypes
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostproc  # noqa: E402
from hostproc import Host  # noqa: E402

STARTS = 30  # per moment and CPU set

IN_MODIFY = 0x2
IN_CREATE = 0x100
IN_CLOEXEC = 0o2000000
EVENT = struct.Struct("iIII")

_libc = ctypes.CDLL(None, use_errno=True)


class Watch:
    """inotify on one directory: the names created in it and the files written in it."""

    def __init__(self, directory, mask=IN_CREATE | IN_MODIFY):
        self.fd = _libc.inotify_init1(IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, directory.encode(), mask) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {directory}")

    def events(self):
        """Blocks for the next batch; yields (mask, name) pairs."""
        data = os.read(self.fd, 65536)
        offset = 0
        while offset < len(data):
            _, mask, _, length = EVENT.unpack_from(data, offset)
            offset += EVENT.size
            name = data[offset:offset + length].rstrip(b"\0").decode(errors="replace")
            offset += length
            yield mask, name

    def close(self):
        os.close(self.fd)


def one_cpu():
    cpu = min(os.sched_getaffinity(0))
    return lambda: os.sched_setaffinity(0, {cpu})


class EarlySigint(unittest.TestCase):
    """Each moment is the first the test can see after the handler must be in place."""

    def interrupt_when(self, moment, preexec_fn):
        """Starts a host, sends SIGINT at the moment; returns the exit status, stderr, what is
        left of the socket directory (None when it is gone) and whether the signal was logged."""
        user = hostproc.unique_user()
        socket_dir = hostproc.SOCKET_PREFIX + user
        # The log directory exists before the start so that its writes can be watched.
        config_tmp = Host.new_tmp()
        logs = os.path.join(config_tmp, "config", "Quarne", "logs")
        os.makedirs(logs)
        if moment == "socket":
            os.mkdir(socket_dir, 0o700)
        watched = {"directory": "/tmp", "socket": socket_dir}.get(moment, logs)
        watch = Watch(watched)
        try:
            with Host(user=user, preexec_fn=preexec_fn, tmp=config_tmp) as h:
                self.wait(h, watch, moment, os.path.basename(socket_dir))
                h.interrupt()
                h.proc.wait(hostproc.WAIT)  # with its input open: the signal alone ends it
                status, stderr = h.finish()
                left = os.listdir(socket_dir) if os.path.exists(socket_dir) else None
                return (status, stderr, left, "INFO Received shutdown signal" in h.log())
        finally:
            watch.close()

    @staticmethod
    def wait(h, watch, moment, dir_name):
        line = {"listener": "INFO Creating socket listener: ",
                "main loop": "INFO Entering main message loop"}.get(moment)
        sock = f"{h.proc.pid}.sock"
        while True:
            if h.proc.poll() is not None:
                raise AssertionError(f"the host ended before the {moment}: {h.finish()}")
            for mask, name in watch.events():
                if moment == "directory" and mask & IN_CREATE and name == dir_name:
                    return
                if moment == "socket" and mask & IN_CREATE and name == sock:
                    return
                if line and name == "tabwick.log" and any(entry.startswith(line) for entry in h.log()):
                    return

    def test_sigint_at_the_first_moments(self):
        for cpus, preexec_fn in (("all CPUs", None), ("one CPU", one_cpu())):
            for moment in ("directory", "listener", "socket", "main loop"):
                with self.subTest(cpus=cpus, moment=moment):
                    outcomes = [self.interrupt_when(moment, preexec_fn) for _ in range(STARTS)]
                    failed = [o for o in outcomes if o != (0, "", None, True)]
                    print(f"SIGINT at the {moment}, {cpus}: {STARTS} starts, {len(failed)} failed",
                          file=sys.stderr)
                    self.assertEqual(failed, [], f"{len(failed)} of {STARTS} starts")


if __name__ == "__main__":
    hostproc.TABWICK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
