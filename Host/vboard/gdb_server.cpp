// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/gdb_server.h"

#include "Host/vboard/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

namespace {

using chip::Chip;

// The registers as the target description numbers them: r0-r12, sp, lr, pc, xpsr, then the
// M-profile system registers.
constexpr int kRegs[] = {UC_ARM_REG_R0,     UC_ARM_REG_R1,   UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                         UC_ARM_REG_R5,     UC_ARM_REG_R6,   UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                         UC_ARM_REG_R10,    UC_ARM_REG_R11,  UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,
                         UC_ARM_REG_PC,     UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK,
                         UC_ARM_REG_CONTROL};

// Only r0 states its number; GDB counts on from there, so the order here must stay that of kRegs:
// pc is 15, xpsr 16, msp 17, control 20.
constexpr const char* kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
    <reg name="primask" bitsize="32"/>
    <reg name="control" bitsize="32"/>
  </feature>
</target>
)";

// Lowest byte first, as the target holds it in memory: 0x12345678 becomes "78563412". ParseLe32 is
// the way back.
std::string Hex32(std::uint32_t v) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
}

std::optional<std::uint32_t> ParseHex(const std::string& s) {
  // Eight digits just fill 32 bits, so the shift below loses none. An empty string is refused, so
  // that a missing number is not taken for zero.
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Two digits a byte: "0a1f" gives 0x0A, 0x1F. An empty string is a valid empty list, not a
// failure, which lets a write of length zero through.
std::optional<std::vector<std::uint8_t>> ParseBytes(const std::string& s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto b = ParseHex(s.substr(i, 2));
    if (!b) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

// The little-endian value of a register as GDB sends it ("78563412").
std::optional<std::uint32_t> ParseLe32(const std::string& s) {
  auto bytes = ParseBytes(s);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  return std::uint32_t{(*bytes)[0]} | std::uint32_t{(*bytes)[1]} << 8 | std::uint32_t{(*bytes)[2]} << 16 |
         std::uint32_t{(*bytes)[3]} << 24;
}

// True only when the whole access fits; it may end exactly at the end of the range. The sums are
// 64-bit because addr + len can pass 0xFFFFFFFF and would wrap to a small number.
bool InRange(std::uint32_t addr, std::uint32_t len, std::uint32_t base, std::uint32_t size) {
  return addr >= base && std::uint64_t{addr} + len <= std::uint64_t{base} + size;
}

// Peripherals are read through the model without side effects (a debugger's look must not clear
// a flag the firmware waits for).
bool IsPeripheral(std::uint32_t addr, std::uint32_t len) {
  return InRange(addr, len, 0x40000000u, 0x10000000u) || InRange(addr, len, Chip::kPpbBase, 0x1000u) ||
         InRange(addr, len, 0x1FFFD800u, 0x2810u);
}

}  // namespace

// Keeps references to the emulator and the chip, so both must outlive the server. port_ is the
// port really bound, which differs from the argument when that is 0.
GdbServer::GdbServer(unsigned port, Emulator& emu, Chip& mcu) : emu_(emu), mcu_(mcu) {
  const Listener l = ListenOnLoopback(port, 1, "--gdb");  // a debugger port is nobody else's business
  listen_fd_ = l.fd;
  port_ = l.port;
}

GdbServer::~GdbServer() {
  Drop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// The list changes when a debugger comes or goes, so take it afresh after each Poll: an older one
// may name a closed descriptor.
std::vector<int> GdbServer::fds() const {
  std::vector<int> out{listen_fd_};
  if (client_ >= 0) out.push_back(client_);
  return out;
}

// The listening socket does not block: with nobody waiting accept4 fails and this returns at once,
// so Poll can call it every time.
void GdbServer::Accept() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // A second debugger is accepted only to be closed, so it sees the connection end instead of
  // hanging in the backlog.
  if (client_ >= 0) {  // one debugger at a time
    ::close(fd);
    return;
  }
  // The protocol is small packets that each wait for an answer; without this the kernel may hold
  // them back to gather more.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  client_ = fd;
  // What an earlier debugger left half sent must not run into the new one's first packet, and each
  // connection starts with acknowledgements on.
  in_.clear();
  no_ack_ = false;
  want_ = Want::kAttach;  // a debugger that attaches finds the core stopped
}

void GdbServer::Drop() {
  if (client_ >= 0) ::close(client_);
  client_ = -1;
}

// Takes a new connection, reads what has come into in_, then handles each complete packet in turn.
// Handle leaves its run request in want_, so when several arrive in one call the last one counts.
GdbServer::Want GdbServer::Poll() {
  Accept();
  // A kAttach just set by Accept has to outlast this reset, or the caller would not learn that a
  // debugger came.
  if (want_ != Want::kAttach) want_ = Want::kNothing;
  if (client_ < 0) return Want::kNothing;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(client_, buf, sizeof buf);
    // Zero means the other end closed the connection. Packets still in in_ are then not handled,
    // and Accept clears them for the next debugger.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      Drop();  // the debugger went: the core runs on
      return Want::kContinue;
    }
    // Nothing more to read for now; after an EINTR the rest waits for the next Poll.
    if (n < 0) break;
    in_.append(buf, static_cast<std::size_t>(n));
  }
  for (;;) {
    // Between packets: acknowledgements, and Ctrl-C as a lone 0x03.
    std::size_t i = 0;
    while (i < in_.size() && in_[i] != '$') {
      // Only a 0x03 outside a packet counts as Ctrl-C; between '$' and '#' it would be payload.
      if (in_[i] == '\x03') want_ = Want::kHalt;
      ++i;
    }
    in_.erase(0, i);
    const std::size_t hash = in_.find('#');
    // A packet is complete once both checksum digits are there. "$g#67" has its '#' at 2 and size
    // 5, so it passes; "$g#6" has size 4 and stays in in_ until the next Poll brings the rest.
    if (in_.empty() || hash == std::string::npos || hash + 2 >= in_.size()) break;
    const std::string payload = in_.substr(1, hash - 1);
    const auto sum = ParseHex(in_.substr(hash + 1, 2));
    in_.erase(0, hash + 3);
    std::uint8_t check = 0;
    for (char c : payload) check = static_cast<std::uint8_t>(check + static_cast<std::uint8_t>(c));
    // The checksum is the payload's sum modulo 256; once acknowledgements are off it is no longer
    // compared.
    if (!no_ack_) {
      const char ack = sum && *sum == check ? '+' : '-';
      (void)!::write(client_, &ack, 1);
      // The debugger answers a '-' by sending the packet again, so this copy must not be carried
      // out.
      if (ack == '-') continue;
    }
    Handle(payload);
    // Handle may have closed the connection (detach, kill or a failed send); a core without a
    // debugger must run on.
    if (client_ < 0) return Want::kContinue;
  }
  return want_;
}

// Frames the payload with its checksum: "OK" goes out as "$OK#9a" (0x4F + 0x4B). Nothing is
// escaped, so a payload must not hold '$', '#', '}' or '*'; hex digits and the target description
// keep to that.
void GdbServer::Send(const std::string& payload) {
  if (client_ < 0) return;
  std::uint8_t sum = 0;
  for (char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  const std::string packet = fmt::format("${}#{:02x}", payload, sum);
  for (std::size_t off = 0; off < packet.size();) {
    const ssize_t n = ::write(client_, packet.data() + off, packet.size() - off);
    if (n > 0) {
      // The socket may take only part of the packet. The rest is tried until it is out, also when
      // the buffer is full, since a reply cut short would break the framing.
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // After any Send the client may be gone, so callers must not count on client_ still being
      // open.
      Drop();
      return;
    }
  }
}

void GdbServer::Stopped(int signal) { Send(fmt::format("S{:02x}", signal)); }

// A watchpoint reports the address that was hit, in plain hex: "T05watch:20000010;". The signal is
// 05, a trap, in all three cases.
void GdbServer::Stopped(const Emulator::DebugStop& why) {
  switch (why.kind) {
    case Emulator::DebugStop::kWatchpoint: return Send(fmt::format("T05watch:{:x};", why.addr));
    case Emulator::DebugStop::kBreakpoint: return Send("T05swbreak:;");
    case Emulator::DebugStop::kNone: return Send("S05");  // a step done
  }
}

std::optional<std::uint32_t> GdbServer::Register(unsigned n) {
  if (n >= std::size(kRegs)) return std::nullopt;
  std::uint32_t v = emu_.ReadReg(kRegs[n]);
  // GDB works with even instruction addresses, so bit 0 goes; SetRegister puts it back.
  if (kRegs[n] == UC_ARM_REG_PC) v &= ~1u;
  if (kRegs[n] == UC_ARM_REG_XPSR) v |= 1u << 24;  // the Thumb bit is always set on an M0
  return v;
}

bool GdbServer::SetRegister(unsigned n, std::uint32_t value) {
  if (n >= std::size(kRegs)) return false;
  // The engine reads bit 0 of a written pc as the Thumb state, and an M0 has no other.
  if (kRegs[n] == UC_ARM_REG_PC) value |= 1u;
  emu_.WriteReg(kRegs[n], value);
  return true;
}

// Follows kRegs, eight digits a register. The index stays below its size, so Register has a value
// each time and can be dereferenced.
std::string GdbServer::ReadRegisters() {
  std::string out;
  for (unsigned n = 0; n < std::size(kRegs); ++n) out += Hex32(*Register(n));
  return out;
}

// Peripherals go through Peek byte by byte, the rest through the engine, where an address that is
// not mapped gives E01. Handle has already limited len.
std::string GdbServer::ReadMemory(std::uint32_t addr, std::uint32_t len) {
  std::vector<std::uint8_t> bytes(len);
  if (IsPeripheral(addr, len)) {
    for (std::uint32_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(mcu_.Peek(addr + i, 1));
  } else if (uc_mem_read(emu_.engine(), addr, bytes.data(), len) != UC_ERR_OK) {
    return "E01";
  }
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Three ways: peripherals through the model, SRAM and flash straight into the chip's arrays, and
// other addresses through the engine, which may refuse them.
bool GdbServer::WriteMemory(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
  const auto len = static_cast<std::uint32_t>(bytes.size());
  if (IsPeripheral(addr, len)) {
    // Unlike the read, this is a real write to the model, with its effects, one byte at a time in
    // rising order.
    for (std::uint32_t i = 0; i < len; ++i) mcu_.Write(addr + i, bytes[i], 1);
    return true;
  }
  // Flash too is written as a probe writes it, straight into the array.
  std::uint8_t* target = nullptr;
  if (InRange(addr, len, Chip::kSramBase, Chip::kSramSize)) target = mcu_.sram().data() + (addr - Chip::kSramBase);
  else if (InRange(addr, len, Chip::kFlashBase, Chip::kFlashSize))
    target = mcu_.flash().data() + (addr - Chip::kFlashBase);
  if (target == nullptr) return uc_mem_write(emu_.engine(), addr, bytes.data(), len) == UC_ERR_OK;
  std::memcpy(target, bytes.data(), len);
  // The copy went round the engine, so the emulator has to be told which bytes are new.
  emu_.CodeChanged(addr, len);
  return true;
}

// Answers one packet. The order of the tests matters: the single-letter ones match by prefix, so
// longer names must stay ahead of any letter that would swallow them. Commands that run the core
// only set want_ and send no reply; Stopped sends it later.
void GdbServer::Handle(const std::string& p) {
  auto starts = [&](const char* prefix) { return p.rfind(prefix, 0) == 0; };
  if (p == "?") return Send("S05");
  if (starts("qSupported")) return Send("PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;swbreak+;hwbreak+");
  if (p == "QStartNoAckMode") {
    // Poll has already acknowledged this packet, so the flag takes effect from the next one. The
    // '+' GDB may still send for this OK is skipped between packets.
    Send("OK");
    no_ack_ = true;
    return;
  }
  if (starts("qXfer:features:read:target.xml:")) {
    const std::string range = p.substr(std::strlen("qXfer:features:read:target.xml:"));
    const auto comma = range.find(',');
    const auto off = ParseHex(range.substr(0, comma));
    const auto len = comma == std::string::npos ? std::nullopt : ParseHex(range.substr(comma + 1));
    if (!off || !len) return Send("E01");
    const std::string xml = kTargetXml;
    // 'l' marks the last part and 'm' says more follows. For a text of 1000 bytes, "0,200" gives
    // 'm' and 512 bytes, and "200,200" gives 'l' and the remaining 488.
    if (*off >= xml.size()) return Send("l");
    const std::string part = xml.substr(*off, *len);
    return Send((*off + part.size() >= xml.size() ? "l" : "m") + part);
  }
  // "1" says the target was already there, so GDB detaches on quitting instead of killing it.
  if (p == "qAttached") return Send("1");
  if (p == "qfThreadInfo") return Send("m1");
  if (p == "qsThreadInfo") return Send("l");
  if (p == "qC") return Send("QC1");
  if (starts("qRcmd,")) {
    const auto bytes = ParseBytes(p.substr(6));
    // The command comes as hex; if that cannot be parsed it becomes an empty string and goes the
    // same way.
    const std::string cmd = bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    if (on_monitor && on_monitor(cmd)) return Send("OK");
    std::string text = "monitor commands: reset, power-cycle\n", hex;
    for (unsigned char c : text) hex += fmt::format("{:02x}", c);
    // An 'O' packet is console text for the user and does not end the command, so the OK must
    // still follow.
    Send("O" + hex);
    return Send("OK");
  }
  if (starts("H")) return Send("OK");  // one thread
  if (p == "g") return Send(ReadRegisters());
  if (starts("p")) {
    // The number is hex: "pf" asks for register 15, the pc.
    const auto n = ParseHex(p.substr(1));
    const auto v = n ? Register(*n) : std::nullopt;
    return Send(v ? Hex32(*v) : "E01");
  }
  if (starts("P")) {
    const auto eq = p.find('=');
    const auto n = ParseHex(p.substr(1, eq - 1));
    const auto v = eq == std::string::npos ? std::nullopt : ParseLe32(p.substr(eq + 1));
    return Send(n && v && SetRegister(*n, *v) ? "OK" : "E01");
  }
  if (starts("m")) {
    const auto comma = p.find(',');
    const auto addr = ParseHex(p.substr(1, comma - 1));
    const auto len = comma == std::string::npos ? std::nullopt : ParseHex(p.substr(comma + 1));
    // 0x1000 bytes make 0x2000 digits, well within the PacketSize announced above, which is hex
    // too.
    if (!addr || !len || *len > 0x1000) return Send("E01");
    return Send(ReadMemory(*addr, *len));
  }
  if (starts("M")) {
    const auto comma = p.find(','), colon = p.find(':');
    const auto addr = ParseHex(p.substr(1, comma - 1));
    const auto len = comma == std::string::npos ? std::nullopt : ParseHex(p.substr(comma + 1, colon - comma - 1));
    const auto bytes = colon == std::string::npos ? std::nullopt : ParseBytes(p.substr(colon + 1));
    // The stated length must match the data, so a packet cut short writes nothing.
    if (!addr || !len || !bytes || bytes->size() != *len) return Send("E01");
    return Send(WriteMemory(*addr, *bytes) ? "OK" : "E01");
  }
  if (p.size() > 3 && (p[0] == 'Z' || p[0] == 'z') && p[2] == ',') {
    const char type = p[1];
    // An empty reply tells GDB that the type is not supported, where E01 would mean a failed
    // request.
    if (type != '0' && type != '1' && type != '2') return Send("");  // read and access watchpoints: none
    const auto comma = p.find(',', 3);
    const auto addr = ParseHex(p.substr(3, comma - 3));
    const auto kind = comma == std::string::npos ? std::nullopt : ParseHex(p.substr(comma + 1));
    if (!addr || !kind) return Send("E01");
    auto& stops = emu_.debug();
    if (type == '2') {
      // For a watchpoint the last field is the number of bytes watched, so clearing passes it as
      // well as the address.
      if (p[0] == 'z') {
        stops.ClearWatch(*addr, *kind);
        return Send("OK");
      }
      return Send(stops.SetWatch(*addr, *kind, mcu_.sram()) ? "OK" : "E01");  // SRAM only
    }
    // Software and hardware breakpoints (types 0 and 1) share one set, and kind plays no part in
    // it.
    if (p[0] == 'Z') stops.SetBreakpoint(*addr);
    else stops.ClearBreakpoint(*addr);
    return Send("OK");
  }
  // The core steps itself (a hardware step): GDB's own stepping by breakpoints cannot follow an
  // exception return.
  if (p == "vCont?") return Send("vCont;c;C;s;S");
  if (starts("vCont;")) {
    // Only the first action is read. Lower case makes C and S act as c and s, with their signal
    // ignored; with no action at all the 0 leads to E01.
    const char action = p.size() > 6 ? static_cast<char>(std::tolower(static_cast<unsigned char>(p[6]))) : 0;
    if (action == 's') want_ = Want::kStep;
    else if (action == 'c') want_ = Want::kContinue;
    else Send("E01");
    return;
  }
  if (p == "c" || starts("c")) {
    want_ = Want::kContinue;  // the stop reply comes when the core stops
    return;
  }
  if (p == "s" || starts("s")) {
    want_ = Want::kStep;
    return;
  }
  if (p == "D" || starts("D;")) {
    // The reply has to go before Drop closes the connection.
    Send("OK");
    Drop();
    return;
  }
  // Ends only the connection, with no reply: Poll then returns kContinue and the board lives on.
  if (p == "k") {
    Drop();
    return;
  }
  Send("");  // not supported: GDB falls back or says so
}

}  // namespace vboard
