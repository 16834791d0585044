"""A real headless sway for tests, with clients that report what they received.

    with Sway(outputs=[Output(1920, 1080), Output(3840, 2160, scale=1.5, x=1920)]) as sway:
        sway.run([paneweld, "screens"])
        text = sway.foot_capture("typed")      # a foot window writing what it gets to a file
        sway.run([paneweld, "type", "--text", "hi"])
        assert text.wait_for("hi") == "hi"

sway 1.7 refuses to run as root, so as root it runs as the unprivileged uid 65534 with a
runtime directory of its own; root clients can still connect to its socket. As any other
user it runs as that user. Everything started here is torn down by process group on exit,
also when the test fails, and by a watcher process when the test itself is killed (see
cleanup.py).

Logs that explain a failure (sway's, and Chromium's in chromium.py) go to
BUILD_DIR/test-logs/<test script>/, which each run of the script empties first, and stay
there after the run.
"""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import subprocess
import tempfile
import sys
import time
from pathlib import Path

import cleanup

NOBODY = 65534
KEEPER_ENV = "WLHARNESS_KEEPER"


@dataclasses.dataclass
class Output:
    width: int
    height: int
    scale: float = 1
    x: int = 0
    y: int = 0


def _wait(predicate, timeout, what, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


def _build_dir() -> Path:
    return Path(os.environ.get("BUILD_DIR") or Path(__file__).resolve().parents[2] / "build")


def keeper_path() -> str:
    """The keeper client: $WLHARNESS_KEEPER, else build/tests/harness/keeper."""
    if os.environ.get(KEEPER_ENV):
        return os.environ[KEEPER_ENV]
    return str(_build_dir() / "tests" / "harness" / "keeper")


def _sockets_shim_path() -> Path:
    """sway_sockets.c as built: what sway preloads to take its sockets from elsewhere."""
    return _build_dir() / "tests" / "harness" / "libsway_sockets.so"


_logs: Path | None = None
_log_counts: dict[str, int] = {}


def log_path(name: str) -> Path:
    """A new log file NAME-N.log among this run's logs, kept after the run."""
    global _logs
    if _logs is None:
        # A script that ctest runs as several tests at once names each one's logs apart.
        _logs = _build_dir() / "test-logs" / (os.environ.get("WLHARNESS_LOGS")
                                              or Path(sys.argv[0]).stem)
        shutil.rmtree(_logs, ignore_errors=True)
        _logs.mkdir(parents=True)
    if name not in _log_counts:
        # Said once for each kind of log the run actually writes.
        print(f"wlharness: {name} logs go to {_logs}", file=sys.stderr)
    _log_counts[name] = _log_counts.get(name, 0) + 1
    return _logs / f"{name}-{_log_counts[name]}.log"


class Capture:
    """A file that a client writes what it received into."""

    def __init__(self, path: Path, process: subprocess.Popen):
        self.path = path
        self.process = process

    def read_bytes(self, start: int = 0) -> bytes:
        """The content from byte `start` on: a client that logged much need not be read
        again from its beginning."""
        try:
            with open(self.path, "rb") as f:
                f.seek(start)
                return f.read()
        except FileNotFoundError:
            return b""

    def size(self) -> int:
        try:
            return self.path.stat().st_size
        except FileNotFoundError:
            return 0

    def read(self, start: int = 0) -> str:
        return self.read_bytes(start).decode("utf-8", errors="replace")

    def wait_for(self, expected: str | bytes, timeout: float = 10) -> bytes | str:
        """Waits until the file holds at least `expected`'s length, then returns its content."""
        want = expected.encode() if isinstance(expected, str) else expected
        try:
            _wait(lambda: len(self.read_bytes()) >= len(want), timeout, f"{self.path} to fill")
        except TimeoutError:
            pass
        got = self.read_bytes()
        return got.decode("utf-8", errors="replace") if isinstance(expected, str) else got

    def wait_until(self, predicate, timeout: float = 10) -> str:
        """Waits until predicate(text) holds; returns the text either way."""
        try:
            _wait(lambda: predicate(self.read()), timeout, f"{self.path} content")
        except TimeoutError:
            pass
        return self.read()


class Sway:
    def __init__(self, outputs: list[Output] | None = None, keeper: bool = True,
                 extra_config: str = "", listen_elsewhere: bool = False,
                 second_display: str | None = None):
        """listen_elsewhere: a process of its own makes sway's listening socket, hands it to
        sway and stays, so the kernel names that process as the one listening there.
        second_display: sway listens on a second socket of that name as well, in its runtime
        directory; clients reach it with that name as WAYLAND_DISPLAY."""
        self.outputs = outputs or [Output(1920, 1080)]
        self.keeper = keeper
        self.extra_config = extra_config
        self.listen_elsewhere = listen_elsewhere
        self.second_display = second_display
        self.processes: list[subprocess.Popen] = []
        # Things with a close() that need the compositor until they end (a browser).
        self.clients: list = []
        self.sway: subprocess.Popen | None = None
        self.root: Path | None = None
        self.log_file: Path | None = None
        self.env: dict[str, str] = {}

    # -- lifecycle ---------------------------------------------------------------------

    def __enter__(self) -> "Sway":
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        self.root = Path(tempfile.mkdtemp(prefix="wlharness-"))
        cleanup.track_path(self.root)
        os.chmod(self.root, 0o755)
        as_root = os.geteuid() == 0
        runtime = self.root / "run"
        home = self.root / "home"
        runtime.mkdir(mode=0o700)
        home.mkdir(mode=0o755)
        if as_root:
            os.chown(runtime, NOBODY, NOBODY)
            os.chown(home, NOBODY, NOBODY)
        config = self.root / "config"
        lines = ["xwayland disable", "default_border none", "focus_on_window_activation focus"]
        for i, o in enumerate(self.outputs, start=1):
            lines.append(f"output HEADLESS-{i} mode {o.width}x{o.height} position {o.x} {o.y} "
                         f"scale {o.scale}")
        lines.append(self.extra_config)
        config.write_text("\n".join(lines) + "\n")
        os.chmod(config, 0o644)

        sway_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(home),
            "XDG_RUNTIME_DIR": str(runtime),
            "WLR_BACKENDS": "headless",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
            "WLR_HEADLESS_OUTPUTS": str(len(self.outputs)),
        }
        cmd = ["sway", "-c", str(config)]
        if self.listen_elsewhere or self.second_display:
            # Copied where sway's user can read them, whoever owns the build tree.
            shim = self.shared_copy(_sockets_shim_path())
            sway_env["LD_PRELOAD"] = str(shim)
            if self.second_display:
                sway_env["WLSHIM_SECOND_DISPLAY"] = self.second_display
            if self.listen_elsewhere:
                maker = self.shared_copy(Path(__file__).with_name("listen_for.py"))
                cmd = ["/usr/bin/python3", str(maker), str(runtime / "wayland-1"), *cmd]
        if as_root:
            cmd = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + cmd
        self.log_file = log_path("sway")
        with open(self.log_file, "wb") as log:
            self.sway = subprocess.Popen(cmd, env=sway_env, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
        cleanup.track_group(self.sway.pid)

        def sockets():
            if self.sway.poll() is not None:
                raise RuntimeError("sway exited at start:\n" + self.log())
            names = os.listdir(runtime)
            wl = [n for n in names if n.startswith("wayland-") and not n.endswith(".lock")]
            ipc = [n for n in names if n.startswith("sway-ipc.")]
            return (wl[0], ipc[0]) if wl and ipc else None

        display, ipc = _wait(sockets, 20, "sway's sockets")
        client_home = self.root / "client-home"
        client_home.mkdir()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "WAYLAND_SOCKET", "SWAYSOCK", "DISPLAY",
                                 "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET")}
        self.env.update({
            "WAYLAND_DISPLAY": display,
            "XDG_RUNTIME_DIR": str(runtime),
            "SWAYSOCK": str(runtime / ipc),
            "HOME": str(client_home),
        })
        _wait(self._outputs_ready, 20, "sway's outputs")
        if self.keeper:
            self._start_keeper()

    def shared_copy(self, source: str | Path) -> Path:
        """A copy of `source` that every user can read and run, sway's among them."""
        source = Path(source)
        copy = self.root / source.name
        if not copy.exists():
            shutil.copyfile(source, copy)
            os.chmod(copy, 0o755)
        return copy

    def _outputs_ready(self):
        try:
            outputs = self.swaymsg("-t", "get_outputs")
        except subprocess.CalledProcessError:
            return False
        active = [o for o in outputs if o.get("active")]
        return len(active) >= len(self.outputs)

    def _start_keeper(self):
        p = self.spawn([keeper_path()], stdout=subprocess.PIPE)
        line = p.stdout.readline()
        p.stdout.close()  # it prints nothing more
        if line.strip() != b"ready":
            raise RuntimeError(f"keeper failed to start: {line!r}\n" + self.log())

    def close(self):
        for client in reversed(self.clients):
            client.close()
        self.clients.clear()
        for p in reversed(self.processes):
            _stop(p)
        self.processes.clear()
        if self.sway is not None:
            # Clients started by sway itself (swaybg) live in its group.
            _stop(self.sway, mentioning=str(self.root))
            self.sway = None
        if self.root is not None:
            if os.environ.get("WLHARNESS_KEEP"):
                print(f"wlharness: kept {self.root}", file=sys.stderr)
            else:
                shutil.rmtree(self.root, ignore_errors=True)
            cleanup.forget_path(self.root)
            self.root = None

    def log(self) -> str:
        try:
            return self.log_file.read_text(errors="replace")[-4000:]
        except (OSError, AttributeError):
            return ""

    # -- running things ----------------------------------------------------------------

    def run(self, argv, env: dict | None = None, timeout: float = 60, **kw):
        """Runs a client to completion; returns the CompletedProcess (bytes unless text=True)."""
        full_env = dict(self.env, **(env or {}))
        kw.setdefault("capture_output", True)
        return subprocess.run(argv, env=full_env, timeout=timeout, stdin=subprocess.DEVNULL,
                              **kw)

    def spawn(self, argv, env: dict | None = None, **kw) -> subprocess.Popen:
        """Starts a client that lives until the harness closes (or the test stops it)."""
        full_env = dict(self.env, **(env or {}))
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(argv, env=full_env, start_new_session=True, **kw)
        cleanup.track_group(p.pid)
        self.processes.append(p)
        return p

    def swaymsg(self, *args):
        out = subprocess.run(["swaymsg", "-s", self.env["SWAYSOCK"], "-r", *args], check=True,
                             capture_output=True, text=True, timeout=10).stdout
        return json.loads(out) if out.strip() else None

    def command(self, text: str):
        """Runs a sway command and fails loudly when sway rejects it."""
        result = self.swaymsg(text)
        for r in result or []:
            if not r.get("success"):
                raise RuntimeError(f"sway rejected {text!r}: {r}")
        return result

    def proxy(self) -> str:
        """Starts a proxy that passes bytes and descriptors between its clients and this
        compositor (wl_proxy.py); returns the display, an absolute path, that reaches the
        compositor through it."""
        path = self.root / f"proxy-{len(self.processes)}"
        p = self.spawn([sys.executable, str(Path(__file__).with_name("wl_proxy.py")), str(path)],
                       stdout=subprocess.PIPE)
        line = p.stdout.readline()
        p.stdout.close()
        if line.strip() != b"ready":
            raise RuntimeError(f"the proxy failed to start: {line!r}")
        return str(path)

    # -- windows -----------------------------------------------------------------------

    def windows(self) -> list[dict]:
        """Every application window in sway's tree."""
        found = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.swaymsg("-t", "get_tree"))
        return found

    def window(self, app_id: str) -> dict | None:
        return next((w for w in self.windows() if w.get("app_id") == app_id), None)

    def wait_for_window(self, app_id: str, timeout: float = 15) -> dict:
        return _wait(lambda: self.window(app_id), timeout, f"window {app_id}")

    def wait_window_gone(self, app_id: str, timeout: float = 15):
        _wait(lambda: self.window(app_id) is None, timeout, f"window {app_id} to close")

    def focus(self, app_id: str):
        self.command(f'[app_id="^{app_id}$"] focus')
        _wait(lambda: (self.window(app_id) or {}).get("focused"), 10, f"focus on {app_id}")

    def focused_app_id(self) -> str | None:
        return next((w.get("app_id") for w in self.windows() if w.get("focused")), None)

    # -- reporting clients -------------------------------------------------------------

    def _capture_path(self, stem: str) -> Path:
        return self.root / f"{stem}-{len(self.processes)}.out"

    def foot_capture(self, app_id: str, raw: bool = False, title: str | None = None,
                     focus: bool = True, echo: bool = False, wrap: list[str] = ()) -> Capture:
        """A foot window that writes every byte it receives to a file.

        raw=True puts the terminal in raw mode, so control keys arrive as their bytes
        (ctrl+c as 0x03) instead of being acted on by the line discipline. echo=True shows
        what arrives in the window too. `wrap` goes before foot's command line, such as
        ["unshare", "-n"] for a network namespace of its own."""
        path = self._capture_path(app_id)
        # Non-canonical: bytes reach cat at once, not only after a line end.
        mode = ("raw" if raw else "-icanon") + ("" if echo else " -echo")
        ready = self.root / f"{app_id}.ready"
        script = f"stty {mode}; touch '{ready}'; exec cat > '{path}'"
        argv = ["foot", f"--app-id={app_id}"]
        if title:
            argv.append(f"--title={title}")
        argv += ["sh", "-c", script]
        p = self.spawn([*wrap, *argv])
        self.wait_for_window(app_id)
        _wait(ready.exists, 15, f"{app_id}'s shell")
        if focus:
            self.focus(app_id)
        return Capture(path, p)

    def wev(self, app_id: str = "wev", focus: bool = True, filters: list[str] = (),
            wrap: list[str] = ()) -> Capture:
        """A wev window; its event log is written line by line to a file. `wrap` goes
        before its command line, as for foot_capture."""
        path = self._capture_path(app_id)
        argv = [*wrap, "stdbuf", "-oL", "wev", "-g"]
        for f in filters:
            argv += ["-f", f]
        out = open(path, "wb")
        p = self.spawn(argv, stdout=out)
        out.close()
        # wev has no app-id option: it sets "wev" itself.
        self.wait_for_window("wev")
        if focus:
            self.focus("wev")
        return Capture(path, p)


def _stop(p: subprocess.Popen, mentioning: str | None = None):
    cleanup.stop(p, grace=3, mentioning=mentioning)
    cleanup.forget_group(p.pid)
