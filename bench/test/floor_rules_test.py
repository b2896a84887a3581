#!/usr/bin/env python3
"""The benchmarks' floors from small traces: what counts, on which thread,
and that nothing overlapping is added up (a floor the figure could go
below bounds nothing)."""

import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bootwright"))
sys.path.insert(0, os.path.join(HERE, "..", "idle"))

import flow_floor  # noqa: E402
import idle_report  # noqa: E402

CALL = r'"l\1\0\1\0\0\0\0\2\0\0\0m\0\0\0\6\1s\0DEST\0"'
SIGNAL = r'"l\4\1\1\0\0\0\0\2\0\0\0m\0\0\0"'
REPLY = r'"l\2\1\1\0\0\0\0\2\0\0\0"'
NO_REPLY_CALL = r'"l\1\1\1\0\0\0\0\2\0\0\0"'


def sendmsg(payload):
    return (f"sendmsg(5<UNIX-STREAM:[1->2]>, {{msg_iov=[{{iov_base={payload}, "
            f"iov_len=16}}], msg_iovlen=1}}, MSG_NOSIGNAL) = 16")


def sleep(ms):
    return f"nanosleep({{tv_sec=0, tv_nsec={ms * 1000000}}}, NULL) = 0"


I2C = "ioctl(7</dev/i2c-5>, I2C_RDWR, 0x7ffd) = 2"
EROT = sendmsg(CALL.replace("DEST", "xyz.openbmc_project.MCTP.SMBus15"))
RM = sendmsg(CALL.replace("DEST", "xyz.openbmc_project.rm"))

# The flow's window is [10, 20]; 100 is the flow's thread, 101 the service
# thread (there before the flow), 102 and 103 the verification tasks, begun
# at 12 while the flow's thread waits until 15, 104 a thread the flow starts
# at its end (it runs beside the flow's thread, so is no task).
FLOW_TRACE = [
    ("100", 5.0, sleep(500)),       # before the flow
    ("101", 6.0, RM),
    ("100", 10.5, sleep(100)),
    ("100", 11.0, EROT),
    ("100", 11.5, I2C),
    ("100", 11.9, "nanosleep({tv_sec=0, tv_nsec=50000000}, <unfinished ...>"),
    ("102", 12.0, EROT),
    ("100", 11.95, "<... nanosleep resumed>NULL) = 0"),
    ("102", 12.1, EROT),
    ("102", 12.2, sleep(20)),
    ("103", 12.0, EROT),
    ("103", 12.3, I2C),
    ("103", 12.4, "read(9</var/lib/images/A/ifwi.bin>, \"\"..., 4096) = 4096"),
    ("103", 12.5, "read(9</var/lib/images/A/ifwi.bin>, \"\", 4096) = 0"),
    # 103 reads a flash back with dd: dd's reads are on 103's chain, each
    # by the size read.
    ("103", 12.6, "clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD}, "
                  "88) = 105"),
    ("105", 12.7, 'read(0</dev/mtd5>, ""..., 512) = 512'),
    ("105", 12.7, 'read(0</dev/mtd5>, ""..., 512) = 512'),
    ("105", 12.8, 'read(0</dev/mtd5>, "", 1) = 1'),
    ("105", 12.8, 'read(0</dev/mtd5>, "", 1) = 0'),
    ("101", 13.0, sendmsg(SIGNAL)),
    ("100", 15.0, sendmsg(SIGNAL)),
    ("104", 16.0, sleep(3000)),
    ("100", 19.0, sleep(10)),
    ("100", 25.0, sleep(900)),      # after the flow
]


class FlowFloor(unittest.TestCase):
    def count(self, lines):
        with tempfile.TemporaryDirectory() as d:
            trace = os.path.join(d, "trace")
            output = os.path.join(d, "out")
            with open(trace, "w") as f:
                for tid, ts, text in lines:
                    f.write(f"{tid} {ts:.6f} {text}\n")
            with open(output, "w") as f:
                f.write("flow_window 10.0 20.0\n")
            return flow_floor.count(trace, output)

    def test_threads_and_operations(self):
        counts = self.count(FLOW_TRACE)
        flow = counts["flow"]
        cases = [
            ("flow waits, in the window only", flow["sleep_s"], 0.16),
            ("flow eROT exchanges", flow["erot"], 1),
            ("flow I2C on bus 5", flow["i2c"], {"5": 1}),
            ("flow signals", flow["dbus-signal"], 1),
            ("tasks (the late thread is none)", len(counts["tasks"]), 2),
        ]
        for name, got, want in cases:
            with self.subTest(name):
                if isinstance(want, float):
                    self.assertAlmostEqual(got, want)
                else:
                    self.assertEqual(got, want)
        tasks = sorted(counts["tasks"], key=lambda c: c["erot"])
        self.assertEqual((tasks[0]["erot"], tasks[0]["sha384-byte"]), (1, 4096))
        self.assertEqual(tasks[0]["mtd"], {"mtd5:512": 2, "mtd5:1": 1})
        self.assertEqual(counts["mtd_chunks"], {"mtd5:512": 2, "mtd5:1": 1})
        self.assertEqual(tasks[1]["erot"], 2)
        self.assertAlmostEqual(tasks[1]["sleep_s"], 0.02)

    def test_floor_is_the_serial_chain_plus_the_longest_phase_bound(self):
        counts = self.count(FLOW_TRACE)
        units = {"erot": 0.010, "i2c-5": 0.001, "dbus-signal": 0.0,
                 "sha384-byte": 1e-6}
        flow = 0.16 + 0.010 + 0.001
        cases = [
            # The longest task: two exchanges and its 20 ms wait.
            ("task chain", units, flow + 0.02 + 0.020),
            # Exchanges dear: the three of the phase, back to back.
            ("eROT back to back", dict(units, erot=0.1),
             0.16 + 0.1 + 0.001 + 0.3),
        ]
        for name, u, want in cases:
            with self.subTest(name):
                self.assertAlmostEqual(flow_floor.floor_seconds(counts, u),
                                       want)


IDLE_TRACE = [
    ("200", 'sendto(4<UNIX-STREAM:[3->4]>, "line get FOO_L\\n", 14, '
            "MSG_NOSIGNAL, NULL, 0) = 14"),
    ("200", 'sendto(4<UNIX-STREAM:[3->4]>, "line request FOO_L app\\n", 22, '
            "MSG_NOSIGNAL, NULL, 0) = 22"),
    # Opening the bus: the failed open is no request to its driver.
    ("200", 'openat(AT_FDCWD</>, "/dev/i2c-4", O_RDWR) = 3</dev/i2c-4>'),
    ("200", 'openat(AT_FDCWD</>, "/dev/i2c-9", O_RDWR) = -1 ENOENT (No such '
            'file or directory)'),
    ("200", "ioctl(3</dev/i2c-4>, I2C_SLAVE, 0x25) = 0"),
    ("200", "ioctl(3</dev/i2c-4>, I2C_PEC, 0x1) = 0"),
    ("200", "ioctl(3</dev/i2c-4>, I2C_SMBUS, 0x7ffd) = 0"),
    ("200", "ioctl(3</dev/i2c-4>, _IOC(_IOC_NONE, 0x7, 0x8, 0), 0) = 0"),
    ("201", "ioctl(6</dev/i2c-12>, I2C_RDWR, 0x7ffd) = 2"),
    ("201", 'connect(8<UNIX-STREAM:[5]>, {sa_family=AF_UNIX, '
            'sun_path="/run/ubbsim/sideband.sock"}, 110) = 0'),
    ("201", 'sendto(8<UNIX-STREAM:[5->6]>, "power 3 @t\\n", 11, '
            "MSG_NOSIGNAL, NULL, 0) = 11"),
    ("200", sendmsg(CALL)),
    ("200", "ppoll([{fd=5, events=POLLIN}], 1, NULL, NULL, 8) = 1"),
    ("200", sendmsg(REPLY)),
    ("200", sendmsg(NO_REPLY_CALL)),
    ("200", sendmsg(SIGNAL)),
    # strace -T: how long each wait slept (a sleep of 3 ms or more wakes
    # cold), on the whole line or on the resumed half of a split one.
    ("200", "epoll_wait(3<anon_inode:[eventpoll]>, [], 8, 100) = 0 "
            "<0.100213>"),
    ("200", "epoll_wait(3<anon_inode:[eventpoll]>, [], 8, 100) = 0 "
            "<0.002900>"),
    ("200", "epoll_wait(3<anon_inode:[eventpoll]>, <unfinished ...>"),
    ("201", "ioctl(6</dev/i2c-12>, I2C_SMBUS, 0x7ffd) = 0 <0.000020>"),
    ("200", "<... epoll_wait resumed>[], 8, 100) = 0 <0.012000>"),
    # The first step after a sleep of 10 ms or more is also a cold one;
    # the next is not, nor is another thread's.
    ("201", "ioctl(6</dev/i2c-12>, I2C_SMBUS, 0x7ffd) = 0 <0.000020>"),
    ("200", 'sendto(4<UNIX-STREAM:[3->4]>, "line get FOO_L\\n", 14, '
            "MSG_NOSIGNAL, NULL, 0) = 14 <0.000030>"),
    ("200", 'sendto(4<UNIX-STREAM:[3->4]>, "line get FOO_L\\n", 14, '
            "MSG_NOSIGNAL, NULL, 0) = 14 <0.000030>"),
    # A started tool: its own I2C transfer is in its start's cost.
    ("200", "clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD}, 88) "
            "= 300"),
    ("300", "ioctl(3</dev/i2c-4>, I2C_SMBUS, 0x7ffd) = 0"),
    ("300", 'execve("/usr/local/sbin/i2cget", ["i2cget", "-y", "4", '
            '"0x25"], 0x7ffd /* 9 vars */) = -1 ENOENT (No such file or '
            'directory)'),
    ("300", 'execve("/usr/sbin/i2cget", ["i2cget", "-y", "4", "0x25"], '
            "0x7ffd /* 9 vars */) = 0"),
    # A started script and what it starts: one start, the script's.
    ("200", "clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD}, "
            "<unfinished ...>"),
    ("200", "<... clone3 resumed>, 88) = 301"),
    ("301", 'execve("/usr/bin/ping", ["ping", "-c", "1", "host"], '
            "0x7ffd /* 9 vars */ <unfinished ...>"),
    ("200", "epoll_wait(3<anon_inode:[eventpoll]>, [], 8, 100) = 0"),
    ("301", "<... execve resumed>) = 0"),
    ("301", "clone(child_stack=NULL, flags=SIGCHLD) = 302"),
    ("302", 'execve("/usr/bin/ubbsim-ctl", ["ubbsim-ctl", "tool"], '
            "0x7ffd /* 9 vars */) = 0"),
    # A started program's sleep is in its start's cost.
    ("302", "nanosleep({tv_sec=1, tv_nsec=0}, NULL) = 0 <1.000100>"),
]


class IdleCounts(unittest.TestCase):
    def test_operations_by_kind(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "trace")
            with open(path, "w") as f:
                for tid, text in IDLE_TRACE:
                    f.write(f"{tid} {text}\n")
            work = idle_report.read_trace(path)
        cases = [
            # The address and the two PEC switches (one by code).
            ("i2c-set-4", 3), ("i2c-open-4", 1), ("i2c-open-9", 0),
            ("i2c-4", 1), ("i2c-12", 3), ("gpio-read", 3),
            ("cold:gpio-read", 1), ("cold:i2c-12", 0),
            ("gpio-request", 1), ("sideband", 1), ("dbus-made", 1),
            ("dbus-answered", 1), ("dbus-signal", 2), ("spawn", 2),
            # Five waits, less the one for the reply and the one that
            # brought the call answered.
            ("wake", 3),
            ("slept-100ms", 1), ("slept-30ms", 0), ("slept-10ms", 1),
            ("slept-3ms", 0),
        ]
        for kind, want in cases:
            with self.subTest(kind):
                self.assertEqual(work.counts[kind], want)
        self.assertEqual(work.i2c_address, {"4": "0x25"})
        self.assertEqual(work.sideband_request, "power 3 @t")
        self.assertEqual(work.gpio_line, "FOO_L")
        self.assertEqual(dict(work.spawned),
                         {("i2cget", "-y", "4", "0x25"): 1,
                          ("ping", "-c", "1", "host"): 1})


if __name__ == "__main__":
    unittest.main()
