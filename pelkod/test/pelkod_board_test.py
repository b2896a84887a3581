#!/usr/bin/env python3
"""pelkod on the simulated board: start-up and its exit paths, the
protocol's replies byte for byte, the device lock between two clients,
memory access, bad input and the connections, checked from outside with
the independent client in pelko_client.py.  Runs inside board-env; the test
process takes a network namespace of its own first."""

import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pelko_client as pc  # noqa: E402
from board_harness import (DEFAULT_SETTINGS, KEY_HEX, PELKOD, PORT,  # noqa: E402
                           Control, Pelkod, ctl, expected_reply,
                           listening_sockets, private_network, read_log, u32)

s = pc.string
DEVICE, SYSTEM, PRIVATE = 0, 1, 2
TULKA, METHODS_VERBOSE = 5, 4
USAGE = ("{} [ -v {{ 0 - 5 }} ] [ -p TCP_PORT_NUMBER ] [ --pre "
         "TCK_PRE_SHIFT_CYCLES ] [ --post TCK_POST_SHIFT_CYCLES ] [ --timeout "
         "PELKO_TIMEOUT_TIME ] [ --jtag_sw_mode ]  \n")
NOT_HELD = (1000, "You do not hold the lock on the device")
TIMED_OUT = (1000, "Your lock has timed out and another user locked the "
                   "device in the meantime")
NONZERO = (1006, "Method returned nonzero value")


def lock_payload(user, password):
    return s(user) + s(password)


class BoardTest(unittest.TestCase):
    """Leaves the board as it found it."""

    def setUp(self):
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        for request in ("fault 3 0x56 clear", "jtag present",
                        "line fault VESK_SOFT_FUSE_NOTIFY clear",
                        "line set JTAG_TRST_N 1", "reg set 3 0x56 0x63 0x00",
                        "reg release 3 0x56 0x61"):
            ctl(request)

    def start(self, *args, **kwargs):
        d = Pelkod(*args, **kwargs)
        self.daemons.append(d)
        return d

    def assertServes(self, d):
        """A fresh client is answered and pelkod's pid is unchanged."""
        pid = d.pid
        with d.client() as c:
            reply = c.call(0, [(DEVICE, 0, b"")])
        self.assertEqual(reply.raw,
                         expected_reply(blocks=[(0, s("device"))]))
        self.assertTrue(d.alive())
        self.assertEqual(d.pid, pid)


class StartUp(BoardTest):
    def test_standby_on_prepares_the_board_without_glitches(self):
        ctl("reg set 3 0x56 0x63 0xDE")
        ctl("reg force 3 0x56 0x61 0xFF 0xFF")
        ctl("trace 3 0x56 clear")
        watch = Control()
        self.assertEqual(watch.ask("line watch JTAG_TRST_N falling"), "1")
        d = self.start(verbosity="3")
        self.assertEqual(ctl("trace 3 0x56"),
                         "w 51 06; w 51; r 06; w 63; r de; w 61; r ff; "
                         "w 50 21; w 50; r 21")
        self.assertEqual(ctl("line get JTAG_TRST_N"), "1")
        self.assertEqual(watch.pending_events(0.2), [])
        watch.close()
        self.assertIn("Enabled TULKA Select Reg: 0x06\n", d.log())
        self.assertNotIn("Waitting", d.log())

    def test_multiplexer_enables_present_and_powered_oams(self):
        rows = [
            # presence, power good, failing transfer, byte, line
            (0xDE, 0xFF, None, 0x21,
             "Enabled JTAG Mux (Reg: 0x50). Value: 0x21"),
            (0x00, 0xFE, None, 0xFE,
             "Enabled JTAG Mux (Reg: 0x50). Value: 0xfe"),
            (0xDE, 0x0F, 3, 0x0F,
             "Error code: 3 when got OAM present register 0x63"),
            (0x00, 0xFF, 5, 0x00,
             "Error code: 3 when got OAM Module power good register 0x61"),
        ]
        for presence, power, failing, byte, line in rows:
            with self.subTest(presence=hex(presence), power=hex(power),
                              failing=failing):
                ctl(f"reg set 3 0x56 0x63 {presence:#x}")
                ctl(f"reg force 3 0x56 0x61 0xFF {power:#x}")
                ctl("reg set 3 0x56 0x50 0x5A")
                if failing is not None:
                    ctl(f"fault 3 0x56 fail-next 1 {failing}")
                d = self.start(verbosity="3")
                self.assertEqual(ctl("reg get 3 0x56 0x50"), f"{byte:#04x}")
                self.assertIn(line + "\n", d.log())
                if failing == 5:
                    self.assertIn("JTAG Mux Control Failure, Error to get "
                                  "OAM Module Status, Reture Code: 3\n",
                                  d.log())
                d.stop()

    def test_waits_for_standby_power_three_seconds_a_try(self):
        for failures in (1, 3):
            with self.subTest(failures=failures):
                ctl(f"fault 3 0x56 fail-next {failures}")
                d = self.start(verbosity="3")
                waits = [ln for ln in d.log().splitlines()
                         if ln.startswith("Waitting")]
                self.assertEqual(waits, [
                    f"Waitting for UBB standby power on... {3 * i} seconds"
                    for i in range(1, failures + 1)])
                self.assertIn("Enabled TULKA Select Reg: 0x06", d.log())
                d.stop()

    def test_standby_that_never_comes_still_serves(self):
        ctl("fault 3 0x56 write-error")
        start = time.monotonic()
        d = self.start(verbosity="3", scale="0.005")
        waits = [ln for ln in d.log().splitlines() if ln.startswith("Waitting")]
        self.assertEqual(len(waits), 20)
        self.assertEqual(waits[-1],
                         "Waitting for UBB standby power on... 60 seconds")
        self.assertNotIn("Enabled TULKA", d.log())
        self.assertIn("Error code: 3 when enabled JTAG Mux (Reg: 0x50).",
                      d.log())
        # 60 scaled seconds at 0.005 is 0.3 s of real time.
        self.assertGreater(time.monotonic() - start, 0.25)
        ctl("fault 3 0x56 clear")
        self.assertServes(d)

    def test_listens_on_loopback_unless_the_settings_say_more(self):
        d = self.start()
        ours = sorted(a for a, p in listening_sockets() if p == PORT)
        self.assertEqual(ours, ["127.0.0.1", "::1"])
        for host in ("::1", "127.0.0.1"):
            self.assertServes(d) if host == "::1" else None
            with d.client(host) as c:
                self.assertEqual(c.call(0, []).raw, bytes(12))
        d.stop()

        d = self.start(settings=f"listen=::\ndevice_key={KEY_HEX}\n")
        ours = sorted(a for a, p in listening_sockets() if p == PORT)
        self.assertEqual(ours, ["::"])
        # The wildcard answers both families (inside this namespace only).
        for host in ("::1", "127.0.0.1"):
            with d.client(host) as c:
                self.assertEqual(c.call(0, []).raw, bytes(12))


class ExitPaths(BoardTest):
    def run_to_exit(self, *args, **kwargs):
        d = self.start(*args, wait=False, **kwargs)
        return d, d.wait_exit(60)

    def test_help_prints_usage_before_touching_the_board(self):
        ctl("trace 3 0x56 clear")
        d, rc = self.run_to_exit("-h")
        self.assertEqual(rc, 0)
        self.assertEqual(d.output[0], USAGE.format(PELKOD))
        self.assertEqual(ctl("trace 3 0x56"), "")

    def test_final_exits_with_status_0(self):
        rows = [
            ("jtag missing", "Can't open JTAG device /dev/jtag0!\n",
             "Can't open JTAG device /dev/jtag0!\n"),
            ("line fault VESK_SOFT_FUSE_NOTIFY absent", "",
             "Failed to find the: VESK_SOFT_FUSE_NOTIFY line\n\n"),
        ]
        for fault, stdout, line in rows:
            with self.subTest(fault=fault):
                ctl(fault)
                d, rc = self.run_to_exit()
                self.assertEqual(rc, 0)
                self.assertEqual(d.output[0], stdout)
                self.assertIn(line, d.log())
                self.assertFalse(any(p == PORT for _, p in listening_sockets()))
                ctl("jtag present")
                ctl("line fault VESK_SOFT_FUSE_NOTIFY clear")

    def test_start_failures_end_with_status_255(self):
        rows = [
            (("-v", "6"), "Invalid debug level (6).\n"),
            (("-p", "70000"), "Invalid port number.\n"),
        ]
        for args, line in rows:
            with self.subTest(args=args):
                d, rc = self.run_to_exit(*args, verbosity=None)
                self.assertEqual(rc, 255)
                self.assertIn(line, d.log())
        # -v 6 ran the whole hardware start-up first.
        d, rc = self.run_to_exit("-v", "6", verbosity=None)
        self.assertIn("Enabled JTAG Mux", d.log())

    def test_a_port_already_taken_ends_with_status_255(self):
        taken = []
        for family, host in ((socket.AF_INET6, "::1"),
                             (socket.AF_INET, "127.0.0.1")):
            t = socket.socket(family, socket.SOCK_STREAM)
            t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                t.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            t.bind((host, PORT))
            t.listen(1)
            taken.append(t)
        d, rc = self.run_to_exit()
        for t in taken:
            t.close()
        self.assertEqual(rc, 255)
        self.assertIn("bind()", d.output[1])

    def test_verbosity_edges(self):
        # -v as the last argument keeps 1: errors only.
        ctl("jtag missing")
        d, rc = self.run_to_exit("-v", verbosity=None)
        self.assertEqual(rc, 0)
        self.assertIn("Can't open JTAG device", d.log())
        self.assertNotIn("Enabled TULKA", d.log())
        # -v -1 silences even the level-0 lines.
        d, rc = self.run_to_exit("-v", "-1", verbosity=None)
        self.assertEqual(rc, 0)
        self.assertEqual(d.output[0], "Can't open JTAG device /dev/jtag0!\n")
        self.assertIsNone(read_log())

    def test_idle_limit_from_timeout(self):
        # Scale 0.01: 16 s are 0.16 s, the default 1801 s are 18 s.
        rows = [("0", False), ("-5", False), ("0x10", True),
                ("--bogus", False)]
        for value, short in rows:
            with self.subTest(timeout=value):
                d = self.start("--timeout", value, "--unknown", "7")
                c = d.client()
                if short:
                    self.assertTrue(d.wait_log("timed out; closing"))
                    c.sock.settimeout(10)
                    self.assertEqual(c.sock.recv(1), b"")
                else:
                    time.sleep(0.5)
                    self.assertNotIn("timed out; closing", d.log())
                    self.assertEqual(c.call(0, []).raw, bytes(12))
                c.close()
                d.stop()


class Protocol(BoardTest):
    def setUp(self):
        super().setUp()
        self.d = self.start("--timeout", "100000")
        self.c = self.d.client()
        result, self.lock_id, _ = self.c.lock("tester", "secret")
        self.assertEqual(result, 0)

    def tearDown(self):
        self.c.close()
        super().tearDown()

    def test_empty_request(self):
        self.assertEqual(self.c.call(0, []).raw, bytes(12))
        self.assertIn("No methods in the packet\n", self.d.log())

    def test_base_methods_of_every_instance(self):
        for instance, type_name, count in ((DEVICE, "device", 13),
                                           (SYSTEM, "system", 11),
                                           (PRIVATE, "private", 10)):
            with self.subTest(instance=type_name):
                reply = self.c.call(0, [(instance, 0, b""), (instance, 1, b""),
                                        (instance, 2, b""), (instance, 5, b"")])
                self.assertEqual(reply.raw, expected_reply(blocks=[
                    (0, s(type_name)), (0, u32(1) + u32(0) + u32(9)),
                    (0, u32(0)), (0, b"\x00" + s("") + s(""))]))
                reply = self.c.call(0, [(instance, 3, b"")])
                names = pc.parse_members(reply.blocks[0][1])
                self.assertEqual([i for _, i in names], list(range(count)))
        reply = self.c.call(0, [(DEVICE, 3, b"")])
        self.assertEqual([n for n, _ in pc.parse_members(reply.blocks[0][1])], [
            "type", "version", "members", "methods", "methodsVerbose",
            "available", "reserve", "unreserve", "info", "rootMembers", "lock",
            "unlock", "getKey"])
        reply = self.c.call(0, [(PRIVATE, 4, b"")])
        r = pc.Reader(reply.blocks[0][1])
        verbose = [(r.text(), r.u32(), r.text()) for _ in range(r.u32())]
        self.assertEqual(verbose[0], ("type", 0, "string base.type(void)"))
        self.assertEqual(verbose[9], (
            "memoryWrite", 9, "void private.memoryWrite(uint32_t physAddr, "
            "uint32_t numDwords, char [] wrData)"))

    def test_reservations(self):
        reserve = s("alice") + s("bring-up")
        reply = self.c.call(self.lock_id, [(SYSTEM, 6, reserve),
                                           (SYSTEM, 6, s("bob") + s("x"))])
        self.assertEqual(reply.raw, expected_reply(
            errors=[NONZERO], blocks=[(0, b""), (1008, b"")]))
        reply = self.c.call(0, [(SYSTEM, 5, b"")])
        self.assertEqual(reply.blocks, [(0, b"\x01" + s("alice") +
                                         s("bring-up"))])
        reply = self.c.call(self.lock_id, [(SYSTEM, 7, b""), (SYSTEM, 7, b"")])
        self.assertEqual(reply.raw, expected_reply(
            errors=[NONZERO], blocks=[(0, b""), (1009, b"")]))

    def test_root_members_and_device_info(self):
        reply = self.c.call(0, [(DEVICE, 9, b"")])
        roots = [("device", 0), ("system", 1), ("private", 2),
                 ("cpuDebug", 3), ("csJtag1", 6), ("csJtag2", 8),
                 ("relay0", 10), ("relay1", 11), ("relay2", 12),
                 ("relay3", 13), ("lpc", 14), ("fandorQebMux", 17)]
        self.assertEqual(reply.raw, expected_reply(blocks=[(0, u32(len(
            roots)) + b"".join(s(n) + u32(i) for n, i in roots))]))
        info = (s("bmc::Hw") + u32(1) + u32(0) + u32(0) + u32(2) + s("os") +
                u32(1) + u32(8) + u32(1) + s("aspeed") + u32(26) + u32(0) +
                u32(0) + u32(1) + s("bmc::Kendril") + s("ABCD") + s("1.0") +
                s("0123456789"))
        self.assertEqual(self.c.call(0, [(DEVICE, 8, b"")]).raw,
                         expected_reply(blocks=[(0, info)]))

    def test_device_key_from_the_settings(self):
        key = bytes.fromhex(KEY_HEX)
        for _ in range(2):
            self.assertEqual(self.c.call(0, [(DEVICE, 12, b"")]).raw,
                             expected_reply(blocks=[(0, s(key))]))
        self.assertNotIn(KEY_HEX, self.d.log().lower())

    def test_firmware(self):
        rows = [
            (b"123456789", [NONZERO], 2002),
            (b"header" + b"AT45DB641E", [], 0),
            (b"AT45DB641", [NONZERO], 2002),
        ]
        for image, errors, result in rows:
            with self.subTest(image=image):
                reply = self.c.call(self.lock_id, [(SYSTEM, 9, s("os") +
                                                    s(image))])
                self.assertEqual(reply.raw, expected_reply(
                    errors=errors, blocks=[(result, b"")]))
        reply = self.c.call(self.lock_id, [(SYSTEM, 9, s("aspeed") + s(b"x")),
                                           (SYSTEM, 10, s("never"))])
        self.assertEqual(reply.raw, expected_reply(
            blocks=[(0, b""), (0, u32(0) + u32(100))]))


class DeviceKeySettings(BoardTest):
    def test_missing_or_malformed_key_answers_1006(self):
        for settings in (None, "device_key=0011\n",
                         "device_key=zz112233445566778899aabbccddeeff\n"):
            with self.subTest(settings=settings):
                d = self.start(settings=settings)
                with d.client() as c:
                    self.assertEqual(c.call(0, [(DEVICE, 12, b"")]).raw,
                                     expected_reply(errors=[NONZERO],
                                                    blocks=[(1006, s(b""))]))
                self.assertIn("No usable device key", d.log())
                d.stop()


class Stop(BoardTest):
    def test_device_reset_by_the_holder_stops_pelkod(self):
        d = self.start()
        c = d.client()
        _, lock_id, _ = c.lock("tester", "secret")
        self.assertEqual(c.call(lock_id, [(SYSTEM, 8, b"")]).raw,
                         expected_reply(blocks=[(0, b"")]))
        self.assertEqual(c.sock.recv(1), b"")
        c.close()
        self.assertEqual(d.wait_exit(30), 0)
        self.assertIn("PELKO server is going down...", d.log())


class Lock(BoardTest):
    # The lock times out 1800 s after its last use.  The idle tests wait for
    # that: 1800 s at 0.001 are 1.8 s of real time.  The others use it across
    # calls that may each take seconds on a busy machine: at 0.1 it lasts
    # 180 s, longer than a call's time-out.
    IDLE_SCALE = "0.001"
    HELD_SCALE = "0.1"

    @property
    def scale(self):
        idle = self._testMethodName.startswith("test_idle_")
        return self.IDLE_SCALE if idle else self.HELD_SCALE

    def setUp(self):
        super().setUp()
        self.d = self.start("--timeout", "100000000", scale=self.scale)
        self.a = self.d.client()
        self.b = self.d.client()

    def tearDown(self):
        self.a.close()
        self.b.close()
        super().tearDown()

    def locked_call(self, client, lock_id):
        return client.call(lock_id, [(SYSTEM, 10, s("os"))])

    def test_holder_others_and_shared_credentials(self):
        result, x, _ = self.a.lock("Alice", "pw")
        self.assertEqual(result, 0)
        self.assertNotEqual(x, 0)
        self.assertEqual(self.locked_call(self.b, 0).raw,
                         expected_reply(errors=[(1001, "Alice")]))
        reply = self.b.call(0, [(DEVICE, 10, lock_payload("bob", "pw"))])
        self.assertEqual(reply.raw, expected_reply(
            errors=[(1001, "Alice"), NONZERO], blocks=[(1010, u32(0))]))
        result, shared, _ = self.b.lock("aLICE", "pw")
        self.assertEqual((result, shared), (0, x))
        reply = self.b.call(0, [(DEVICE, 10, lock_payload("alice", "PW"))])
        self.assertEqual(reply.blocks, [(1010, u32(0))])
        self.assertEqual(self.locked_call(self.a, x).blocks,
                         [(0, u32(0) + u32(100))])

    def test_nobody_locked(self):
        self.assertEqual(self.locked_call(self.b, 0).raw,
                         expected_reply(errors=[NOT_HELD]))
        # unlock needs the lock: a foreign ID while unlocked is refused.
        reply = self.b.call(0x1234, [(DEVICE, 11, lock_payload("a", "b"))])
        self.assertEqual(reply.raw, expected_reply(errors=[NOT_HELD]))

    def wait_lock_timeout(self):
        time.sleep(1800 * float(self.scale) + 0.5)

    def test_idle_lock_is_dropped_by_another_caller(self):
        _, x, _ = self.a.lock("alice", "pw")
        self.wait_lock_timeout()
        self.assertEqual(self.locked_call(self.b, 0).raw,
                         expected_reply(errors=[TIMED_OUT]))
        self.assertIn("timed out for session ID \"alice\"", self.d.log())
        self.assertEqual(self.b.call(0, [(DEVICE, 0, b"")]).blocks,
                         [(0, s("device"))])
        result, y, _ = self.b.lock("bob", "pw2")
        self.assertEqual(result, 0)
        self.assertNotEqual(y, x)

    def test_idle_lock_restored_by_its_holder(self):
        _, x, _ = self.a.lock("alice", "pw")
        self.wait_lock_timeout()
        self.assertEqual(self.locked_call(self.a, x).blocks,
                         [(0, u32(0) + u32(100))])
        self.assertIn("Restoring timed-out lock", self.d.log())
        self.assertEqual(self.locked_call(self.b, 0).raw,
                         expected_reply(errors=[(1001, "alice")]))

    def test_unlock_then_the_last_id_locks_again(self):
        _, x, _ = self.a.lock("alice", "pw")
        self.assertEqual(
            self.a.call(x, [(DEVICE, 11, lock_payload("alice", "pw"))]).raw,
            expected_reply(blocks=[(0, b"")]))
        self.assertIn("Lock released by session ID \"alice\"", self.d.log())
        self.assertEqual(self.locked_call(self.a, x).blocks,
                         [(0, u32(0) + u32(100))])
        self.assertIn("Restoring last used lock ID", self.d.log())
        self.assertEqual(self.locked_call(self.b, 0).raw,
                         expected_reply(errors=[(1001, "alice")]))

    def test_names_and_passwords_compare_on_32_characters(self):
        name, password = "n" * 32, "p" * 32
        _, x, _ = self.a.lock(name + "A", password + "B")
        result, shared, reply = self.b.lock(name + "Z", password + "Y")
        self.assertEqual((result, shared), (0, x))
        self.assertEqual(self.locked_call(self.b, 0xBAD).raw,
                         expected_reply(errors=[(1001, name)]))

    def test_lock_ids_differ_across_restarts(self):
        ids = set()
        for _ in range(3):
            with self.d.client() as c:
                result, x, _ = c.lock("alice", "pw")
                self.assertEqual(result, 0)
                self.assertNotEqual(x, 0)
                ids.add(x)
            self.d.stop()
            self.d = self.start(scale=self.scale)
        self.assertEqual(len(ids), 3)


class Memory(BoardTest):
    RESET_WORD = 0x1E6E2064

    def setUp(self):
        super().setUp()
        self.d = self.start()
        self.c = self.d.client()
        _, self.x, _ = self.c.lock("tester", "pw")

    def tearDown(self):
        self.c.close()
        ctl("resetword 0")
        super().tearDown()

    def read(self, address, dwords, lock_id=None):
        return self.c.call(self.x if lock_id is None else lock_id,
                           [(PRIVATE, 8, u32(address) + u32(dwords))])

    def write(self, address, dwords, data):
        return self.c.call(self.x, [(PRIVATE, 9, u32(address) + u32(dwords) +
                                     s(data))])

    def test_reads_and_writes_the_soc_memory(self):
        ctl("resetword 0x1000")
        self.assertEqual(self.read(self.RESET_WORD, 1).raw, expected_reply(
            blocks=[(0, s(struct.pack("<I", 0x1000)))]))
        self.assertEqual(self.write(0x1E6E2100, 2, bytes(range(1, 9))).raw,
                         expected_reply(blocks=[(0, b"")]))
        self.assertEqual(ctl("mem get 0x1E6E2100 8"), "0102030405060708")

    def test_bounds_change_nothing(self):
        ctl("mem set 0x1E6E2100 aabbccdd")
        rows = [
            ("short data", lambda: self.write(0x1E6E2100, 2, b"\x01\x02\x03\x04"),
             1002, b""),
            ("length wraps", lambda: self.write(0xFFFFFFFC, 2, bytes(8)),
             1002, b""),
            ("past 4 GiB", lambda: self.read(0xFFFFFFFC, 2), 1002, s(b"")),
            ("above 4 MiB", lambda: self.read(0x0, 0x100001), 1002, s(b"")),
            ("past the file", lambda: self.read(0x1E6E2FFC, 2), 1011, s(b"")),
        ]
        for name, call, result, data in rows:
            with self.subTest(row=name):
                self.assertEqual(call().raw, expected_reply(
                    errors=[NONZERO], blocks=[(result, data)]))
                self.assertEqual(ctl("mem get 0x1E6E2100 4"), "aabbccdd")
        self.assertServes(self.d)

    def test_without_the_lock_no_block(self):
        self.assertEqual(self.read(self.RESET_WORD, 1, lock_id=0).raw,
                         expected_reply(errors=[(1001, "tester")]))
        self.c.call(self.x, [(DEVICE, 11, lock_payload("tester", "pw"))])
        other = self.d.client()
        self.assertEqual(
            other.call(0, [(PRIVATE, 8, u32(self.RESET_WORD) + u32(1))]).raw,
            expected_reply(errors=[NOT_HELD]))
        other.close()


class LocalPeers(BoardTest):
    """Every method reaches the hardware as root does: a process of this
    machine is served only when its socket belongs to root or to a user or
    group the settings name."""

    NOBODY = 65534
    OTHER = 65533  # no account: known only by its number
    GROUP = "pelkotest"

    def setUp(self):
        super().setUp()
        # The client where every uid can read it.
        self.tmp = tempfile.mkdtemp()
        os.chmod(self.tmp, 0o755)
        self.client_py = os.path.join(self.tmp, "pelko_client.py")
        shutil.copy(pc.__file__, self.client_py)
        os.chmod(self.client_py, 0o644)
        # A group that has nobody as a member (/etc is the board's own).
        with open("/etc/group") as f:
            self.group_file = f.read()
        with open("/etc/group", "a") as f:
            f.write(f"{self.GROUP}:x:64999:nobody\n")

    def tearDown(self):
        with open("/etc/group", "w") as f:
            f.write(self.group_file)
        shutil.rmtree(self.tmp)
        super().tearDown()

    def as_uid(self, uid, host="::1", command=("call", "0", "0", "0")):
        """pelko_client.py run by uid (its own group, no others)."""
        argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}",
                "--clear-groups", sys.executable, self.client_py,
                "--host", host, "--port", str(PORT), *command]
        return subprocess.run(argv, capture_output=True, text=True,
                              timeout=60, cwd="/")

    def served(self, uid, host="::1"):
        run = self.as_uid(uid, host)
        if run.returncode == 0:
            self.assertEqual(run.stdout,
                             "result 0 data " + s("device").hex() + "\n")
            return True
        self.assertRegex(run.stderr, "connection closed|Connection reset")
        return False

    def test_only_root_and_the_named_users_and_groups(self):
        rows = [
            # settings lines, (uid, served) pairs
            ("", [(0, True), (self.NOBODY, False), (self.OTHER, False)]),
            ("allow_users=nobody", [(self.NOBODY, True), (self.OTHER, False)]),
            (f"allow_users=daemon,{self.OTHER}",
             [(self.OTHER, True), (self.NOBODY, False)]),
            ("allow_groups=nogroup", [(self.NOBODY, True),
                                       (self.OTHER, False)]),
            (f"allow_groups={self.GROUP}", [(self.NOBODY, True),
                                            (self.OTHER, False)]),
            ("allow_groups=64999", [(self.NOBODY, True), (0, True)]),
        ]
        for extra, cases in rows:
            d = self.start("--timeout", "100000", unit=True,
                           settings=DEFAULT_SETTINGS + extra + "\n")
            try:
                for uid, want in cases:
                    for host in ("::1", "127.0.0.1"):
                        with self.subTest(settings=extra, uid=uid, host=host):
                            self.assertEqual(self.served(uid, host), want)
                            if not want:
                                self.assertTrue(d.wait_log(
                                    f"its socket belongs to uid {uid}, which "
                                    "is neither root nor allowed"))
                self.assertServes(d)
            finally:
                d.stop()
                self.daemons.remove(d)

    def test_names_that_admit_no_one_are_logged_at_start(self):
        d = self.start(settings=DEFAULT_SETTINGS +
                       f"allow_users=nobody,nosuchuser 99999999999,"
                       f"{self.OTHER}\n"
                       f"allow_groups=nogroup,{self.GROUP},nosuchgroup,"
                       f"4294967295\n")
        where = "in /etc/pelkod/settings: "
        problems = [ln for ln in d.log().splitlines() if where in ln]
        self.assertEqual(problems, [
            f'allow_users {where}no user "nosuchuser" on this machine; it '
            f'admits no one',
            f'allow_users {where}"99999999999" is not a valid uid; it '
            f'admits no one',
            f'allow_groups {where}no group "nosuchgroup" on this machine; '
            f'it admits no one',
            f'allow_groups {where}"4294967295" is not a valid gid; it admits '
            f'no one',
        ])
        # The names that are known still admit.
        self.assertTrue(self.served(self.NOBODY))
        self.assertTrue(self.served(self.OTHER))

    def test_refused_before_a_request_is_read(self):
        d = self.start("--timeout", "100000", unit=True)
        run = self.as_uid(self.NOBODY, command=("lock", "intruder", "pw"))
        self.assertNotEqual(run.returncode, 0)
        # A request sent by a peer that closes its socket at once, read
        # while pelkod was busy: its owner is unknown by then.
        os.kill(d.pid, 19)  # SIGSTOP
        try:
            script = ("import socket,sys; sys.path.insert(0, sys.argv[1]); "
                      "import pelko_client as pc; "
                      "c = socket.create_connection(('127.0.0.1', %d)); "
                      "c.sendall(pc.request(0, [(0, 10, pc.string('intruder')"
                      " + pc.string('pw'))])); c.close()" % PORT)
            subprocess.run(["setpriv", f"--reuid={self.NOBODY}",
                            f"--regid={self.NOBODY}", "--clear-groups",
                            sys.executable, "-c", script, self.tmp],
                           check=True, timeout=60, cwd="/")
        finally:
            os.kill(d.pid, 18)  # SIGCONT
        self.assertTrue(d.wait_log("its socket is closed, its owner unknown"))
        self.assertNotIn('"intruder"', d.log())
        # Nobody but root took the lock.
        with d.client() as c:
            result, _, _ = c.lock("root", "pw")
            self.assertEqual(result, 0)
        self.assertServes(d)


class BadInput(BoardTest):
    def setUp(self):
        super().setUp()
        self.d = self.start("--timeout", "100000")

    def raw_client(self):
        c = socket.create_connection(("::1", PORT), timeout=30)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return c

    def closed(self, sock):
        sock.settimeout(30)
        try:
            return sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def test_requests_answered_as_the_layout_says(self):
        type_call = pc.request(0, [(DEVICE, 0, b"")])
        rows = [
            ("one byte per segment", [bytes([b]) for b in type_call],
             expected_reply(blocks=[(0, s("device"))])),
            ("N = 0", [u32(0) + u32(0)], bytes(12)),
            ("instance 99 second", [pc.request(0, [(DEVICE, 0, b""),
                                                   (99, 0, b"")])],
             expected_reply(errors=[(1003, "Bad instance ID (99) in method "
                                           "call 1")],
                            blocks=[(0, s("device"))])),
            ("method = methodCount", [pc.request(0, [(DEVICE, 13, b"")])],
             expected_reply(errors=[(1004, "Bad method ID (0.13) in method "
                                           "call 0")])),
            ("handler consumes less", [pc.request(0, [(DEVICE, 0, b"xx"),
                                                      (DEVICE, 0, b"")])],
             expected_reply(errors=[(1002, "Method consumed wrong amount "
                                           "of input data")],
                            blocks=[(0, s("device"))])),
            ("unreadable lock arguments", [pc.request(0, [(DEVICE, 10,
                                                           u32(50))])],
             expected_reply(errors=[NONZERO], blocks=[(1002, u32(0))])),
        ]
        for name, segments, expected in rows:
            with self.subTest(row=name):
                with self.raw_client() as c:
                    for seg in segments:
                        c.sendall(seg)
                        if len(segments) > 1:
                            time.sleep(0.001)
                    self.assertEqual(pc.recv_reply(c).raw, expected)
                self.assertServes(self.d)

    def test_calls_without_payload_skip_the_payload_state(self):
        before = len(self.d.log())
        with self.d.client() as c:
            c.call(0, [(DEVICE, 0, b""), (SYSTEM, 0, b"")])
        added = self.d.log()[before:]
        self.assertIn("State METHOD_PAYLOAD -> METHOD_INSTANCE_ID\n", added)
        self.assertIn("State METHOD_PAYLOAD -> DONE\n", added)
        self.assertNotIn("-> METHOD_PAYLOAD\n", added)

    def test_two_requests_in_one_segment_drop_the_second(self):
        with self.raw_client() as c:
            c.sendall(pc.request(0, [(DEVICE, 0, b"")]) +
                      pc.request(0, [(SYSTEM, 0, b"")]))
            self.assertEqual(pc.recv_reply(c).raw,
                             expected_reply(blocks=[(0, s("device"))]))
            c.sendall(u32(0) + u32(0))
            self.assertEqual(pc.recv_reply(c).raw, bytes(12))
        self.d.stop()
        self.assertIn("Ignoring extra bytes in PELKRP request.",
                      self.d.output[1])

    def test_size_limit(self):
        # Exactly 4 MiB: one call with a payload that fills the rest.
        payload = bytes(4194304 - 20)
        with self.raw_client() as c:
            c.sendall(pc.request(0, [(DEVICE, 0, payload)]))
            self.assertEqual(pc.recv_reply(c).raw, expected_reply(
                errors=[(1002, "Method consumed wrong amount of input data")],
                blocks=[(0, s("device"))]))
        self.assertServes(self.d)
        for name, data in (("one byte more", pc.request(0, [(DEVICE, 0,
                                                             payload + b"x")])),
                           ("S = 0xFFFFFFFF", u32(0) + u32(1) + u32(0) + u32(0)
                            + u32(0xFFFFFFFF) + bytes(4194304))):
            with self.subTest(row=name):
                with self.raw_client() as c:
                    try:
                        c.sendall(data)
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    self.assertTrue(self.closed(c))
                self.assertIn("Packet is too large.", self.d.log())
                self.assertServes(self.d)

    def test_partial_requests(self):
        accepted = self.d.log().count("New connection fd")
        with self.raw_client() as c:
            c.sendall(b"\x00\x00\x00")
            # Closed once pelkod holds it: a peer whose socket is gone
            # before the accept has no owner to check and is refused.
            deadline = time.monotonic() + 30
            while (time.monotonic() < deadline and
                   self.d.log().count("New connection fd") == accepted):
                time.sleep(0.02)
        self.assertTrue(self.d.wait_log("Other side closed connection"))
        self.assertServes(self.d)
        # Silence mid-frame: 10 scaled seconds are 0.1 s.
        with self.raw_client() as c:
            c.sendall(u32(0) + u32(1) + u32(0))
            start = time.monotonic()
            self.assertTrue(self.closed(c))
            self.assertLess(time.monotonic() - start, 20)
        self.assertIn("Timed out while receiving PELKRP message; closing "
                      "connection.", self.d.log())
        self.assertServes(self.d)

    def test_second_client_while_locked_and_one_that_leaves(self):
        with self.d.client() as a:
            _, x, _ = a.lock("alice", "pw")
            with self.d.client() as b:
                self.assertEqual(
                    b.call(0, [(SYSTEM, 10, s("os"))]).raw,
                    expected_reply(errors=[(1001, "alice")]))
            # A large reply the client never reads: 1 MiB of memory.
            c = self.raw_client()
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            c.sendall(pc.request(x, [(PRIVATE, 8, u32(0x1E5E2000) +
                                      u32(0x40000))]))
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                         struct.pack("ii", 1, 0))
            c.close()
            self.assertEqual(a.call(0, [(DEVICE, 0, b"")]).blocks,
                             [(0, s("device"))])
        self.assertServes(self.d)


class Connections(BoardTest):
    def test_busy_clients_are_served_alternately(self):
        d = self.start("--timeout", "100000")
        a, b = d.client(), d.client()
        request = pc.request(0, [(DEVICE, 0, b"")])
        for _ in range(3):
            a.send(request)
            b.send(request)
            pc.recv_reply(a.sock)
            pc.recv_reply(b.sock)
        order = [ln for ln in d.log().splitlines()
                 if ln.startswith("Got data on descriptor")]
        self.assertEqual(len(order), 6)
        self.assertEqual(len(set(order[0::2])), 1)
        self.assertEqual(len(set(order[1::2])), 1)
        self.assertNotEqual(order[0], order[1])
        a.close()
        b.close()

    def test_idle_clients_are_closed(self):
        # Scale 0.1: --timeout 16 is 1.6 s of real time, the default 1801
        # s would be three minutes.
        d = self.start("--timeout", "16", scale="0.1")
        start = time.monotonic()
        idle = d.client()
        idle.sock.settimeout(60)
        self.assertEqual(idle.sock.recv(1), b"")
        self.assertGreaterEqual(time.monotonic() - start, 1.5)
        self.assertLess(time.monotonic() - start, 50)
        idle.close()
        self.assertTrue(d.wait_log("Last active connection has timed out.  "
                                   "We'll notify the HAL that the lock has "
                                   "timed out\n"))
        self.assertRegex(d.log(), r"Connection \d+ timed out; closing\n")

        # Requests that never pass the lock check do not count as activity.
        refused = d.client()
        deadline = time.monotonic() + 30
        closed = False
        while time.monotonic() < deadline and not closed:
            try:
                refused.call(0, [(SYSTEM, 10, s("os"))])
                time.sleep(0.02)
            except (ConnectionError, OSError):
                closed = True
        self.assertTrue(closed)
        refused.close()
        self.assertServes(d)

    def test_a_client_that_never_reads_holds_no_one(self):
        d = self.start("--timeout", "100000")
        # A small receive window: the reply (capped at 4 MiB) cannot all
        # leave while this client reads nothing.
        stuck = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.settimeout(30)
        stuck.connect(("::1", PORT))
        stuck.sendall(pc.request(0, [(TULKA, METHODS_VERBOSE, b"")] * 5000))
        self.assertTrue(d.wait_log('Invoking method "tulka.methodsVerbose"'))
        with d.client() as c:
            self.assertEqual(c.call(0, [(DEVICE, 0, b"")]).raw,
                             expected_reply(blocks=[(0, s("device"))]))
        self.assertIn("Timed out while sending PELKRP reply", d.log())
        # The stuck one was closed: what it gets ends.
        got = 0
        try:
            while piece := stuck.recv(65536):
                got += len(piece)
        except ConnectionResetError:
            pass
        self.assertLess(got, 4194304)
        stuck.close()
        self.assertServes(d)

    class Paced:
        """A reader of a socket that takes what has arrived, at most 64 KiB,
        once every period seconds (real time), never pausing longer."""

        def __init__(self, sock, period):
            self.sock = sock
            self.period = period
            self.buffer = b""
            self.taken = 0

        def recv(self, n):
            if not self.buffer:
                time.sleep(self.period)
                self.buffer = self.sock.recv(65536)
                self.taken += len(self.buffer)
                if not self.buffer:
                    return b""
            piece, self.buffer = self.buffer[:n], self.buffer[n:]
            return piece

    def steady_reader(self, receive_buffer):
        """A client with a small receive window, so that most of a 4 MiB
        reply waits in pelkod's socket while it is read."""
        c = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        c.settimeout(60)
        c.connect(("::1", PORT))
        return c

    def test_a_steady_reader_gets_its_whole_reply(self):
        # The reply fills pelkod's socket several times over the window the
        # reader leaves; the socket turns writable only after about half of
        # its queue has left, which takes these readers longer than the send
        # gap (0.5 s of real time at scale 0.05, 10 s at scale 1), though
        # they take bytes every fraction of a second.
        rows = [
            # scale, seconds between reads, receive buffer
            ("0.05", 0.025, 32768),
            ("1", 0.5, 16384),
        ]
        for scale, period, receive_buffer in rows:
            with self.subTest(scale=scale, period=period):
                d = self.start("--timeout", "100000", verbosity="1",
                               scale=scale)
                try:
                    with self.steady_reader(receive_buffer) as c:
                        c.sendall(pc.request(0, [(TULKA, METHODS_VERBOSE,
                                                  b"")] * 5000))
                        paced = self.Paced(c, period)
                        reply = pc.recv_reply(paced)
                        self.assertEqual(reply.errors, [
                            (1011, "Error in output stream after method "
                                   "call")])
                        whole = reply.blocks[0]
                        self.assertEqual(reply.blocks[:-1],
                                         [whole] * (len(reply.blocks) - 1))
                        self.assertEqual(reply.blocks[-1], (1011, b""))
                        self.assertGreater(len(reply.raw), 0.99 * 4194304)
                        self.assertEqual(paced.buffer, b"")
                        # The connection goes on.
                        c.sendall(pc.request(0, []))
                        self.assertEqual(pc.recv_reply(c).raw, bytes(12))
                    self.assertNotIn("Timed out while sending", d.log())
                finally:
                    d.stop()
                    self.daemons.remove(d)

    def test_a_reader_that_stops_is_closed_after_the_gap(self):
        # Scale 0.05: the 10 s gap is 0.5 s of real time.  Sockets of this
        # network namespace hold 1 MiB at most while the test runs, so that
        # most of the reply is still to be written when the reader stops.
        wmem = "/proc/sys/net/ipv4/tcp_wmem"
        with open(wmem) as f:
            saved = f.read()
        with open(wmem, "w") as f:
            f.write("4096 16384 1048576")
        try:
            d = self.start("--timeout", "100000", verbosity="1",
                           scale="0.05")
            with self.steady_reader(32768) as c:
                c.sendall(pc.request(0, [(TULKA, METHODS_VERBOSE,
                                          b"")] * 5000))
                paced = self.Paced(c, 0.025)
                while paced.taken < 1048576:
                    self.assertNotEqual(paced.recv(65536), b"")
                stopped = time.monotonic()
                self.assertTrue(d.wait_log(
                    "Timed out while sending PELKRP reply (", timeout=60))
                # Never before the peer has taken nothing for a whole gap;
                # the last read may have let bytes leave a moment before it.
                self.assertGreater(time.monotonic() - stopped, 0.25)
                self.assertRegex(d.log(), r"Timed out while sending PELKRP "
                                 r"reply \(\d+ of \d+ bytes sent\); "
                                 r"closing connection\.\n")
                # What it gets ends before the whole reply.
                got = paced.taken
                try:
                    while piece := c.recv(65536):
                        got += len(piece)
                except ConnectionResetError:
                    pass
                self.assertLess(got, 3 * 1048576)
        finally:
            with open(wmem, "w") as f:
                f.write(saved)
        self.assertServes(d)

    def test_a_working_client_keeps_its_slot_beside_silent_ones(self):
        # 128 connections at most: 130 that never send take the slots back
        # from one another, not from the client that works, though it has
        # been silent since before every one of them came.
        d = self.start("--timeout", "100000")
        working = d.client()
        idle = []
        try:
            self.assertEqual(working.call(0, [(DEVICE, 0, b"")]).blocks,
                             [(0, s("device"))])
            for _ in range(130):
                idle.append(socket.create_connection(("::1", PORT),
                                                     timeout=30))
            # 131 open: three slots taken back.
            deadline = time.monotonic() + 60
            while (time.monotonic() < deadline and
                   d.log().count("to make room for a new client") < 3):
                time.sleep(0.05)
            self.assertEqual(d.log().count("to make room for a new client"),
                             3)
            self.assertRegex(d.log(), r"Connection \d+ closed after \d+ s "
                             r"without a request to make room for a new "
                             r"client \(max_connections reached\)")
            self.assertEqual(working.call(0, [(DEVICE, 0, b"")]).blocks,
                             [(0, s("device"))])
            # The connections closed were silent ones: three see their end.
            closed = 0
            for c in idle:
                c.setblocking(False)
                try:
                    if c.recv(1) == b"":
                        closed += 1
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    closed += 1
            self.assertEqual(closed, 3)
        finally:
            for c in idle:
                c.close()
            working.close()
        self.assertServes(d)

    # The big replies are read at the client's own pace: on the real clock,
    # so that a reader a loaded machine holds back for a tenth of a second
    # is not taken for one that stalls (the gap rule's own case is above).
    def test_a_reply_past_4_mib_ends_with_1011(self):
        d = self.start("--timeout", "100000", verbosity="2", scale="1")
        with d.client() as c:
            c.send(pc.request(0, [(TULKA, METHODS_VERBOSE, b"")] * 5000))
            status, _ = pc.recv_status_stream(c.sock)
            errors, _ = pc.recv_status_stream(c.sock)
            count = struct.unpack(">I", pc.recv_exact(c.sock, 4))[0]
            self.assertEqual(status, [])
            self.assertEqual(errors, [(1011, "Error in output stream after "
                                             "method call")])
            # Whole blocks up to the call that overflowed, then that call's
            # block with its result alone (length 4, 1011), so the next
            # reply on the connection is read from its first byte.
            first = pc.recv_exact(c.sock, 4)
            length = struct.unpack(">I", first)[0]
            block = first + pc.recv_exact(c.sock, length)
            for _ in range(count - 2):
                self.assertEqual(pc.recv_exact(c.sock, len(block)), block)
            self.assertLess((count - 1) * len(block), 4194304)
            self.assertGreater(count * len(block), 0.99 * 4194304)
            self.assertEqual(pc.recv_exact(c.sock, 8), u32(4) + u32(1011))
            c.sock.settimeout(30)
            self.assertEqual(c.call(0, []).raw, bytes(12))
        self.assertIn("Output stream error after call # %d" % count, d.log())

    def test_a_reply_past_the_cap_read_by_the_independent_client(self):
        d = self.start("--timeout", "100000", verbosity="1", unit=True,
                       scale="1")
        calls = [(TULKA, METHODS_VERBOSE, b"")] * 20000
        with d.client(timeout=120) as c:
            c.call(0, [(TULKA, METHODS_VERBOSE, b"")])
            before = self.peak_kib(d.pid)
            reply = c.call(0, calls)
            self.assertEqual(reply.errors, [(1011, "Error in output stream "
                                                   "after method call")])
            self.assertLess(len(reply.blocks), 20000)
            whole = reply.blocks[0]
            self.assertEqual(whole[0], 0)
            self.assertEqual(reply.blocks[:-1],
                             [whole] * (len(reply.blocks) - 1))
            self.assertEqual(reply.blocks[-1], (1011, b""))
            self.assertLessEqual(len(reply.raw), 4194304)
            # The reply was built within its cap: the whole one would be
            # over 16 MiB.  The sanitizers' shadow and the freed memory they
            # hold back for a while add about as much as the reply itself.
            self.assertLess(self.peak_kib(d.pid) - before, 3 * 4096)
            self.assertEqual(c.call(0, [(DEVICE, 0, b"")]).raw,
                             expected_reply(blocks=[(0, s("device"))]))

    @staticmethod
    def peak_kib(pid):
        with open(f"/proc/{pid}/status") as f:
            return next(int(ln.split()[1]) for ln in f
                        if ln.startswith("VmHWM"))

    def test_a_dripping_client_holds_no_one(self):
        # Real time, so that the 10 s gap rule never fires for a quarter-
        # second drip; the whole request may take 3 s.
        d = self.start("--timeout", "100000", scale="1", unit=True,
                       settings=DEFAULT_SETTINGS + "request_timeout=3\n")
        drip = socket.create_connection(("::1", PORT), timeout=30)
        data = pc.request(0, [(DEVICE, 0, bytes(200))])
        ended = []

        def dripping():
            start = time.monotonic()
            try:
                for b in data:
                    drip.send(bytes([b]))
                    time.sleep(0.25)
            except OSError:
                pass
            ended.append(time.monotonic() - start)

        t = threading.Thread(target=dripping)
        t.start()
        try:
            time.sleep(0.5)
            start = time.monotonic()
            with d.client(timeout=30) as c:
                self.assertEqual(c.call(0, [(DEVICE, 0, b"")]).raw,
                                 expected_reply(blocks=[(0, s("device"))]))
            self.assertLess(time.monotonic() - start, 8)
            # Closed without a reply.
            self.assertTrue(self.closed(drip))
            self.assertTrue(d.wait_log("Timed out while receiving PELKRP "
                                       "message; closing connection."))
        finally:
            drip.close()
            t.join(120)
        self.assertLess(ended[0], 20)
        self.assertServes(d)

    @staticmethod
    def closed(sock):
        sock.settimeout(30)
        try:
            while sock.recv(4096):
                pass
            return True
        except ConnectionResetError:
            return True

    def test_idle_connections_make_room_for_a_new_client(self):
        def descriptors(d):
            return len(os.listdir(f"/proc/{d.pid}/fd"))

        rows = [
            # name, settings line, descriptor limit
            ("max_connections", "max_connections=8", None),
            ("descriptor limit", "", 48),
        ]
        for name, extra, limit in rows:
            with self.subTest(row=name):
                d = self.start("--timeout", "100000", unit=True,
                               settings=DEFAULT_SETTINGS + extra + "\n")
                holder = d.client()
                result, x, _ = holder.lock("holder", "pw")
                self.assertEqual(result, 0)
                # Answered once first: UBSan's first type check of an
                # object needs a pipe.
                self.assertEqual(holder.call(x, [(DEVICE, 0, b"")]).blocks,
                                 [(0, s("device"))])
                if limit:
                    resource.prlimit(d.pid, resource.RLIMIT_NOFILE,
                                     (limit, limit))
                idle = []
                try:
                    for _ in range(60):
                        idle.append(socket.create_connection(("::1", PORT),
                                                             timeout=5))
                    # Every one taken from the listening sockets' queues.
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline and self.queued():
                        time.sleep(0.05)
                    self.assertEqual(self.queued(), 0)
                    start = time.monotonic()
                    with d.client(timeout=30) as c:
                        self.assertEqual(c.call(0, [(DEVICE, 0, b"")]).raw,
                                         expected_reply(
                                             blocks=[(0, s("device"))]))
                    self.assertLess(time.monotonic() - start, 5)
                    self.assertRegex(d.log(), r"Connection \d+ closed after "
                                     r"\d+ s without a request to make room "
                                     r"for a new client")
                    if limit:
                        self.assertLessEqual(descriptors(d), limit)
                    # The holder keeps its connection.
                    self.assertEqual(holder.call(x, [(DEVICE, 0, b"")]).blocks,
                                     [(0, s("device"))])
                finally:
                    for c in idle:
                        c.close()
                    holder.close()
                    d.stop()
                    self.daemons.remove(d)

    @staticmethod
    def queued():
        """Connections waiting in the accept queues of pelkod's port."""
        waiting = 0
        for path in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(path) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if (fields[3] == "0A" and
                            int(fields[1].rsplit(":", 1)[1], 16) == PORT):
                        waiting += int(fields[4].split(":")[1], 16)
        return waiting

    def test_a_flood_beyond_the_descriptor_limit(self):
        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        d = self.start("--timeout", "100000", preexec_fn=low_limit)
        served = [d.client() for _ in range(4)]
        # Each is answered once first.  UBSan checks an object's dynamic
        # type through a pipe the first time it meets the type; without a
        # free descriptor that check fails and reports every virtual call.
        # They share the lock, so the flood's connections make room among
        # themselves.
        for c in served:
            self.assertEqual(c.lock("flood", "pw")[0], 0)
            self.assertEqual(c.call(0, [(DEVICE, 0, b"")]).blocks,
                             [(0, s("device"))])
        flood = []
        try:
            for _ in range(60):
                try:
                    flood.append(socket.create_connection(("::1", PORT),
                                                          timeout=2))
                except OSError:
                    break
            # pelkod runs out of descriptors (its log cannot be opened
            # then either): every one in use but the one a closed idle
            # connection may have left for the next client.
            deadline = time.monotonic() + 30
            while (time.monotonic() < deadline and
                   len(os.listdir(f"/proc/{d.pid}/fd")) < 31):
                time.sleep(0.05)
            self.assertGreaterEqual(len(os.listdir(f"/proc/{d.pid}/fd")), 31)
            cpu_before = self.cpu_seconds(d.pid)
            for c in served:
                self.assertEqual(c.call(0, [(DEVICE, 0, b"")]).blocks,
                                 [(0, s("device"))])
            time.sleep(1.0)
            self.assertLess(self.cpu_seconds(d.pid) - cpu_before, 0.3)
        finally:
            for c in flood:
                c.close()
            for c in served:
                c.close()
        self.assertServes(d)

    @staticmethod
    def cpu_seconds(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Load(BoardTest):
    CLIENTS = 16
    ROUNDS = 40

    def test_many_clients_many_requests(self):
        d = self.start("--timeout", "100000", verbosity="1")
        fds = self.usage(d.pid)[0]
        with d.client() as warm:
            warm.call(0, [(DEVICE, 8, b"")])
        self.wait_fds(d, fds)
        rss = self.usage(d.pid)[1]
        failures = []

        def worker(n):
            try:
                with d.client() as c:
                    result, x, _ = c.lock("load", "pw")
                    assert result == 0 and x != 0
                    for i in range(self.ROUNDS):
                        kind = (n + i) % 4
                        if kind == 0:
                            got = c.call(x, [(DEVICE, 0, b""), (SYSTEM, 5,
                                                                b"")]).raw
                            want = None  # reservation state moves
                            assert got.startswith(expected_reply(
                                blocks=[(0, s("device"))])[:8])
                        elif kind == 1:
                            got = c.call(x, [(99, 0, b"")]).raw
                            want = expected_reply(errors=[(
                                1003, "Bad instance ID (99) in method call "
                                      "0")])
                        elif kind == 2:
                            got = c.call(0, [(DEVICE, 12, b"")]).raw
                            want = expected_reply(blocks=[(0, s(bytes.fromhex(
                                KEY_HEX)))])
                        else:
                            got = c.call(x, [(SYSTEM, 10, s("os"))]).raw
                            want = expected_reply(blocks=[(0, u32(0) +
                                                           u32(100))])
                        if want is not None and got != want:
                            failures.append((n, i, got))
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append((n, repr(e)))

        threads = [threading.Thread(target=worker, args=(n,))
                   for n in range(self.CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(failures, [])
        self.wait_fds(d, fds)
        after_fds, after_rss = self.usage(d.pid)
        self.assertEqual(after_fds, fds)
        self.assertLess(after_rss - rss, 8 * 1024)

    def wait_fds(self, d, count):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.usage(d.pid)[0] != count:
            time.sleep(0.05)

    @staticmethod
    def usage(pid):
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(ln.split()[1]) for ln in f if ln.startswith("VmRSS"))
        return fds, rss


if __name__ == "__main__":
    private_network()
    os.chdir("/")
    unittest.main(verbosity=2)
