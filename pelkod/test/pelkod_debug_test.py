#!/usr/bin/env python3
"""pelkod's debug hardware on the simulated board: the instances and their
method tables, JTAG shifts through the board's JTAG controller model, the
header-only chains, the debug-request lines, the button relays and the LPC
POST codes from the KCS device, checked from outside with the independent
client.  Runs inside board-env in a network namespace of its own."""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import pelko_client as pc  # noqa: E402
from board_harness import (Control, Pelkod, ctl, private_network,  # noqa: E402
                           u32)

s = pc.string
CPU_JTAG, TULKA, CS_JTAG1, CS1_JTAG = 4, 5, 6, 7
RELAY0, LPC, POST, ROM, QEB_MUX = 10, 14, 15, 16, 17
SHIFT_IR, SHIFT_DR = 8, 9
TDO_SET, RETRY_SET, REPEAT_SET = 11, 13, 15
TERM_GET, TERM_SET = 16, 17
IO_TRST_SET, IO_TRST_GET, TAP_SET, TAP_GET = 22, 23, 24, 25
FREQ_SET, FREQ_GET = 26, 27
BASE = ["type", "version", "members", "methods", "methodsVerbose",
        "available", "reserve", "unreserve"]
JTAG_METHODS = BASE + [
    "shiftIR", "shiftDR", "optionTdoExpectedGet", "optionTdoExpectedSet",
    "optionRetryGet", "optionRetrySet", "optionRepeatGet", "optionRepeatSet",
    "optionTerminationStateGet", "optionTerminationStateSet",
    "optionPrePostTckGet", "optionPrePostTckSet", "enableSet", "enableGet",
    "ioTrstSet", "ioTrstGet", "tapStateSet", "tapStateGet",
    "optionTckFrequencySet", "optionTckFrequencyGet"]
TULKA_METHODS = BASE + [
    "ioDbreqGet", "ioDbreqSet", "ioDbrdyGet", "enableGet", "headerStatusGet",
    "optionFrequencyGet", "ioDbrdySnapshotGet", "ioDbrdySnapshotClear",
    "ioDbreqSourceSnapshotGet", "ioDbreqSourceSnapshotClear", "ioResetGet",
    "ioPwrokGet", "optionTriggerSetupSet", "optionTriggerSetupGet",
    "ioTriggerSet", "ioTriggerGet", "optionDbreqOnTriggerSet",
    "optionDbreqOnTriggerGet", "optionDbreqOnDbrdySet",
    "optionDbreqOnDbrdyGet", "optionDbreqOnResetSet", "optionDbreqOnResetGet",
    "optionDbreqPulseWidthSet", "optionDbreqPulseWidthGet",
    "optionDbrdyMaskSet", "optionDbrdyMaskGet", "enableSet",
    "headerStatusClear"]
POST_METHODS = BASE + [
    "postCodeGet", "fifoSizeGet", "fifoGet", "fifoClear", "fifoStatusGet",
    "fifoStatusClear", "optionPortSet", "optionPortGet", "optionPassiveSet",
    "optionPassiveGet", "optionFifoCircularSet", "optionFifoCircularGet",
    "optionFifoDiscardSet", "optionFifoDiscardGet", "optionFifoAutoResetSet",
    "optionFifoAutoResetGet", "enableSet", "enableGet"]
ROM_METHODS = BASE + ["enableGet", "enableSet", "optionRomTypeGet",
                      "optionRomTypeSet", "sramGet", "sramSet", "sramSizeGet"]
HEADER_STATUS = ("struct { struct { string name; bool connected; bool "
                 "changed; bool conflicted; } [] hdrs; struct { } [] "
                 "conflicts; } tulka.headerStatusGet(void)")

# instance: (type, version, members, method names)
GOLDEN = {
    3: ("cpuDebug", (1, 1, 9), [("jtag", 4), ("tulka", 5)], BASE),
    4: ("jtag", (1, 2, 9), [], JTAG_METHODS),
    5: ("tulka", (1, 1, 9), [], TULKA_METHODS),
    6: ("csJtag", (1, 0, 9), [("jtag", 7)], BASE + ["headerStatusGet"]),
    7: ("jtag", (1, 2, 9), [], JTAG_METHODS),
    8: ("csJtag", (1, 0, 9), [("jtag", 9)], BASE + ["headerStatusGet"]),
    9: ("jtag", (1, 2, 9), [], JTAG_METHODS),
    **{10 + i: ("relay", (1, 0, 9), [], BASE + ["set", "get", "toggle"])
       for i in range(4)},
    14: ("lpc", (1, 0, 0), [("lpcPostCode", 15), ("lpcRomEmulation", 16)],
         BASE + ["headerConnectGet"]),
    15: ("lpcPostCode", (1, 0, 0), [], POST_METHODS),
    16: ("lpcRomEmulation", (1, 0, 0), [], ROM_METHODS),
    17: ("fandorQebMux", (1, 1, 0), [], BASE + ["enableGet", "enableSet"]),
}
# Signature texts sent as they stand, the odd ones included.
SIGNATURES = {
    (6, 8): HEADER_STATUS,
    (5, 12): HEADER_STATUS,
    (16, 10): "uint8_t lpcRomEmulation.optionRomTypeGet(void",
    (16, 11): "void lpcRomEmulation.optionRomTypeSet(void)",
    (5, 34): "void tulka.enableSet(void)",
    (5, 21): ("struct { int direction; int level; int inputPolarity; int "
              "outputSource; int outputEvent; int outputPolarity; int "
              "outputPulseWidth; } tulka.optionTriggerSetupGet(void)"),
    (4, 9): "char [] jtag.shiftDR(int numBits, char inData[])",
    (4, 27): "double freqHz jtag.optionTckFrequencyGet(void)",
    (10, 10): "void relay.toggle(uint32_t msecPulseTime)",
    (17, 9): "void fandorQebMux.enableSet(bool enabled)",
    (14, 8): ("struct { const char *name; bool connected; } [] "
              "lpc.headerConnectGet(void)"),
}


def f64(bits):
    return struct.pack(">Q", bits)


def f64_of(value):
    return struct.pack(">d", value)


def bools(*values):
    return bytes(1 if v else 0 for v in values)


def jtag_log():
    text = ctl("jtag log")
    return [e for e in text.split(" | ") if e] if text else []


def xfers():
    return [e for e in jtag_log() if e.startswith("xfer")]


def field(entry, name):
    for word in entry.split():
        if word.startswith(name + "="):
            return word[len(name) + 1:]
    return None


class DebugBoard(unittest.TestCase):
    """pelkod started on a ready board, the lock taken; the board's lines
    and debug devices set back afterwards."""

    ARGS = ()
    SCALE = "0.01"

    def setUp(self):
        self.d = Pelkod("--timeout", "100000", *self.ARGS, scale=self.SCALE)
        self.c = self.d.client()
        result, self.lock_id, _ = self.c.lock("tester", "secret")
        self.assertEqual(result, 0)
        ctl("jtag clear")

    def tearDown(self):
        self.c.close()
        self.d.stop()
        for request in ("jtag fault clear", "jtag tdo clear", "jtag bypass 1",
                        "kcs present", "line set MON_POST_COMPLETE 0"):
            ctl(request)
        for line in ("TULKA_DBREQ_L", "JTAG_TRST_N", "ASSERT_PWR_BTN_L",
                     "ASSERT_RST_BTN_L"):
            ctl(f"line fault {line} clear")

    def call(self, instance, method, payload=b""):
        reply = self.c.call(self.lock_id, [(instance, method, payload)])
        self.assertEqual(len(reply.blocks), 1, reply)
        return reply.blocks[0]

    def ok(self, instance, method, payload=b""):
        result, data = self.call(instance, method, payload)
        self.assertEqual(result, 0, (instance, method, data))
        return data


class Instances(DebugBoard):
    def test_root_members(self):
        reply = self.c.call(0, [(0, 9, b"")])
        self.assertEqual(pc.parse_members(reply.blocks[0][1]), [
            ("device", 0), ("system", 1), ("private", 2), ("cpuDebug", 3),
            ("csJtag1", 6), ("csJtag2", 8), ("relay0", 10), ("relay1", 11),
            ("relay2", 12), ("relay3", 13), ("lpc", 14),
            ("fandorQebMux", 17)])

    def test_golden_method_tables(self):
        for instance, (type_name, version, members, names) in GOLDEN.items():
            with self.subTest(instance=instance):
                reply = self.c.call(0, [(instance, m, b"") for m in range(5)])
                (r0, t), (r1, v), (r2, m), (r3, ms), (r4, verbose) = \
                    reply.blocks
                self.assertEqual((r0, r1, r2, r3, r4), (0,) * 5)
                self.assertEqual(t, s(type_name))
                self.assertEqual(v, b"".join(u32(x) for x in version))
                self.assertEqual(pc.parse_members(m), members)
                self.assertEqual(pc.parse_members(ms),
                                 [(n, i) for i, n in enumerate(names)])
                r = pc.Reader(verbose)
                rows = [(r.text(), r.u32(), r.text()) for _ in range(r.u32())]
                self.assertEqual([(n, i) for n, i, _ in rows],
                                 [(n, i) for i, n in enumerate(names)])
                for (inst, method), text in SIGNATURES.items():
                    if inst == instance:
                        self.assertEqual(rows[method][2], text)

    def test_start_up_trace(self):
        log = self.d.log()
        self.assertIn(" --> JTAG HAL implements hal::IJtag_tapState: Y", log)
        self.assertIn(" --> TULKA HAL implements hal::ITulka_resetGet: Y", log)
        self.assertIn(" --> Relay HAL implements hal::IRelay_pulse: Y", log)


class StartUp(unittest.TestCase):
    def run_pelkod(self, *args):
        d = Pelkod(*args, verbosity="3")
        log = d.log()
        d.stop()
        return log

    def test_mode_frequency_and_probe(self):
        rows = [
            # args, idcode words, mode, system
            ((), ("0x1B2C3D4F", "0x1B2C3D4F"), "1", "2P System\n"),
            (("--jtag_sw_mode",), ("0x1B2C3D4F", "0x0A1B2C3D"), "0",
             "1P System\n"),
        ]
        for args, (low, high), mode, system in rows:
            with self.subTest(args=args):
                ctl(f"jtag idcode {low} {high}")
                ctl("jtag clear")
                log = self.run_pelkod(*args)
                entries = jtag_log()
                self.assertEqual(entries[:3], [
                    f"mode feature=0 mode={mode}", "freq set 5000000",
                    "freq get"])
                self.assertEqual(entries[3], "state reset=1 from=16 end=0 "
                                 "tck=10")
                self.assertTrue(entries[4].startswith(
                    "xfer type=1 dir=1 from=16 end=1 bits=64 tdi=0000000000000000"
                    " tdo="), entries[4])
                self.assertIn(system, log)
                self.assertIn("JtagHw::set TCK freq is 5000000\n", log)
                other = "1P System\n" if system == "2P System\n" else \
                    "2P System\n"
                self.assertNotIn(other, log)
        ctl("jtag idcode 0x1B2C3D4F 0x0A1B2C3D")

    def test_failing_mode_request_is_logged_and_start_up_goes_on(self):
        ctl("jtag fault mode")
        try:
            log = self.run_pelkod()
        finally:
            ctl("jtag fault clear")
        self.assertIn("JtagHw::JTAG_SIOCMODE Failure: 0xffffffff, errno: 5.",
                      log)

    def test_button_lines_end_open_without_a_press(self):
        watches = []
        for line in ("ASSERT_PWR_BTN_L", "ASSERT_RST_BTN_L",
                     "ASSERT_WARM_RST_BTN_L", "ASSERT_SOC_RST_BTN_L",
                     "TULKA_DBREQ_L"):
            ctl(f"line set {line} 1")
            w = Control()
            self.assertEqual(w.ask(f"line watch {line} falling"), "1")
            watches.append((line, w))
        self.run_pelkod()
        for line, w in watches:
            with self.subTest(line=line):
                self.assertEqual(ctl(f"line get {line}"), "1")
                self.assertEqual(w.pending_events(0.05), [])
            w.close()


def shift_payload(bits, data):
    return u32(bits) + s(data)


class Jtag(DebugBoard):
    def test_shifts(self):
        # name, options, bits, data, result, reply length, transfers
        rows = [
            ("0-bit", [], 0, b"", 0, 0, 0),
            ("12-bit repeat 2", [(REPEAT_SET, u32(0) + b"\x00" + u32(2) +
                                  b"\x01")], 12, b"\xA5\x0F", 0, 6, 3),
            ("retry 3 never matching",
             [(TDO_SET, u32(0) + s(b"") + s(b"") + u32(8) + s(b"\xFF") +
               s(b"\x5A")),
              (RETRY_SET, u32(0) + b"\x00" + u32(3) + b"\x01")],
             8, b"\x00", 2009, 1, 4),
            ("retry with 0 expected bits, repeat 1",
             [(TDO_SET, bytes(4) + s(b"") + s(b"") + bytes(4) + s(b"") +
               s(b"")),
              (RETRY_SET, u32(0) + b"\x00" + u32(3) + b"\x01"),
              (REPEAT_SET, u32(0) + b"\x00" + u32(1) + b"\x01")],
             16, b"\x12\x34", 0, 4, 2),
        ]
        for name, options, bits, data, result, length, transfers in rows:
            with self.subTest(name):
                for method, payload in options:
                    self.ok(CPU_JTAG, method, payload)
                ctl("jtag clear")
                got, reply = self.call(CPU_JTAG, SHIFT_DR,
                                       shift_payload(bits, data))
                self.assertEqual(got, result)
                tdo = pc.Reader(reply).string()
                self.assertEqual(len(tdo), length)
                done = xfers()
                self.assertEqual(len(done), transfers, done)
                # Transfers work in place: each later one shifts in the
                # TDO of the one before.
                for before, after in zip(done, done[1:]):
                    self.assertEqual(field(after, "tdi"), field(before, "tdo"))
                if done:
                    self.assertEqual(field(done[0], "tdi"), data.hex())
                    self.assertEqual(tdo[-len(data):].hex(),
                                     field(done[-1], "tdo"))
                for method in (RETRY_SET, REPEAT_SET):
                    self.ok(CPU_JTAG, method, bytes(10))

    def test_chain_answers_tdi_delayed_by_the_bypass_bits(self):
        ctl("jtag bypass 4")
        tdo = pc.Reader(self.ok(CPU_JTAG, SHIFT_IR,
                                shift_payload(16, b"\x21\x43"))).string()
        self.assertEqual(tdo, b"\x10\x32")
        self.assertEqual(field(xfers()[0], "type"), "0")

    def test_termination_states(self):
        for ir, dr, result, stored in ((11, 6, 0, (11, 6)),
                                       (2, 6, 2007, (11, 6)),
                                       (1, 5, 2008, (11, 6)),
                                       (2, 5, 2008, (11, 6))):
            with self.subTest(ir=ir, dr=dr):
                self.assertEqual(self.call(CPU_JTAG, TERM_SET,
                                           u32(ir) + u32(dr))[0], result)
                self.assertEqual(self.ok(CPU_JTAG, TERM_GET),
                                 u32(stored[0]) + u32(stored[1]))
        self.ok(CPU_JTAG, TERM_SET, u32(1) + u32(1))

    def test_tck_frequency(self):
        self.ok(CPU_JTAG, FREQ_SET, u32(0x1003))
        self.assertIn("freq=50000000", ctl("jtag state"))
        self.assertEqual(self.ok(CPU_JTAG, FREQ_GET),
                         f64_of(200000000.0) + u32(3))
        for fault in ("freq-read", "freq-zero"):
            with self.subTest(fault=fault):
                ctl(f"jtag fault {fault}")
                self.assertEqual(self.call(CPU_JTAG, FREQ_GET),
                                 (1006, f64_of(200000000.0) + u32(0)))
                ctl("jtag fault clear")
        self.assertEqual(self.ok(CPU_JTAG, FREQ_GET),
                         f64_of(200000000.0) + u32(3))
        self.ok(CPU_JTAG, FREQ_SET, u32(39))

    def test_failing_transfer(self):
        ctl("jtag fault xfer")
        self.assertEqual(self.call(CPU_JTAG, SHIFT_DR,
                                   shift_payload(8, b"\x01")),
                         (1011, u32(1) + bytes(1)))
        self.assertTrue(self.d.alive())

    def test_tck_pulses_around_shifts_on_run_test_idle(self):
        self.ok(CPU_JTAG, 19, u32(3) + u32(4) + u32(6) + u32(7))
        self.ok(CPU_JTAG, SHIFT_DR, shift_payload(8, b"\x01"))
        first = jtag_log()
        self.assertEqual([e for e in first if e.startswith("pulse")],
                         ["pulse 6", "pulse 7"])
        self.assertIn("pulses=13", ctl("jtag state"))
        self.ok(CPU_JTAG, TERM_SET, u32(1) + u32(6))
        ctl("jtag clear")
        self.ok(CPU_JTAG, SHIFT_DR, shift_payload(8, b"\x01"))
        self.assertEqual([e for e in jtag_log() if e.startswith("pulse")],
                         ["pulse 6"])
        ctl("jtag clear")
        self.ok(CPU_JTAG, SHIFT_DR, shift_payload(8, b"\x01"))
        self.assertEqual([e for e in jtag_log() if e.startswith("pulse")], [])
        self.ok(CPU_JTAG, TERM_SET, u32(1) + u32(1))
        self.ok(CPU_JTAG, 19, u32(5) * 4)

    def test_tap_state_set(self):
        self.ok(CPU_JTAG, TAP_SET, u32(0))
        self.assertEqual(jtag_log(), ["state reset=1 from=16 end=0 tck=10"])
        self.assertEqual(self.ok(CPU_JTAG, TAP_GET), u32(0))
        ctl("jtag clear")
        self.ok(CPU_JTAG, TAP_SET, u32(4))
        self.assertEqual(jtag_log(), [])
        self.assertEqual(self.ok(CPU_JTAG, TAP_GET), u32(4))

    def test_shift_lengths_refused_with_nothing_shifted(self):
        rows = [
            # name, options, bits, data, result
            ("short data", [], 17, b"\x00\x00", 1002),
            ("all-ones bit count", [], 0xFFFFFFFF, b"", 1002),
            ("repeat below -1", [(REPEAT_SET, bytes(5) + u32(-2) + b"\x01")],
             8, b"\x00", 2001),
            ("result above 4 MiB", [(REPEAT_SET, bytes(5) + u32(5) +
                                     b"\x01")], 8 * 1024 * 1024,
             bytes(1024 * 1024), 2001),
            ("expected bits above the shift",
             [(TDO_SET, bytes(4) + s(b"") + s(b"") + u32(16) + s(b"\xFF\xFF") +
               s(b"\x00\x00")),
              (RETRY_SET, bytes(5) + u32(1) + b"\x01")], 8, b"\x00", 1002),
        ]
        for name, options, bits, data, result in rows:
            with self.subTest(name):
                for method, payload in options:
                    self.ok(CPU_JTAG, method, payload)
                ctl("jtag clear")
                self.assertEqual(self.call(CPU_JTAG, SHIFT_DR,
                                           shift_payload(bits, data)),
                                 (result, u32(0)))
                self.assertEqual(jtag_log(), [])
                for method in (RETRY_SET, REPEAT_SET):
                    self.ok(CPU_JTAG, method, bytes(10))

    def test_expected_tdo_set_checks_every_array_first(self):
        self.assertEqual(self.call(CPU_JTAG, TDO_SET, u32(8) + s(b"\x0F") +
                                   s(b"\x05") + u32(16) + s(b"\xFF") +
                                   s(b"\x00\x00"))[0], 1002)
        self.assertEqual(self.ok(CPU_JTAG, 10),
                         u32(0) + s(b"") + s(b"") + u32(0) + s(b"") + s(b""))

    def test_trst(self):
        self.ok(CPU_JTAG, IO_TRST_SET, bools(True, False))
        self.assertEqual(ctl("line get JTAG_TRST_N"), "0")
        self.assertEqual(self.ok(CPU_JTAG, IO_TRST_GET), bools(True, True))
        ctl("line fault JTAG_TRST_N request-fail")
        self.assertEqual(self.call(CPU_JTAG, IO_TRST_SET,
                                   bools(False, False))[0], 1011)
        ctl("line fault JTAG_TRST_N clear")
        self.ok(CPU_JTAG, IO_TRST_SET, bools(False, False))
        self.assertEqual(ctl("line get JTAG_TRST_N"), "1")


class CsJtag(DebugBoard):
    def test_frequency_is_held_to_5_mhz(self):
        for divisor in (39, 0):
            with self.subTest(divisor=divisor):
                self.ok(CS1_JTAG, FREQ_SET, u32(divisor))
                self.assertEqual(self.ok(CS1_JTAG, FREQ_GET),
                                 f64_of(200000000.0) + u32(38))

    def test_header_status_and_quiet_shifts(self):
        self.assertEqual(self.ok(CS_JTAG1, 8), u32(1) + s("TULKA+") +
                         bools(True, False, False) + u32(0))
        tdo = pc.Reader(self.ok(CS1_JTAG, SHIFT_DR,
                                shift_payload(16, b"\xAB\xCD"))).string()
        self.assertEqual(tdo, bytes(2))
        self.assertEqual(xfers(), [])


class Tulka(DebugBoard):
    def test_dbreq(self):
        self.ok(TULKA, 9, bools(True))
        self.assertEqual(ctl("line get TULKA_DBREQ_L"), "0")
        self.assertEqual(self.ok(TULKA, 8), bools(True))
        self.ok(TULKA, 9, bools(False))
        self.assertEqual(ctl("line get TULKA_DBREQ_L"), "1")
        ctl("line fault TULKA_DBREQ_L absent")
        self.ok(TULKA, 9, bools(True))
        self.assertEqual(self.ok(TULKA, 8), bools(False))

    def test_pulse_width(self):
        self.assertEqual(self.ok(TULKA, 31), u32(24750))
        for clocks, back in ((110, 100), (113, 125)):
            with self.subTest(clocks=clocks):
                self.ok(TULKA, 30, u32(clocks))
                self.assertEqual(self.ok(TULKA, 31), u32(back))

    def test_dbrdy_and_mask(self):
        self.assertEqual(self.ok(TULKA, 33), u32(8) + bytes(8))
        self.ok(TULKA, 32, s(b"\x01\x00\x01"))
        self.assertEqual(self.ok(TULKA, 33),
                         u32(8) + bools(1, 0, 1, 0, 0, 0, 0, 0))
        self.assertEqual(self.ok(TULKA, 10), u32(8) + bools(1) + bytes(7))

    def test_triggers(self):
        def setup(channel, width):
            return b"".join(u32(v) for v in (channel, 1, 2, 3, 4, 5, 6, width))

        self.assertEqual(self.call(TULKA, 20, setup(2, 100))[0], 2008)
        self.assertEqual(self.ok(TULKA, 21, u32(2)), bytes(24) + u32(40))
        self.ok(TULKA, 20, setup(0, 100))
        fields = b"".join(u32(v) for v in (1, 2, 3, 4, 5, 6))
        self.assertEqual(self.ok(TULKA, 21, u32(0)), fields + u32(120))
        self.ok(TULKA, 20, setup(1, 10))
        self.assertEqual(self.ok(TULKA, 21, u32(0)), fields + u32(40))
        self.assertEqual(self.ok(TULKA, 21, u32(5)), bytes(24) + u32(40))

    def test_dbreq_on_trigger_and_fixed_answers(self):
        self.ok(TULKA, 24, bools(False) + u32(7) + bools(True) + u32(9))
        self.assertEqual(self.ok(TULKA, 25),
                         bools(False) + u32(2) + bools(False) + u32(3))
        self.ok(TULKA, 24, bools(True) + u32(7) + bools(True) + u32(9))
        self.assertEqual(self.ok(TULKA, 25),
                         bools(True) + u32(7) + bools(True) + u32(9))
        self.assertEqual(self.ok(TULKA, 13), f64(0x41779A7B000A2339))
        self.assertEqual(self.ok(TULKA, 12), u32(1) + s("TULKA+") +
                         bools(True, False, False) + u32(0))

    def test_power_ok_follows_post_complete(self):
        for level, ok in (("1", True), ("0", False)):
            ctl(f"line set MON_POST_COMPLETE {level}")
            self.assertEqual(self.ok(TULKA, 19), bools(ok))
        ctl("line set MON_POST_COMPLETE 1")
        ctl("line fault MON_POST_COMPLETE absent")
        try:
            self.assertEqual(self.ok(TULKA, 19), bools(False))
        finally:
            ctl("line fault MON_POST_COMPLETE clear")


class Relays(DebugBoard):
    SCALE = "0.1"

    def test_set_closes_the_contact(self):
        self.ok(RELAY0, 8, bools(True))
        self.assertEqual(ctl("line get ASSERT_PWR_BTN_L"), "0")
        self.assertEqual(self.ok(RELAY0, 9), bools(True))
        self.ok(RELAY0, 8, bools(False))
        self.assertEqual(ctl("line get ASSERT_PWR_BTN_L"), "1")
        ctl("line fault ASSERT_PWR_BTN_L request-fail")
        self.ok(RELAY0, 8, bools(True))
        self.assertEqual(self.ok(RELAY0, 9), bools(True))
        ctl("line fault ASSERT_PWR_BTN_L clear")
        self.ok(RELAY0, 8, bools(False))

    def test_toggle_pulses_the_button(self):
        w = Control()
        self.assertEqual(w.ask("line watch ASSERT_RST_BTN_L both"), "1")
        self.ok(RELAY0 + 1, 10, u32(200))
        events = []
        deadline = time.monotonic() + 30
        while len(events) < 2 and time.monotonic() < deadline:
            events += w.pending_events(0.05)
        w.close()
        self.assertEqual([e.split()[1] for e in events],
                         ["falling", "rising"])
        t = [int(e.split()[2]) + int(e.split()[3]) / 1e9 for e in events]
        # 200 ms on the clock scaled by 0.1.
        self.assertGreaterEqual(t[1] - t[0], 0.019)
        self.assertLess(t[1] - t[0], 5.0)
        self.assertEqual(self.ok(RELAY0 + 1, 9), bools(False))
        self.assertEqual(self.call(RELAY0 + 1, 10, u32(60001))[0], 2000)
        self.assertEqual(ctl("line get ASSERT_RST_BTN_L"), "1")

    def test_qeb_mux_keeps_any_setting(self):
        self.ok(QEB_MUX, 9, b"\x07")
        self.assertEqual(self.ok(QEB_MUX, 8), b"\x07")


def entries(data):
    r = pc.Reader(data)
    out = []
    for _ in range(r.u32()):
        code, offset, flag = r.byte(), r.byte(), r.byte()
        stamp = struct.unpack(">Q", r.take(8))[0]
        out.append((code, offset, flag, stamp))
    return out


class Lpc(DebugBoard):
    def test_post_codes_from_the_kcs_snapshot(self):
        ctl("kcs snapshot 4:3:250 6:4:10 codes 112233445566")
        self.assertEqual(entries(self.ok(POST, 10)), [
            (0x11, 0, 0, 3250), (0x22, 1, 0, 3250), (0x33, 2, 0, 3250),
            (0x44, 3, 0, 3250), (0x55, 0, 0, 4010), (0x66, 1, 0, 4010)])
        self.assertEqual(self.ok(POST, 12), u32(6) + bytes(4))
        ctl("kcs snapshot 4:1:1 4:2:2 8:4:4 codes 0102030405060708")
        self.assertEqual([e[0] for e in entries(self.ok(POST, 10))],
                         [1, 2, 3, 4, 5, 6, 7, 8])
        ctl("kcs snapshot 6:0:7 codes 010203040506")
        self.assertEqual(entries(self.ok(POST, 10)),
                         [(c, 0, 0, 7) for c in range(1, 7)])

    def test_forged_snapshots_give_only_what_the_buffer_holds(self):
        many = struct.pack("<H", 60000) + (
            struct.pack("<HHHHH", 0, 65535, 0, 1, 2) * 3)
        ctl("kcs raw " + many.hex())
        # Record 0 holds the whole code area; the rest add nothing.
        got = entries(self.ok(POST, 10))
        self.assertEqual(len(got), 4096)
        self.assertEqual(self.ok(POST, 12)[:4], u32(0))
        descending = struct.pack("<H", 3) + b"".join(
            struct.pack("<HHHHH", 0, end, 0, 0, 5) for end in (9, 5, 2))
        ctl("kcs raw " + descending.hex())
        self.assertEqual(len(entries(self.ok(POST, 10))), 9)
        self.assertIn("KCS snapshot", self.d.log())

    def test_missing_kcs_device(self):
        ctl("kcs missing")
        self.assertEqual(self.call(POST, 10), (1006, u32(0)))
        self.assertEqual(self.call(POST, 12)[0], 1006)

    def test_ports_rom_types_and_fixed_answers(self):
        self.assertEqual(self.ok(POST, 15), b"\x00")
        self.ok(POST, 14, b"\x03")
        self.assertEqual(self.ok(POST, 15), b"\x03")
        self.assertEqual(self.call(POST, 14, b"\x04")[0], 2002)
        self.ok(POST, 14, b"\x00")
        self.assertEqual(self.ok(POST, 8), u32(0xDEADBEEF))
        self.assertEqual(self.ok(POST, 9), u32(512))
        self.ok(ROM, 11, b"\x02")
        self.assertEqual(self.ok(ROM, 10), b"\x00")
        self.assertEqual(self.call(ROM, 11, b"\x04")[0], 2007)
        self.assertEqual(self.ok(ROM, 14), u32(2097152))
        self.assertEqual(self.ok(ROM, 12, u32(0) + u32(16)), s(bytes(16)))
        self.assertEqual(self.call(ROM, 12, u32(0) + u32(0x200001)),
                         (2001, u32(0)))
        self.assertEqual(self.ok(LPC, 8), u32(1) + s("LPC") + bools(True))


if __name__ == "__main__":
    private_network()
    os.chdir("/")
    unittest.main(verbosity=2)
