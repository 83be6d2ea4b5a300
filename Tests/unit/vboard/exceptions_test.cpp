// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The choice of the exception the core takes, by priority, number and PRIMASK.
#include "Host/vboard/exceptions.h"

#include <gtest/gtest.h>

#include "Chip/systick.h"

namespace vboard {
namespace {

class Exceptions : public ::testing::Test {
 protected:
  // Members are built in this order, and each of the next two takes a reference or value from the
  // one before. The SysTick callback is empty because the tests set the pending flag by hand.
  chip::Clock clock_;
  chip::SysTick systick_{clock_, [] {}};
  chip::Ppb ppb_{systick_};
};

TEST_F(Exceptions, PrimaskHoldsBackEverythingPending) {
  ppb_.systick_pending = true;
  EXPECT_FALSE(NextException(ppb_, {}, true));
  const auto next = NextException(ppb_, {}, false);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->exception, kSysTick);
}

TEST_F(Exceptions, MoreUrgentFirst_TiesToTheLowerNumber_DisabledIrqNever) {
  ppb_.systick_pending = true;
  ppb_.irq_pending = 1u << 28;  // USART2
  ppb_.irq_enabled = 1u << 28;
  EXPECT_EQ(NextException(ppb_, {}, false)->exception, kSysTick);  // both at priority 0
  // Priority sits in the top two bits of its byte, so 0xC0 is 3. The IRQ stays at 0 and now wins
  // despite its higher number.
  ppb_.shpr3 = 0xC0u << 24;                                        // SysTick to priority 3
  EXPECT_EQ(NextException(ppb_, {}, false)->exception, kFirstIrq + 28);
  ppb_.irq_enabled = 0;
  EXPECT_EQ(NextException(ppb_, {}, false)->exception, kSysTick);
}

TEST_F(Exceptions, ActiveHandler_OnlyStrictlyMoreUrgentPreempts) {
  ppb_.irq_pending = ppb_.irq_enabled = 1u << 30;
  // Each word holds four IRQs, a byte each: 30 is word 7, byte 2, hence the shift by 16.
  ppb_.ipr[7] = 0x40u << 16;  // IRQ 30 at priority 1
  // An active entry pairs an exception with its priority; 1 against 1 must wait, 1 against 2
  // preempts.
  EXPECT_FALSE(NextException(ppb_, {{kSysTick, 1}}, false));
  EXPECT_TRUE(NextException(ppb_, {{kSysTick, 2}}, false));
  ClearPending(ppb_, kFirstIrq + 30);
  EXPECT_FALSE(AnyPending(ppb_));
}

}  // namespace
}  // namespace vboard
