// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Intel HEX and Motorola S-record, through libsrecord.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Host/image/image.h"

namespace kavrion::image {

// Refuses what libsrecord refuses (bad checksum, cut short, bad record) as an Error naming the path.
std::vector<Segment> ReadRecords(std::span<const std::uint8_t> content, Format format, const std::string& path);
// name: the file's name, for the S-record header.
std::vector<std::uint8_t> WriteRecords(const std::vector<Segment>& segments, Format format, const std::string& name);

}  // namespace kavrion::image
