# SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
"""Hosts on the CAN bus through unmodified python-can: slcan on the pseudo-terminal, socketcand on TCP."""

import unittest

import can

import harness

CONNECT = [0xFF, 0x00]
CAN_CONNECT_ANSWER = bytes.fromhex("ff10000808000101")


def request(bus, packet, timeout=1.0):
    """One XCP packet on 0x667, the answer from 0x7E1 (None when nothing comes)."""
    bus.send(can.Message(arbitration_id=0x667, is_extended_id=False, data=packet))
    while True:
        msg = bus.recv(timeout)
        if msg is None:
            return None
        # python-can's socketcand reader marks every frame extended, so only the number is compared.
        if msg.arbitration_id == 0x7E1:
            return bytes(msg.data)


def session(test, bus):
    for _ in range(10):  # the bootloader may still be bringing the controller up
        answer = request(bus, CONNECT, timeout=0.3)
        if answer:
            break
    test.assertEqual(answer, CAN_CONNECT_ANSWER)
    test.assertEqual(request(bus, [0xFA, 0x00]), bytes.fromhex("ff00000007000000"))
    test.assertEqual(request(bus, [0xF5, 0x07]), b"\xffKavrion")


def slcan_bus(board, bitrate):
    return can.Bus(interface="slcan", channel=board.endpoint("can-slcan"), bitrate=bitrate, sleep_after_open=0)


class CanXcp(unittest.TestCase):
    def test_dropped_frames_are_lost_either_way_and_the_link_goes_on(self):
        with harness.Board("--stop-after", "30000") as board:
            with slcan_bus(board, 500000) as bus:
                session(self, bus)
                # The lost frames here are requests: the firmware never sees them, so nothing answers.
                for command, lost in (("can drop", 1), ("can drop 2", 2)):
                    board.command(command)
                    board.wait_for(rf"^can: the next {lost} frames? lost \(control\)$")
                    for _ in range(lost):
                        self.assertIsNone(request(bus, CONNECT, timeout=0.3))
                    self.assertEqual(request(bus, CONNECT), CAN_CONNECT_ANSWER)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def in_a_session(self, disturb):
        """A session over slcan, disturb(board, bus), and a session again."""
        with harness.Board("--stop-after", "30000") as board:
            with slcan_bus(board, 500000) as bus:
                session(self, bus)
                disturb(board, bus)
                session(self, bus)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_corrupted_frames_are_sent_again_and_the_session_goes_on(self):
        def corrupt(board, bus):
            # The request and then the answer meet bit errors; both senders send again.
            board.command("can corrupt 4")
            board.wait_for(r"^can: a bit error in each of the next 4 frames on the bus \(control\)$")
        self.in_a_session(corrupt)

    def test_after_bus_off_the_bootloader_comes_back_on_the_bus(self):
        def bus_off(board, bus):
            board.command("can bus-off")
            board.wait_for(r"^can: the controller's frames fail until it is bus-off \(control\)$")
            # The answer goes down in bit errors, and waits in its mailbox for the way back.
            request(bus, CONNECT, timeout=0.5)
            board.wait_for(r"^can: the controller is bus-off at ")
            board.wait_for(r"^can: the controller is back on the bus at ", timeout=5)
            while bus.recv(0.2) is not None:
                pass
        self.in_a_session(bus_off)

    def test_a_transceiver_powered_after_start_up_brings_the_link_up(self):
        with harness.Board("--stop-after", "30000") as board:
            board.command("can transceiver off")
            board.wait_for(r"^can: the transceiver is off \(control\)$")
            # The bootloader starts anew with the transceiver still off: its controller cannot join.
            board.command("reset")
            board.wait_for(r"^reset \(control\)$")
            with slcan_bus(board, 500000) as bus:
                for _ in range(3):
                    self.assertIsNone(request(bus, CONNECT, timeout=0.3))
                board.command("can transceiver on")
                board.wait_for(r"^can: the transceiver is on \(control\)$")
                session(self, bus)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_slcan_at_500k_connect_get_id_upload_answer_byte_exact(self):
        with harness.Board("--stop-after", "30000") as board:
            with slcan_bus(board, 500000) as bus:
                session(self, bus)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_socketcand_connect_get_id_upload_answer_byte_exact(self):
        with harness.Board("--stop-after", "30000", "--can-socketcand", "0") as board:
            host, port = board.endpoint("can-socketcand").split(":")
            with can.Bus(interface="socketcand", channel="can0", host=host, port=int(port)) as bus:
                session(self, bus)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)

    def test_slcan_at_another_bit_rate_sees_no_traffic(self):
        with harness.Board("--stop-after", "30000") as board:
            with slcan_bus(board, 250000) as bus:
                for _ in range(3):
                    self.assertIsNone(request(bus, CONNECT, timeout=0.3))
            # The same bus at the right rate works.
            with slcan_bus(board, 500000) as bus:
                session(self, bus)
            board.command("quit")
            self.assertEqual(board.finish(), 0, board.stderr)


if __name__ == "__main__":
    harness.main()
