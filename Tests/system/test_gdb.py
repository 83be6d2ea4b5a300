# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""The GDB server: gdb-multiarch attaches to a board with the sample application preloaded, breaks
at main, reads and writes a variable, steps, watches SRAM and continues; a raw protocol client
interrupts a running core, and virtual time stands still while it is halted."""

import os
import re
import socket
import subprocess
import time
import unittest

import harness

TICKS = "'(anonymous namespace)::ticks'"


def app_elf():
    return os.path.splitext(harness.ARGS.app)[0] + ".elf"


class Rsp:
    """A GDB remote protocol client, as small as a test needs."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""

    def send_raw(self, data):
        self.sock.sendall(data)

    def packet(self, payload):
        body = payload.encode()
        self.sock.sendall(b"$" + body + b"#%02x" % (sum(body) & 0xFF))

    def reply(self):
        """The next packet's payload (acknowledgements before it are skipped)."""
        while True:
            m = re.search(rb"\$([^#]*)#([0-9a-f]{2})", self.buf)
            if m:
                self.buf = self.buf[m.end():]
                assert int(m.group(2), 16) == sum(m.group(1)) & 0xFF, "bad checksum from the board"
                return m.group(1).decode()
            data = self.sock.recv(4096)
            if not data:
                raise AssertionError("the board closed the connection")
            self.buf += data

    def ask(self, payload):
        self.packet(payload)
        return self.reply()

    def close(self):
        self.sock.close()


def le32(hex8):
    return int.from_bytes(bytes.fromhex(hex8), "little")


class GdbMultiarch(unittest.TestCase):
    def test_break_at_main_read_step_watch_and_continue(self):
        with harness.Board("--preload", harness.ARGS.app, "--gdb", "0", "--gdb-wait", "-v") as board:
            port = int(board.wait_for(r"^gdb: 127\.0\.0\.1:(\d+) \(halted until the debugger continues\)$")[0]
                       .group(1))
            script = [
                "set pagination off", "set confirm off", f"file {app_elf()}", f"target remote 127.0.0.1:{port}",
                "info registers pc", "print/x *(unsigned *)0x08000004", "break main", "continue", f"print {TICKS}",
                "stepi", "info registers pc xpsr primask msp",
                f"watch {TICKS}", "continue", "delete",
                f"set var {TICKS} = 1000", f"print {TICKS}",
                "monitor power-cycle", "detach",
            ]
            args = ["gdb-multiarch", "-batch", "-nx"] + [a for line in script for a in ("-ex", line)]
            gdb = subprocess.run(args, capture_output=True, text=True, timeout=120)
            out = gdb.stdout + gdb.stderr
            self.assertEqual(gdb.returncode, 0, out)
            # Halted at the bootloader's reset vector until the debugger let it go.
            pc = int(re.search(r"^pc\s+(0x[0-9a-f]+)", out, re.M).group(1), 16)
            reset_vector = int(re.search(r"^\$1 = (0x[0-9a-f]+)", out, re.M).group(1), 16)
            self.assertEqual(pc, reset_vector & ~1)
            self.assertIn("Breakpoint 1, main () at Apps/blinky/main.cpp", out)
            self.assertIn("$2 = 0", out)  # no SysTick yet: main has not started it
            m = re.search(r"pc\s+(0x[0-9a-f]+)\s+0x[0-9a-f]+ <main\(\)\+2>", out)
            self.assertIsNotNone(m, out)  # one 16-bit instruction on
            self.assertRegex(out, r"xpsr\s+0x[0-9a-f]*1000000\s")  # Thumb state
            self.assertRegex(out, r"primask\s+0x0\s")
            self.assertRegex(out, r"msp\s+0x20007[0-9a-f]{3}\s")
            self.assertRegex(out, r"Hardware watchpoint 2: .*\n+Old value = 0\nNew value = 1")
            self.assertIn("$3 = 1000", out)
            board.wait_for(r"^power cycle \(gdb\)$")
            # Detached, it runs on: the application starts again after the power cycle and blinks.
            _, at = board.wait_for(r"^power cycle \(gdb\)$")
            board.wait_for(r"^user program started at 5\d\d\.\d ms", after=at)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


class Protocol(unittest.TestCase):
    def test_interrupt_halts_and_virtual_time_stands_still_while_halted(self):
        with harness.Board("--gdb", "0") as board:
            port = int(board.wait_for(r"^gdb: 127\.0\.0\.1:(\d+)$")[0].group(1))
            rsp = Rsp(port)
            try:
                self.assertEqual(rsp.ask("?"), "S05")  # attached: halted
                xml = rsp.ask("qXfer:features:read:target.xml:0,fff")
                self.assertTrue(xml.startswith("l"), xml[:40])
                for reg in ("xpsr", "msp", "psp", "primask", "control"):
                    self.assertIn(f'name="{reg}"', xml)
                rsp.packet("c")
                time.sleep(0.3)
                rsp.send_raw(b"\x03")
                self.assertEqual(rsp.reply(), "S02")
                # SysTick's current value and the core's registers do not move while halted.
                first = (rsp.ask("me000e018,4"), rsp.ask("g"))
                time.sleep(0.3)
                self.assertEqual((rsp.ask("me000e018,4"), rsp.ask("g")), first)
                # Running again, they do.
                rsp.packet("c")
                time.sleep(0.2)
                rsp.send_raw(b"\x03")
                self.assertEqual(rsp.reply(), "S02")
                self.assertNotEqual(rsp.ask("me000e018,4"), first[0])
            finally:
                rsp.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_packets_answered_as_the_protocol_wants(self):
        with harness.Board("--gdb", "0", "--gdb-wait") as board:
            port = int(board.wait_for(r"^gdb: 127\.0\.0\.1:(\d+) ")[0].group(1))
            rsp = Rsp(port)
            try:
                cases = [
                    ("m20000000,4", r"^[0-9a-f]{8}$"),
                    ("M20000000,4:78563412", r"^OK$"),
                    ("m20000000,4", r"^78563412$"),
                    ("m30000000,4", r"^E01$"),           # nothing there
                    ("P0=efbeadde", r"^OK$"),
                    ("p0", r"^efbeadde$"),
                    ("p15", r"^E01$"),                   # no such register
                    ("Z2,08000000,4", r"^E01$"),         # watchpoints on SRAM only
                    ("Z3,20000000,4", r"^$"),            # read watchpoints: not offered
                    ("vBogus", r"^$"),
                ]
                for packet, answer in cases:
                    with self.subTest(packet=packet):
                        self.assertRegex(rsp.ask(packet), answer)
                # An unknown monitor command is answered with the list of them, then OK.
                self.assertEqual(bytes.fromhex(rsp.ask("qRcmd," + b"bogus".hex())[1:]),
                                 b"monitor commands: reset, power-cycle\n")
                self.assertEqual(rsp.reply(), "OK")
                # A packet with a bad checksum is refused with '-', and the next one is served.
                rsp.send_raw(b"$g#00")
                self.assertEqual(rsp.ask("p0"), "efbeadde")
            finally:
                rsp.close()
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
