// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Names and text taken from a file, made safe to show on one terminal line.
#pragma once

#include <string>
#include <string_view>

namespace kavrion::image {

// Control and non-ASCII bytes as \xNN, and at most `limit` characters kept: a file's section names
// or bad records must not break a message's line or drive the user's terminal.
std::string Printable(std::string_view text, std::size_t limit = 120);

}  // namespace kavrion::image
