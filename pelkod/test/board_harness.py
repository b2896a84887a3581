"""Shared pieces of pelkod's board tests: a private network namespace with
loopback up, the simulated board's control socket, and pelkod started as a
child with its settings, log and listening state."""

import ctypes
import fcntl
import os
import socket
import struct
import subprocess
import time

import pelko_client as pc

BUILD = os.environ.get("UBB_BUILD_DIR", "build")
PELKOD = os.path.join(BUILD, "pelkod", "pelkod")
LOG = "/tmp/pelko.log"
SETTINGS = "/etc/pelkod/settings"
KEY_HEX = "00112233445566778899aabbccddeeff"
DEFAULT_SETTINGS = f"listen=::1 127.0.0.1\ndevice_key={KEY_HEX}\n"
CONTROL = "/run/ubbsim/control.sock"
PORT = 6123
SOURCE = os.environ.get("UBB_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
RUN_UNIT = os.path.join(SOURCE, "sim", "env", "run-unit")
UNIT = "/lib/systemd/system/pelkod.service"
WORK = os.environ.get("UBB_ENV_WORK", "/tmp")


def installed_program():
    """What the installed unit's ExecStart= starts."""
    with open(UNIT) as f:
        for line in f:
            if line.startswith("ExecStart="):
                return line.split("=", 1)[1].split()[0]
    raise AssertionError(f"{UNIT} has no ExecStart=")


def private_network():
    """Everything this process and its children bind or reach stays in a
    namespace of its own: loopback only, no route to the host's network."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, ifr))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo",
                                                 flags | iff_up))
    # ::1 appears once loopback is up.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
                s.bind(("::1", 0))
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("::1 did not come up")


class Control:
    """One connection to the simulated board's control socket."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(CONTROL)
        self.sock.settimeout(30)
        self.buffer = b""

    def line(self, timeout=30.0):
        self.sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            piece = self.sock.recv(4096)
            if not piece:
                raise ConnectionError("control socket closed")
            self.buffer += piece
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def ask(self, request):
        self.sock.sendall(request.encode() + b"\n")
        reply = self.line()
        if reply.startswith("error"):
            raise RuntimeError(f"{request}: {reply}")
        return reply[3:] if reply.startswith("ok ") else ""

    def pending_events(self, wait=0.0):
        """Event lines that arrived (a watch), after waiting wait seconds."""
        time.sleep(wait)
        self.sock.setblocking(False)
        try:
            while True:
                piece = self.sock.recv(4096)
                if not piece:
                    break
                self.buffer += piece
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)
        lines = self.buffer.split(b"\n")
        self.buffer = lines.pop()
        return [ln.decode() for ln in lines]

    def close(self):
        self.sock.close()


_control = None


def ctl(request):
    global _control
    if _control is None:
        _control = Control()
    return _control.ask(request)


def listening_sockets():
    """(address, port) of every listening TCP socket of this namespace."""
    found = []
    for path, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        with open(path) as f:
            next(f)
            for row in f:
                fields = row.split()
                local, state = fields[1], fields[3]
                if state != "0A":
                    continue
                address, port = local.split(":")
                raw = bytes.fromhex(address)
                # /proc prints each 32-bit word in host (little-endian) order.
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                family = socket.AF_INET if width == 8 else socket.AF_INET6
                found.append((socket.inet_ntop(family, raw), int(port, 16)))
    return found


def write_settings(text):
    os.makedirs(os.path.dirname(SETTINGS), mode=0o700, exist_ok=True)
    if text is None:
        if os.path.exists(SETTINGS):
            os.unlink(SETTINGS)
        return
    fd = os.open(SETTINGS, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def read_log():
    try:
        with open(LOG) as f:
            return f.read()
    except FileNotFoundError:
        return None


class Pelkod:
    """pelkod started for one test; stopped when the test ends."""

    def __init__(self, *args, scale="0.01", settings=DEFAULT_SETTINGS,
                 verbosity="5", port=PORT, preexec_fn=None, wait=True,
                 unit=False):
        """unit: started as the installed unit runs it (its program, its
        limits and restart rule, sim/env/run-unit); pid is then the current
        daemon's."""
        write_settings(settings)
        if os.path.exists(LOG):
            os.unlink(LOG)
        self.port = port
        self.unit = unit
        self.pid_file = os.path.join(WORK, "pelkod.pid")
        argv = [PELKOD]
        if unit:
            if os.path.exists(self.pid_file):
                os.unlink(self.pid_file)
            argv = [RUN_UNIT, UNIT, "pelkod", "-", installed_program()]
        if verbosity is not None:
            argv += ["-v", verbosity]
        if port != PORT:
            argv += ["-p", str(port)]
        argv += list(args)
        env = dict(os.environ, UBB_TIME_SCALE=scale)
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        self.output = None
        if wait:
            self.wait_listening()

    @property
    def pid(self):
        if not self.unit:
            return self.proc.pid
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with open(self.pid_file) as f:
                    return int(f.read())
            except (FileNotFoundError, ValueError):
                time.sleep(0.02)
        raise AssertionError("run-unit wrote no pid")

    def listening(self):
        return any(p == self.port for _, p in listening_sockets())

    def wait_listening(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.listening():
                return
            if self.proc.poll() is not None:
                out, err = self.proc.communicate()
                raise AssertionError(
                    f"pelkod exited {self.proc.returncode}: {out!r} {err!r}"
                    f"\nlog: {read_log()}")
            time.sleep(0.02)
        raise AssertionError("pelkod did not listen")

    def client(self, host="::1", timeout=30.0):
        return pc.Client(host, self.port, timeout=timeout)

    def log(self):
        return read_log() or ""

    def wait_log(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.02)
        return False

    def wait_exit(self, timeout=60.0):
        out, err = self.proc.communicate(timeout=timeout)
        self.output = (out.decode(errors="replace"),
                       err.decode(errors="replace"))
        return self.proc.returncode

    def alive(self):
        if self.unit:
            try:
                os.kill(self.pid, 0)
            except ProcessLookupError:
                return False
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.wait_exit(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.wait_exit(30)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def encode_errors(entries):
    if not entries:
        return u32(0)
    body = u32(len(entries))
    for code, text in entries:
        text = text.encode() if isinstance(text, str) else text
        body += u32(code) + u32(len(text)) + text
    return u32(len(body)) + body


def expected_reply(errors=(), blocks=()):
    """The whole reply as the wire layout has it."""
    out = u32(0) + encode_errors(list(errors)) + u32(len(blocks))
    for result, data in blocks:
        out += u32(4 + len(data)) + u32(result) + data
    return out
