// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// CAN frames through a Linux SocketCAN interface (can0, vcan0, slcan0 made by slcand).
#include "Host/kavrion/socketcan_port.h"

#include <fmt/core.h>
#include <linux/can/raw.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "Host/kavrion/can_link.h"
#include "Host/kavrion/errors.h"
#include "Host/kavrion/fd_io.h"

namespace kavrion {

namespace socketcan {

// The kernel keeps the frame's kind in the top bits of can_id: an extended id of 0x123 becomes
// 0x80000123. The id is not masked here, so it must already fit its 11 or 29 bits.
can_frame ToKernel(const chip::CanFrame& f) {
  can_frame frame{};
  frame.can_id = f.id | (f.extended ? CAN_EFF_FLAG : 0u) | (f.remote ? CAN_RTR_FLAG : 0u);
  // A classic CAN length code may go up to 15 but never stands for more than 8 data bytes, hence
  // the cap.
  frame.can_dlc = std::min<std::uint8_t>(f.dlc, CAN_MAX_DLEN);
  std::copy_n(f.data.begin(), CAN_MAX_DLEN, frame.data);
  return frame;
}

// The reverse of ToKernel: the flags are read from can_id and then masked off, so 0x80000123 gives
// the id 0x123 with extended set. Error frames have to be sorted out before, since their flag is
// not looked at here.
chip::CanFrame FromKernel(const can_frame& frame) {
  const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
  chip::CanFrame f{.id = frame.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK),
                   .extended = extended,
                   .remote = (frame.can_id & CAN_RTR_FLAG) != 0,
                   .dlc = std::min<std::uint8_t>(frame.can_dlc, CAN_MAX_DLEN)};
  std::copy_n(frame.data, CAN_MAX_DLEN, f.data.begin());
  return f;
}

can_filter AnswerFilter(const CanIds& ids) {
  // The kernel passes a frame when its can_id and this one agree in every bit of the mask. Having
  // both flags in the mask keeps out remote frames and frames of the other id width with the same
  // number: for a standard id 0x123 the mask is 0xC00007FF, so 0x80000123 does not pass.
  return {.can_id = ids.from_board | (ids.extended ? CAN_EFF_FLAG : 0u),
          .can_mask = (ids.extended ? CAN_EFF_MASK : CAN_SFF_MASK) | CAN_EFF_FLAG | CAN_RTR_FLAG};
}

// Builds the text only; the caller throws it. `error` is the errno of the failed call, or 0 for
// the steps where the call worked and its result was the problem (kNotCan, kDown).
std::string Failure(Step step, int error, const std::string& iface) {
  const std::string up = fmt::format("sudo ip link set {} up type can bitrate 500000", iface);
  const char* why = error ? std::strerror(error) : "";
  switch (step) {
    case Step::kSocket:
      if (error == EAFNOSUPPORT)
        return fmt::format(
            "socketcan: this system has no CAN sockets ({}): load the kernel's CAN modules with `sudo modprobe "
            "can-raw` (`sudo modprobe vcan` too for a virtual bus; in a container the host's kernel needs them), "
            "or use an adapter through slcan:PATH or socketcand:HOST:PORT",
            why);
      if (error == EPROTONOSUPPORT)
        return fmt::format("socketcan: the kernel has CAN but no raw CAN sockets ({}): `sudo modprobe can-raw`", why);
      return fmt::format("socketcan: cannot open a CAN socket: {}", why);
    case Step::kInterface:
      if (error == ENODEV)
        return fmt::format(
            "socketcan: no interface {}: `ip -br link show type can` lists the CAN interfaces (an adapter's "
            "appears once it is plugged in and its driver is loaded; an slcan adapter becomes one with `sudo "
            "slcand -o -s6 /dev/ttyACM1 {}`), then `{}`",
            iface, iface, up);
      return fmt::format("socketcan: cannot look up interface {}: {}", iface, why);
    case Step::kNotCan:
      return fmt::format("socketcan: {} is not a CAN interface: `ip -br link show type can` lists those", iface);
    case Step::kDown:
      return fmt::format("socketcan: {} is down: `{}` (a vcan interface: `sudo ip link set {} up`)", iface, up, iface);
    case Step::kBind: return fmt::format("socketcan: cannot bind to {}: {}", iface, why);
    case Step::kSend:
      if (error == ENOBUFS)
        return fmt::format(
            "socketcan:{}: the transmit queue is full, no node acknowledges the frames: check that the board is "
            "powered and wired (CANH, CANL, GND, 120 ohm at each end of the bus) and that {} runs at the "
            "board's 500 kbit/s (`ip -details link show {}` shows the bit rate and the controller's state)",
            iface, iface, iface);
      if (error == ENETDOWN) return fmt::format("socketcan:{}: the interface went down: `{}`", iface, up);
      return fmt::format("socketcan:{}: cannot send: {}", iface, why);
    case Step::kReceive:
      if (error == ENETDOWN) return fmt::format("socketcan:{}: the interface went down: `{}`", iface, up);
      return fmt::format("socketcan:{}: cannot receive: {}", iface, why);
  }
  // Reached only for a value that is none of the enumerators, as every case above returns.
  return fmt::format("socketcan:{}: {}", iface, why);
}

std::optional<std::string> ErrorFrame(const can_frame& frame, const std::string& iface) {
  // Both bits are needed: in an ordinary frame the bus-off bit (0x40) is just part of the id, as
  // in 0x140. Other controller errors give nullopt, and Receive passes over them.
  if ((frame.can_id & CAN_ERR_FLAG) == 0 || (frame.can_id & CAN_ERR_BUSOFF) == 0) return std::nullopt;
  return fmt::format(
      "socketcan:{}: the controller went bus-off after too many errors on the bus: check the wiring, the "
      "termination and that every node runs at 500 kbit/s, then restart it (`sudo ip link set {} down`, then "
      "`sudo ip link set {} up type can bitrate 500000 restart-ms 100`)",
      iface, iface, iface);
}

}  // namespace socketcan

namespace {

using socketcan::Failure;
using socketcan::Step;

class SocketCanPort : public CanPort {
 public:
  // The checks go from the general to the particular (CAN support, name, interface, kind, state),
  // so that each cause gets its own advice instead of a bare bind error. `ids` serves only to
  // build the filter and is not kept.
  SocketCanPort(const std::string& interface, const CanIds& ids) : interface_(interface) {
    fd_ = Fd(::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW));
    if (fd_.get() < 0) throw LinkError(Failure(Step::kSocket, errno, interface));
    ifreq ifr{};
    // The name must leave room for its terminating zero: a 16-byte field takes 15 characters.
    if (interface.empty() || interface.size() >= sizeof ifr.ifr_name)
      throw BadInput(fmt::format("socketcan: '{}' is not an interface name (1 to {} characters, such as can0)",
                                 interface, sizeof ifr.ifr_name - 1));
    std::memcpy(ifr.ifr_name, interface.c_str(), interface.size() + 1);  // the length is checked above
    if (::ioctl(fd_.get(), SIOCGIFINDEX, &ifr) != 0) throw LinkError(Failure(Step::kInterface, errno, interface));
    // Saved now because ifreq keeps its results in a union: the next ioctl writes the hardware
    // address over the index.
    const int index = ifr.ifr_ifindex;
    // When this query or the next one fails, nothing is concluded from it, and bind decides
    // whether the interface can be used.
    if (::ioctl(fd_.get(), SIOCGIFHWADDR, &ifr) == 0 && ifr.ifr_hwaddr.sa_family != ARPHRD_CAN)
      throw LinkError(Failure(Step::kNotCan, 0, interface));
    if (::ioctl(fd_.get(), SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) == 0)
      throw LinkError(Failure(Step::kDown, 0, interface));
    // Only the board's answers reach this socket, and the controller's bus-off; the kernel drops the rest.
    const can_filter filter = socketcan::AnswerFilter(ids);
    ::setsockopt(fd_.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter);
    // Raw CAN sockets get no error frames unless asked, and the id filter above does not select
    // them: they have a mask of their own. Both filters are set before bind, so no unwanted frame
    // is queued in between.
    const can_err_mask_t errors = socketcan::kErrorMask;
    ::setsockopt(fd_.get(), SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    // Ties the socket to this one interface; an index of 0 would mean all CAN interfaces.
    addr.can_ifindex = index;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw LinkError(Failure(Step::kBind, errno, interface));
  }

  void Send(const chip::CanFrame& f) override {
    const can_frame frame = socketcan::ToKernel(f);
    // A full transmit queue may drain while the controller sends; one that stays full has nobody to
    // acknowledge its frames.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      // A raw CAN socket takes a whole frame per write, so there is no partly sent frame to carry
      // on with.
      if (::write(fd_.get(), &frame, sizeof frame) == static_cast<ssize_t>(sizeof frame)) return;
      // Copied at once, since the calls below may change errno before the message is made.
      const int error = errno;
      if (error == EINTR) continue;
      // Only a full queue or buffer is worth waiting for, and for one second at most; other errors
      // end the send at once. The last error picks the message, so a lasting ENOBUFS leads to the
      // advice on wiring and power.
      if ((error != ENOBUFS && error != EAGAIN) || Clock::now() > deadline)
        throw LinkError(Failure(Step::kSend, error, interface_));
      ThrowIfInterrupted();
      // Each wait is 10 ms at most, so an interruption and the deadline are noticed soon even when
      // the queue never drains.
      pollfd p{fd_.get(), POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }

  // Reads before it waits, so a frame already queued is returned even when the deadline has
  // passed; nullopt means that none came in time.
  std::optional<chip::CanFrame> Receive(Clock::time_point deadline, Watch watch) override {
    for (;;) {
      can_frame frame{};
      const ssize_t n = ::read(fd_.get(), &frame, sizeof frame);
      if (n == static_cast<ssize_t>(sizeof frame)) {
        // Checked before FromKernel, which would turn an error frame into an ordinary one. Bus-off
        // ends the wait with an exception, as no answer can come from then on; lesser errors are
        // skipped.
        if (frame.can_id & CAN_ERR_FLAG) {
          if (auto message = socketcan::ErrorFrame(frame, interface_)) throw LinkError(*message);
          continue;
        }
        return socketcan::FromKernel(frame);
      }
      // EAGAIN means that the queue is empty and EINTR that a signal came first: both go on to
      // wait.
      if (n < 0 && errno != EAGAIN && errno != EINTR) throw LinkError(Failure(Step::kReceive, errno, interface_));
      if (!WaitReadable(fd_.get(), deadline, watch)) return std::nullopt;
    }
  }

  void Flush() override {
    can_frame frame{};
    // Ends when the queue is empty, because the socket is non-blocking and read then returns -1.
    // On a blocking socket this would hang.
    while (::read(fd_.get(), &frame, sizeof frame) > 0) {
    }
  }
  std::string Name() const override { return "socketcan:" + interface_; }
  // The interface's rate is set outside this tool (ip link); the bootloader's is assumed.
  unsigned bitrate() const override { return kCanDefaultBitrate; }
  // The same for every interface, a virtual one such as vcan0 included.
  bool program() const override { return false; }

 private:
  std::string interface_;
  Fd fd_;
};

}  // namespace

// Returns a port that is ready for use, or throws: BadInput for an unusable name, LinkError for
// the rest.
std::unique_ptr<CanPort> OpenSocketCan(const std::string& interface, const CanIds& ids) {
  return std::make_unique<SocketCanPort>(interface, ids);
}

}  // namespace kavrion
