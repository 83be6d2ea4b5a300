// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// ELF through libelf: the loadable segments at their physical (load) addresses, with the sections
// and symbols that say what the bytes are.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Host/image/image.h"

namespace kavrion::image {

Image ReadElf(std::span<const std::uint8_t> content, const std::string& path);

}  // namespace kavrion::image
