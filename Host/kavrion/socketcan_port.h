// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The SocketCAN port's dealings with the kernel that need no CAN interface to be understood: the
// frames it builds and reads, the filter it asks for, and what each failure tells the user to do.
#pragma once

#include <linux/can.h>
#include <linux/can/error.h>

#include <optional>
#include <string>

#include "Chip/can_frame.h"
#include "Host/kavrion/link_address.h"

namespace kavrion::socketcan {

can_frame ToKernel(const chip::CanFrame& frame);
chip::CanFrame FromKernel(const can_frame& frame);

// Lets through the board's answers alone: its identifier, of its kind, as data frames.
can_filter AnswerFilter(const CanIds& ids);
// The error frames asked for: only the controller going bus-off ends the work.
constexpr can_err_mask_t kErrorMask = CAN_ERR_BUSOFF;

enum class Step { kSocket, kInterface, kNotCan, kDown, kBind, kSend, kReceive };
// The message for a step that failed with errno `error` (0 where no errno is behind it), saying
// what to do about it.
std::string Failure(Step step, int error, const std::string& interface);
// The message for an error frame that ends the work; nullopt for those that do not.
std::optional<std::string> ErrorFrame(const can_frame& frame, const std::string& interface);

}  // namespace kavrion::socketcan
