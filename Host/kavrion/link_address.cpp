// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/kavrion/link_address.h"

#include <fmt/core.h>

#include <charconv>

#include "Host/kavrion/errors.h"
#include "Host/kavrion/can_link.h"
#include "Host/kavrion/serial_link.h"

namespace kavrion {

namespace {

// Which fields are filled depends on the kind: path and rate for serial and slcan, path alone for
// socketcan, and host, port and channel for socketcand.
struct Parsed {
  std::string kind, path;
  unsigned rate = 0;
  std::string host, channel;
  unsigned port = 0;
};

// The whole text must be one positive decimal number. from_chars takes no sign or leading space
// for an unsigned and reports overflow; the check of ptr refuses trailing characters, as in
// "57600x".
unsigned Number(const std::string& text, const std::string& spec, const char* what) {
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || value == 0)
    throw BadInput(fmt::format("link '{}': '{}' is not a {}", spec, text, what));
  return value;
}

// PATH@RATE: the rate after the last '@', if what follows it is a number.
void SplitRate(const std::string& rest, const std::string& spec, unsigned fallback, Parsed& p) {
  // Searching from the end lets the path itself hold an '@': "/dev/a@b@57600" splits into
  // "/dev/a@b" and 57600.
  const auto at = rest.rfind('@');
  p.path = at == std::string::npos ? rest : rest.substr(0, at);
  // The fallback serves only when there is no '@' at all; a name that ends in '@' throws, as
  // Number refuses empty text.
  p.rate = at == std::string::npos ? fallback : Number(rest.substr(at + 1), spec, "rate");
  if (p.path.empty()) throw BadInput(fmt::format("link '{}': no path", spec));
}

Parsed Parse(const std::string& spec) {
  // Only the first colon ends the kind; later ones stay in the rest, where socketcand needs one
  // before its port.
  const auto colon = spec.find(':');
  if (colon == std::string::npos)
    throw BadInput(
        fmt::format("link '{}': expected serial:PATH[@BAUD], socketcan:IFACE, slcan:PATH[@BITRATE] or "
                    "socketcand:HOST:PORT[/CHANNEL]",
                    spec));
  Parsed p;
  p.kind = spec.substr(0, colon);
  const std::string rest = spec.substr(colon + 1);
  if (p.kind == "serial") {
    SplitRate(rest, spec, kSerialDefaultBaud, p);
  } else if (p.kind == "slcan") {
    SplitRate(rest, spec, kCanDefaultBitrate, p);
  } else if (p.kind == "socketcan") {
    p.path = rest;
    if (p.path.empty()) throw BadInput(fmt::format("link '{}': no interface", spec));
  } else if (p.kind == "socketcand") {
    const auto slash = rest.find('/');
    // Without a slash the count is npos, which takes all of the rest.
    const std::string address = rest.substr(0, slash);
    p.channel = slash == std::string::npos ? "can0" : rest.substr(slash + 1);
    // The last colon starts the port, so "::1:29536" gives host "::1" and port 29536.
    const auto port_colon = address.rfind(':');
    // An empty host is refused, and so is an empty channel after a slash: "can0" stands in only
    // when the slash is absent.
    if (port_colon == std::string::npos || port_colon == 0 || p.channel.empty())
      throw BadInput(fmt::format("link '{}': expected socketcand:HOST:PORT[/CHANNEL]", spec));
    p.host = address.substr(0, port_colon);
    p.port = Number(address.substr(port_colon + 1), spec, "port");
  } else {
    throw BadInput(fmt::format("link '{}': unknown kind '{}' (serial, socketcan, slcan, socketcand)", spec, p.kind));
  }
  return p;
}

}  // namespace

// The parsed result is dropped; what matters is whether Parse throws.
void CheckLinkSpec(const std::string& spec) { Parse(spec); }

std::unique_ptr<Link> OpenLink(const std::string& spec, const CanIds& ids) {
  const Parsed p = Parse(spec);
  if (p.kind == "serial") return std::make_unique<SerialLink>(p.path, p.rate);
  if (p.kind == "slcan") return std::make_unique<CanLink>(OpenSlcan(p.path, p.rate), ids);
  if (p.kind == "socketcand") return std::make_unique<CanLink>(OpenSocketcand(p.host, p.port, p.channel), ids);
  // Parse lets only four kinds through, so what is left here is socketcan. A fifth kind added
  // there needs its own branch above.
  return std::make_unique<CanLink>(OpenSocketCan(p.path, ids), ids);
}

}  // namespace kavrion
