// CAN frames through a Linux SocketCAN interface (can0, vcan0, slcan0 made by slcand).
#include <fmt/core.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Host/kavrion/can_link.h"
#include "Host/kavrion/errors.h"
#include "Host/kavrion/fd_io.h"

namespace kavrion {

namespace {

class SocketCanPort : public CanPort {
 public:
  SocketCanPort(const std::string& interface, const CanIds& ids) : interface_(interface) {
    fd_ = Fd(::socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW));
    if (fd_.get() < 0)
      throw LinkError(fmt::format("socketcan: no CAN sockets on this system: {}", std::strerror(errno)));
    ifreq ifr{};
    if (interface.size() >= sizeof ifr.ifr_name)
      throw BadInput(fmt::format("socketcan: interface name too long: {}", interface));
    std::memcpy(ifr.ifr_name, interface.c_str(), interface.size() + 1);  // the length is checked above
    if (::ioctl(fd_.get(), SIOCGIFINDEX, &ifr) != 0)
      throw LinkError(fmt::format("socketcan: no interface {}: {}", interface, std::strerror(errno)));
    // Only the board's answers reach this socket; the kernel drops the rest of the bus.
    can_filter filter{.can_id = ids.from_board | (ids.extended ? CAN_EFF_FLAG : 0u),
                      .can_mask = (ids.extended ? CAN_EFF_MASK : CAN_SFF_MASK) | CAN_EFF_FLAG | CAN_RTR_FLAG};
    ::setsockopt(fd_.get(), SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifr.ifr_ifindex;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw LinkError(fmt::format("socketcan: cannot bind to {}: {}", interface, std::strerror(errno)));
  }

  void Send(const chip::CanFrame& f) override {
    can_frame frame{};
    frame.can_id = f.id | (f.extended ? CAN_EFF_FLAG : 0u);
    frame.can_dlc = f.dlc;
    std::copy_n(f.data.begin(), 8, frame.data);
    WriteAll(fd_.get(), std::span(reinterpret_cast<const std::uint8_t*>(&frame), sizeof frame), Name());
  }

  std::optional<chip::CanFrame> Receive(Clock::time_point deadline) override {
    for (;;) {
      can_frame frame{};
      const ssize_t n = ::read(fd_.get(), &frame, sizeof frame);
      if (n == static_cast<ssize_t>(sizeof frame)) {
        chip::CanFrame f{.id = frame.can_id & (frame.can_id & CAN_EFF_FLAG ? CAN_EFF_MASK : CAN_SFF_MASK),
                         .extended = (frame.can_id & CAN_EFF_FLAG) != 0,
                         .remote = (frame.can_id & CAN_RTR_FLAG) != 0,
                         .dlc = static_cast<std::uint8_t>(std::min<unsigned>(frame.can_dlc, 8))};
        std::copy_n(frame.data, 8, f.data.begin());
        return f;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        throw LinkError(fmt::format("{}: {}", Name(), std::strerror(errno)));
      if (!WaitReadable(fd_.get(), deadline)) return std::nullopt;
    }
  }

  void Flush() override {
    can_frame frame{};
    while (::read(fd_.get(), &frame, sizeof frame) > 0) {
    }
  }
  std::string Name() const override { return "socketcan:" + interface_; }
  // The interface's rate is set outside this tool (ip link); the bootloader's is assumed.
  unsigned bitrate() const override { return kCanDefaultBitrate; }

 private:
  std::string interface_;
  Fd fd_;
};

}  // namespace

std::unique_ptr<CanPort> OpenSocketCan(const std::string& interface, const CanIds& ids) {
  return std::make_unique<SocketCanPort>(interface, ids);
}

}  // namespace kavrion
