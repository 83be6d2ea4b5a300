// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Links as the user names them: serial:PATH[@BAUD], socketcan:IFACE, slcan:PATH[@BITRATE],
// socketcand:HOST:PORT[/CHANNEL].
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Host/kavrion/link.h"

namespace kavrion {

struct CanIds {
  std::uint32_t to_board = 0x667;
  std::uint32_t from_board = 0x7E1;
  bool extended = false;
};

// Throws BadInput for a name that is not a link, LinkError when it cannot be opened.
std::unique_ptr<Link> OpenLink(const std::string& spec, const CanIds& ids);
// Checks the syntax only (for the command line, before anything is opened). Throws BadInput.
void CheckLinkSpec(const std::string& spec);

}  // namespace kavrion
