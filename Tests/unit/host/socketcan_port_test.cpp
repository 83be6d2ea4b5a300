// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// SocketCAN without a CAN interface: the frames and the filter as the kernel takes them, and a
// message that says what to do for every way the kernel or the bus can refuse.
#include "Host/kavrion/socketcan_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "Host/kavrion/errors.h"

namespace kavrion {
namespace {

TEST(SocketCan, FramesKeepIdentifierKindRemoteAndDataBothWays) {
  struct Case {
    chip::CanFrame frame;
    canid_t kernel_id;
  };
  const std::vector<Case> cases = {
      {{.id = 0x667, .dlc = 2, .data = {0xFF, 0x00}}, 0x667},
      {{.id = 0x7FF, .dlc = 8, .data = {1, 2, 3, 4, 5, 6, 7, 8}}, 0x7FF},
      {{.id = 0x1ABCDE01, .extended = true, .dlc = 1, .data = {0xFC}}, 0x1ABCDE01 | CAN_EFF_FLAG},
      {{.id = 0x7E1, .remote = true, .dlc = 0}, 0x7E1 | CAN_RTR_FLAG},
  };
  for (const auto& c : cases) {
    const can_frame kernel = socketcan::ToKernel(c.frame);
    EXPECT_EQ(kernel.can_id, c.kernel_id);
    EXPECT_EQ(kernel.can_dlc, c.frame.dlc);
    const chip::CanFrame back = socketcan::FromKernel(kernel);
    EXPECT_EQ(back.id, c.frame.id);
    EXPECT_EQ(back.extended, c.frame.extended);
    EXPECT_EQ(back.remote, c.frame.remote);
    EXPECT_EQ(back.dlc, c.frame.dlc);
    EXPECT_EQ(back.data, c.frame.data);
  }
  // A length past 8 from a driver is read as the 8 bytes a classic frame holds.
  can_frame wide{};
  wide.can_id = 0x7E1;
  wide.can_dlc = 15;
  EXPECT_EQ(socketcan::FromKernel(wide).dlc, 8);
}

TEST(SocketCan, FilterPassesTheBoardsAnswersAloneOfTheirKind) {
  // The kernel's rule: a frame passes when (id ^ filter id) & mask is 0.
  auto passes = [](const can_filter& f, canid_t id) { return ((id ^ f.can_id) & f.can_mask) == 0; };
  const can_filter standard = socketcan::AnswerFilter({});
  EXPECT_TRUE(passes(standard, 0x7E1));
  EXPECT_FALSE(passes(standard, 0x667));                 // our own requests, echoed by some adapters
  EXPECT_FALSE(passes(standard, 0x7E0));                 // another node
  EXPECT_FALSE(passes(standard, 0x7E1 | CAN_EFF_FLAG));  // the same number as an extended identifier
  EXPECT_FALSE(passes(standard, 0x7E1 | CAN_RTR_FLAG));  // a remote frame carries no answer
  const can_filter extended =
      socketcan::AnswerFilter({.to_board = 0x18DA00F1, .from_board = 0x18DAF100, .extended = true});
  EXPECT_TRUE(passes(extended, 0x18DAF100 | CAN_EFF_FLAG));
  EXPECT_FALSE(passes(extended, 0x18DAF101 | CAN_EFF_FLAG));
  EXPECT_FALSE(passes(extended, 0x100));  // a standard identifier equal to the low bits
}

TEST(SocketCan, EveryFailureSaysWhatToDoOnOneLine) {
  using socketcan::Step;
  struct Case {
    Step step;
    int error;
    std::vector<const char*> says;
  };
  const std::vector<Case> cases = {
      {Step::kSocket, EAFNOSUPPORT, {"no CAN sockets", "sudo modprobe can-raw", "vcan", "slcan:PATH"}},
      {Step::kSocket, EPROTONOSUPPORT, {"sudo modprobe can-raw"}},
      {Step::kSocket, EMFILE, {"cannot open a CAN socket", "Too many open files"}},
      {Step::kInterface,
       ENODEV,
       {"no interface can1", "ip -br link show type can", "sudo ip link set can1 up type can bitrate 500000"}},
      {Step::kNotCan, 0, {"can1 is not a CAN interface", "ip -br link show type can"}},
      {Step::kDown, 0, {"can1 is down", "sudo ip link set can1 up type can bitrate 500000"}},
      {Step::kSend, ENOBUFS, {"transmit queue is full", "acknowledges", "500 kbit/s", "ip -details link show can1"}},
      {Step::kSend, ENETDOWN, {"went down", "sudo ip link set can1 up type can bitrate 500000"}},
      {Step::kReceive, ENETDOWN, {"went down"}},
  };
  for (const auto& c : cases) {
    const std::string message = socketcan::Failure(c.step, c.error, "can1");
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    for (const char* part : c.says) EXPECT_NE(message.find(part), std::string::npos) << part << " in: " << message;
  }
}

TEST(SocketCan, OnlyBusOffAmongTheErrorFramesEndsTheWork) {
  can_frame bus_off{};
  bus_off.can_id = CAN_ERR_FLAG | CAN_ERR_BUSOFF;
  const auto message = socketcan::ErrorFrame(bus_off, "can0");
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("bus-off"), std::string::npos);
  EXPECT_NE(message->find("sudo ip link set can0 up type can bitrate 500000 restart-ms 100"), std::string::npos);

  can_frame no_ack{};  // while the board resets nobody acknowledges, and CONNECT goes on
  no_ack.can_id = CAN_ERR_FLAG | CAN_ERR_ACK;
  EXPECT_FALSE(socketcan::ErrorFrame(no_ack, "can0"));
  can_frame data{};
  data.can_id = CAN_ERR_BUSOFF;  // a data frame whose identifier has the same bits
  EXPECT_FALSE(socketcan::ErrorFrame(data, "can0"));
  EXPECT_EQ(socketcan::kErrorMask & CAN_ERR_ACK, 0u);
}

// Whatever this machine's kernel has, an interface that is not there is refused with what to do.
TEST(SocketCan, AnInterfaceThatIsNotThereIsRefusedWithWhatToDo) {
  try {
    OpenLink("socketcan:kvrnone0", {});
    FAIL() << "opened";
  } catch (const LinkError& e) {
    const std::string message = e.what();
    const bool no_sockets = message.find("sudo modprobe can-raw") != std::string::npos;
    const bool no_interface = message.find("no interface kvrnone0") != std::string::npos &&
                              message.find("sudo ip link set kvrnone0 up type can bitrate 500000") != std::string::npos;
    EXPECT_TRUE(no_sockets || no_interface) << message;
  }
}

}  // namespace
}  // namespace kavrion
