# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Runs kavrion-vboard for the system tests and talks XCP to it as a host would."""

import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import serial

ARGS = None

# Every board of a run comes up with the SRAM pattern of one seed: KVR_SRAM_SEED's when it is set,
# otherwise one drawn for the run, and told when a test fails so that the run can be repeated.
SRAM_SEED = os.environ.get("KVR_SRAM_SEED") or str(random.getrandbits(32))
os.environ["KVR_SRAM_SEED"] = SRAM_SEED


def main():
    """unittest.main() after the paths that ctest passes."""
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--vboard", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--programs", required=True)
    parser.add_argument("--kavrion", help="the host tool, for the tests that drive it")
    parser.add_argument("--host-tree", help="the host build tree, for the tests that install it")
    ARGS, rest = parser.parse_known_args()
    run = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    if not run.result.wasSuccessful():
        print(f"SRAM power-on seed of this run: {SRAM_SEED} (KVR_SRAM_SEED={SRAM_SEED} repeats it)")
        sys.exit(1)


class Board:
    """One run of the virtual board; its output lines are collected as they come."""

    def __init__(self, *extra, flash_image=None, firmware=None, stdin=subprocess.PIPE):
        """firmware: the bootloader image (the build's by default); "" runs the flash image's own.
        stdin: what the board reads its commands from (a pipe that command() writes to)."""
        self._dir = tempfile.TemporaryDirectory()
        self.flash_image = flash_image or os.path.join(self._dir.name, "flash.bin")
        firmware = ARGS.firmware if firmware is None else firmware
        cmd = [ARGS.vboard, *(["--firmware", firmware] if firmware else []), "--flash-image", self.flash_image,
               *extra]
        self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = []
        self.stderr = ""
        self._eof = False
        self._seen = threading.Condition()
        self._readers = [threading.Thread(target=self._read, daemon=True),
                         threading.Thread(target=self._read_err, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._seen:
                self.lines.append(line.rstrip("\n"))
                self._seen.notify_all()
        with self._seen:
            self._eof = True
            self._seen.notify_all()

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    def wait_for(self, pattern, timeout=30.0, after=0):
        """The first match of pattern in the lines from index after on; fails the test on timeout."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._seen:
            while True:
                for i in range(after, len(self.lines)):
                    m = regex.search(self.lines[i])
                    if m:
                        return m, i
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    raise AssertionError(f"no line matching {pattern!r}; output:\n" + "\n".join(self.lines[-40:]))
                self._seen.wait(min(left, 0.2))

    def endpoint(self, name):
        return self.wait_for(rf"^{name}: (\S+)$")[0].group(1)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self, timeout=60.0):
        """Waits for the run to end and for both of its streams to be read whole; returns its exit
        status. self.stderr is complete only after this."""
        status = self.proc.wait(timeout)
        self._join_readers(timeout)
        return status

    def _join_readers(self, timeout):
        for reader in self._readers:
            reader.join(timeout)
            if reader.is_alive():
                raise AssertionError("the board's output was not read to its end")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for reader in self._readers:
            reader.join(5.0)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is None:
                continue
            try:
                stream.close()
            except OSError:
                pass  # the reader may still hold it; it ends with the process
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SerialHost:
    """XCP over the length-prefixed serial frames, through pyserial."""

    def __init__(self, port, baud=57600):
        self.port = serial.Serial(port, baud, timeout=2)
        self.port.reset_input_buffer()

    def request(self, packet, timeout=2.0):
        self.port.timeout = timeout
        self.port.write(bytes([len(packet)]) + bytes(packet))
        length = self.port.read(1)
        if not length:
            return None
        return self.port.read(length[0])

    def connect(self, attempts=20):
        """CONNECT, repeated until the bootloader has its USART up, as a host tool does."""
        for _ in range(attempts):
            answer = self.request([0xFF, 0x00], timeout=0.25)
            if answer:
                return answer
            self.port.reset_input_buffer()
        raise AssertionError("no answer to CONNECT")

    def close(self):
        self.port.close()


def read_hex(path):
    """{address: byte} of an Intel HEX file."""
    data, base = {}, 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith(":"):
                continue
            rec = bytes.fromhex(line[1:])
            length, offset, kind = rec[0], (rec[1] << 8) | rec[2], rec[3]
            if kind == 0:
                for i in range(length):
                    data[base + offset + i] = rec[4 + i]
            elif kind == 4:
                base = ((rec[4] << 8) | rec[5]) << 16
            elif kind == 1:
                break
    return data


def program_over_serial(host, image, connect=True):
    """The programming sequence of a host tool: erase the user area, program the image, close.
    connect=False goes on in the session that is open."""
    ok = bytes([0xFF])
    if connect:
        assert host.connect()[0] == 0xFF
    assert host.request([0xD2])[0] == 0xFF
    assert host.request([0xF6, 0, 0, 0, *0x08002800.to_bytes(4, "little")]) == ok
    assert host.request([0xD1, 0, 0, 0, *0x3D800.to_bytes(4, "little")], timeout=20) == ok
    program_bytes(host, image, sorted(image))
    assert host.request([0xD0, 0], timeout=5) == ok


def program_bytes(host, image, addrs):
    """PROGRAM of the image's bytes at addrs, in that order: runs of up to 62, each after a SET_MTA."""
    ok = bytes([0xFF])
    i = 0
    while i < len(addrs):
        start = addrs[i]
        chunk = []
        while i < len(addrs) and addrs[i] == start + len(chunk) and len(chunk) < 62:
            chunk.append(image[addrs[i]])
            i += 1
        assert host.request([0xF6, 0, 0, 0, *start.to_bytes(4, "little")]) == ok
        assert host.request([0xD0, len(chunk), *chunk]) == ok, f"PROGRAM at 0x{start:08X} refused"


def test_app(name, ext="hex"):
    """An application of Tests/apps, as the firmware tree builds it."""
    return os.path.join(os.path.dirname(ARGS.firmware), "Tests", "apps", f"kavrion-test-{name}.{ext}")


def kavrion(*args, timeout=120, **kwargs):
    """Runs the host tool; its output and exit status come back in a CompletedProcess."""
    return subprocess.run([ARGS.kavrion, *map(str, args)], capture_output=True, text=True, timeout=timeout, **kwargs)


def write_hex(path, data):
    """Writes {address: byte} as Intel HEX, 16 bytes a record."""
    lines, upper = [], None
    addrs = sorted(data)
    i = 0
    while i < len(addrs):
        start = addrs[i]
        chunk = []
        while i < len(addrs) and addrs[i] == start + len(chunk) and len(chunk) < 16 and (start + len(chunk)) & 0xFFFF:
            chunk.append(data[addrs[i]])
            i += 1
        if not chunk:  # a record never crosses a 64 KB boundary
            chunk.append(data[addrs[i]])
            i += 1
        if start >> 16 != upper:
            upper = start >> 16
            lines.append(_hex_record(0, 4, upper.to_bytes(2, "big")))
        lines.append(_hex_record(start & 0xFFFF, 0, bytes(chunk)))
    lines.append(":00000001FF")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def _hex_record(offset, kind, payload):
    rec = bytes([len(payload), offset >> 8, offset & 0xFF, kind]) + payload
    return ":" + (rec + bytes([(-sum(rec)) & 0xFF])).hex().upper()


def signature_word(image):
    """The word the bootloader stores at 0x080028C0: the seven first vectors and it add up to zero."""
    words = [int.from_bytes(bytes(image[0x08002800 + 4 * i + k] for k in range(4)), "little") for i in range(7)]
    return (-sum(words)) & 0xFFFFFFFF
