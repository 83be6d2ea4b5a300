// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The application kit's update listener on the host: what makes it reset the chip, what it answers on
// which link, and that nothing else does; and the kit's register header against the platform layer's.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "kavrion/listener.h"
#include "kavrion/stm32f091.h"
#include "regs_can.h"
#include "regs_gpio.h"
#include "regs_rcc.h"
#include "regs_scb.h"
#include "regs_systick.h"
#include "regs_usart.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::jmp_buf reset_taken;
Bytes serial_sent;
struct CanSent {
  std::uint32_t id;
  Bytes data;
};
std::vector<CanSent> can_sent;
kavrion_update decision = KAVRION_UPDATE_NOW;
int decisions = 0;

void SerialSend(const std::uint8_t* bytes, std::size_t count) {
  serial_sent.insert(serial_sent.end(), bytes, bytes + count);
}
void CanSend(std::uint32_t id, const std::uint8_t* data, std::uint8_t dlc) {
  can_sent.push_back({id, Bytes(data, data + dlc)});
}
kavrion_update Decide() {
  ++decisions;
  return decision;
}

enum class Outcome { kIgnored, kAnswered, kReset };

// Feeds the bytes in turn; a reset ends the feeding as it ends the application.
Outcome FeedSerial(kavrion_listener& l, const Bytes& bytes) {
  volatile int answered = 0;
  if (setjmp(reset_taken) != 0) return Outcome::kReset;
  for (const std::uint8_t b : bytes) answered = answered | kavrion_listener_serial_byte(&l, b);
  return answered ? Outcome::kAnswered : Outcome::kIgnored;
}

Outcome FeedCan(kavrion_listener& l, std::uint32_t id, bool remote, const Bytes& data) {
  if (setjmp(reset_taken) != 0) return Outcome::kReset;
  return kavrion_listener_can_frame(&l, id, remote ? 1 : 0, data.data(), static_cast<std::uint8_t>(data.size()))
             ? Outcome::kAnswered
             : Outcome::kIgnored;
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_sent.clear();
    can_sent.clear();
    decision = KAVRION_UPDATE_NOW;
    decisions = 0;
  }
  kavrion_listener listener{nullptr, SerialSend, CanSend, 0u, 0u, 0u};
};

}  // namespace

extern "C" void kavrion_enter_bootloader(void) { std::longjmp(reset_taken, 1); }

TEST_F(Listener, SerialResetsOnTheConnectFrameAloneWhereverItStarts) {
  const struct {
    const char* name;
    Bytes bytes;
    Outcome outcome;
  } cases[] = {
      {"the frame", {0x02, 0xFF, 0x00}, Outcome::kReset},
      {"after the application's text", {'h', 'i', '\r', '\n', 0x02, 0xFF, 0x00}, Outcome::kReset},
      {"after a repeated length byte", {0x02, 0x02, 0xFF, 0x00}, Outcome::kReset},
      {"after a broken start", {0x02, 0xFF, 0x02, 0xFF, 0x00}, Outcome::kReset},
      {"user-defined connect mode", {0x02, 0xFF, 0x01}, Outcome::kIgnored},
      {"another command", {0x02, 0xFE, 0x00}, Outcome::kIgnored},
      {"a longer frame", {0x03, 0xFF, 0x00, 0x00}, Outcome::kIgnored},
      {"without its length byte", {0xFF, 0x00, 0xFF, 0x00}, Outcome::kIgnored},
      {"not yet whole", {0x00, 0x02, 0xFF}, Outcome::kIgnored},
      {"stray bytes", {0x55, 0xAA, 0x00, 0xFF, 0x02, 0x00, 0xFF, 0xFF, 0x02}, Outcome::kIgnored},
  };
  for (const auto& c : cases) {
    kavrion_listener l = listener;
    serial_sent.clear();
    EXPECT_EQ(FeedSerial(l, c.bytes), c.outcome) << c.name;
    if (c.outcome == Outcome::kReset) EXPECT_EQ(serial_sent, (Bytes{0x02, 0xFD, 0x05})) << c.name << ": pending first";
    else EXPECT_TRUE(serial_sent.empty()) << c.name;
  }
  EXPECT_TRUE(can_sent.empty());
}

TEST_F(Listener, CanResetsOnADataFrameOnTheRequestIdentifierOpeningWithConnect) {
  constexpr std::uint32_t kExt = KAVRION_CAN_EXTENDED;
  const struct {
    const char* name;
    std::uint32_t request_id;  // 0: the default
    std::uint32_t id;
    bool remote;
    Bytes data;
    Outcome outcome;
  } cases[] = {
      {"connect", 0, 0x667, false, {0xFF, 0x00}, Outcome::kReset},
      {"connect, one byte", 0, 0x667, false, {0xFF}, Outcome::kReset},
      {"another command", 0, 0x667, false, {0xFE, 0x00}, Outcome::kIgnored},
      {"empty frame", 0, 0x667, false, {}, Outcome::kIgnored},
      {"remote frame", 0, 0x667, true, {0xFF, 0x00}, Outcome::kIgnored},
      {"another identifier", 0, 0x666, false, {0xFF, 0x00}, Outcome::kIgnored},
      {"the response identifier", 0, 0x7E1, false, {0xFF, 0x00}, Outcome::kIgnored},
      {"extended with the same number", 0, 0x667 | kExt, false, {0xFF, 0x00}, Outcome::kIgnored},
      {"a board's own identifier", 0x123, 0x123, false, {0xFF, 0x00}, Outcome::kReset},
      {"the default, moved away from", 0x123, 0x667, false, {0xFF, 0x00}, Outcome::kIgnored},
      {"an extended request identifier", 0x18DA00F1 | kExt, 0x18DA00F1 | kExt, false, {0xFF, 0x00}, Outcome::kReset},
  };
  for (const auto& c : cases) {
    kavrion_listener l = listener;
    l.can_request_id = c.request_id;
    can_sent.clear();
    EXPECT_EQ(FeedCan(l, c.id, c.remote, c.data), c.outcome) << c.name;
    if (c.outcome == Outcome::kReset) {
      ASSERT_EQ(can_sent.size(), 1u) << c.name;
      EXPECT_EQ(can_sent[0].id, 0x7E1u) << c.name;
      EXPECT_EQ(can_sent[0].data, (Bytes{0xFD, 0x05})) << c.name;
    } else {
      EXPECT_TRUE(can_sent.empty()) << c.name;
    }
  }
  EXPECT_TRUE(serial_sent.empty());
}

TEST_F(Listener, TheApplicationsDecisionIsAnsweredOnTheLinkTheConnectCameOn) {
  const struct {
    kavrion_update decision;
    Outcome outcome;
    Bytes packet;
  } cases[] = {
      {KAVRION_UPDATE_NOW, Outcome::kReset, {0xFD, 0x05}},
      {KAVRION_UPDATE_LATER, Outcome::kAnswered, {0xFE, 0x10}},
      {KAVRION_UPDATE_REFUSED, Outcome::kAnswered, {0xFE, 0x33}},
  };
  listener.decide = Decide;
  listener.can_response_id = 0x321;
  for (const auto& c : cases) {
    decision = c.decision;
    serial_sent.clear();
    can_sent.clear();
    // Twice each: a decision once taken leaves the listener ready to be asked again.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(FeedSerial(listener, {0x02, 0xFF, 0x00}), c.outcome) << c.decision;
      EXPECT_EQ(FeedCan(listener, 0x667, false, {0xFF, 0x00}), c.outcome) << c.decision;
    }
    Bytes twice;
    for (int round = 0; round < 2; ++round) {
      twice.push_back(0x02);
      twice.insert(twice.end(), c.packet.begin(), c.packet.end());
    }
    EXPECT_EQ(serial_sent, twice) << c.decision;
    ASSERT_EQ(can_sent.size(), 2u) << c.decision;
    for (const auto& f : can_sent) {
      EXPECT_EQ(f.id, 0x321u);
      EXPECT_EQ(f.data, c.packet);
    }
  }
  EXPECT_EQ(decisions, 12);
}

TEST_F(Listener, WithoutSendFunctionsAConnectStillResetsAndNothingIsAnswered) {
  kavrion_listener quiet{nullptr, nullptr, nullptr, 0u, 0u, 0u};
  EXPECT_EQ(FeedSerial(quiet, {0x02, 0xFF, 0x00}), Outcome::kReset);
  EXPECT_EQ(FeedCan(quiet, 0x667, false, {0xFF, 0x00}), Outcome::kReset);
  quiet.decide = Decide;
  decision = KAVRION_UPDATE_REFUSED;
  EXPECT_EQ(FeedCan(quiet, 0x667, false, {0xFF, 0x00}), Outcome::kAnswered);
}

// The kit's header is written for applications in C; every address and bit in it is the platform
// layer's, which its own test holds to the reference manual.
// The kit's registers are integers made pointers, as registers are.
// NOLINTBEGIN(performance-no-int-to-ptr)
TEST(KitRegisters, AgreeWithThePlatformLayer) {
  auto at = [](volatile std::uint32_t& reg) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&reg));
  };
  const struct {
    const char* name;
    std::uint32_t kit, platform;
  } regs[] = {
      {"RCC_AHBENR", at(KVR_RCC_AHBENR), (RCC + RCC_AHBENR).addr},
      {"RCC_APB1ENR", at(KVR_RCC_APB1ENR), (RCC + RCC_APB1ENR).addr},
      {"GPIOA_MODER", at(KVR_GPIO_MODER(KVR_GPIOA_BASE)), (GPIOA + GPIO_MODER).addr},
      {"GPIOB_AFRH", at(KVR_GPIO_AFRH(KVR_GPIOB_BASE)), (GPIOB + GPIO_AFRH).addr},
      {"GPIOC_IDR", at(KVR_GPIO_IDR(KVR_GPIOC_BASE)), (GPIOC + GPIO_IDR).addr},
      {"GPIOA_BSRR", at(KVR_GPIO_BSRR(KVR_GPIOA_BASE)), (GPIOA + GPIO_BSRR).addr},
      {"GPIOA_AFRL", at(KVR_GPIO_AFRL(KVR_GPIOA_BASE)), (GPIOA + GPIO_AFRL).addr},
      {"GPIOA_BRR", at(KVR_GPIO_BRR(KVR_GPIOA_BASE)), (GPIOA + GPIO_BRR).addr},
      {"USART2_CR1", at(KVR_USART2_CR1), (USART2 + USART_CR1).addr},
      {"USART2_BRR", at(KVR_USART2_BRR), (USART2 + USART_BRR).addr},
      {"USART2_ISR", at(KVR_USART2_ISR), (USART2 + USART_ISR).addr},
      {"USART2_RDR", at(KVR_USART2_RDR), (USART2 + USART_RDR).addr},
      {"USART2_TDR", at(KVR_USART2_TDR), (USART2 + USART_TDR).addr},
      {"CAN_MCR", at(KVR_CAN_MCR), (CAN + CAN_MCR).addr},
      {"CAN_MSR", at(KVR_CAN_MSR), (CAN + CAN_MSR).addr},
      {"CAN_TSR", at(KVR_CAN_TSR), (CAN + CAN_TSR).addr},
      {"CAN_RF0R", at(KVR_CAN_RF0R), (CAN + CAN_RF0R).addr},
      {"CAN_BTR", at(KVR_CAN_BTR), (CAN + CAN_BTR).addr},
      {"CAN_TI0R", at(KVR_CAN_TI0R), (CAN + CAN_TI0R).addr},
      {"CAN_TDT0R", at(KVR_CAN_TDT0R), (CAN + CAN_TDT0R).addr},
      {"CAN_TDL0R", at(KVR_CAN_TDL0R), (CAN + CAN_TDL0R).addr},
      {"CAN_TDH0R", at(KVR_CAN_TDH0R), (CAN + CAN_TDH0R).addr},
      {"CAN_RI0R", at(KVR_CAN_RI0R), (CAN + CAN_RI0R).addr},
      {"CAN_RDT0R", at(KVR_CAN_RDT0R), (CAN + CAN_RDT0R).addr},
      {"CAN_RDL0R", at(KVR_CAN_RDL0R), (CAN + CAN_RDL0R).addr},
      {"CAN_RDH0R", at(KVR_CAN_RDH0R), (CAN + CAN_RDH0R).addr},
      {"CAN_FMR", at(KVR_CAN_FMR), (CAN + CAN_FMR).addr},
      {"CAN_FM1R", at(KVR_CAN_FM1R), (CAN + CAN_FM1R).addr},
      {"CAN_FS1R", at(KVR_CAN_FS1R), (CAN + CAN_FS1R).addr},
      {"CAN_FFA1R", at(KVR_CAN_FFA1R), (CAN + CAN_FFA1R).addr},
      {"CAN_FA1R", at(KVR_CAN_FA1R), (CAN + CAN_FA1R).addr},
      {"CAN_F0R1", at(KVR_CAN_F0R1), (CAN + CAN_F0R1).addr},
      {"CAN_F0R2", at(KVR_CAN_F0R2), (CAN + CAN_F0R2).addr},
      {"SYSTICK_CTRL", at(KVR_SYSTICK_CTRL), (SYSTICK + SYSTICK_CTRL).addr},
      {"SYSTICK_LOAD", at(KVR_SYSTICK_LOAD), (SYSTICK + SYSTICK_LOAD).addr},
      {"SYSTICK_VAL", at(KVR_SYSTICK_VAL), (SYSTICK + SYSTICK_VAL).addr},
      {"SCB_AIRCR", at(KVR_SCB_AIRCR), SCB_BASE + 0x0Cu},
      {"NVIC_ISER", at(KVR_NVIC_ISER), NVIC_BASE},
  };
  for (const auto& r : regs) EXPECT_EQ(r.kit, r.platform) << r.name;
  const struct {
    const char* name;
    std::uint32_t kit, platform;
  } bits[] = {
      {"GPIOAEN", KVR_RCC_AHBENR_GPIOAEN, RCC_AHBENR_GPIOAEN},
      {"GPIOBEN", KVR_RCC_AHBENR_GPIOBEN, RCC_AHBENR_GPIOBEN},
      {"GPIOCEN", KVR_RCC_AHBENR_GPIOCEN, RCC_AHBENR_GPIOCEN},
      {"USART2EN", KVR_RCC_APB1ENR_USART2EN, RCC_APB1ENR_USART2EN},
      {"CANEN", KVR_RCC_APB1ENR_CANEN, RCC_APB1ENR_CANEN},
      {"MODER_OUTPUT", KVR_GPIO_MODER_OUTPUT, GPIO_MODER_OUTPUT},
      {"MODER_ALTERNATE", KVR_GPIO_MODER_ALTERNATE, GPIO_MODER_ALTERNATE},
      {"USART UE", KVR_USART_CR1_UE, USART_CR1_UE},
      {"USART RE", KVR_USART_CR1_RE, USART_CR1_RE},
      {"USART TE", KVR_USART_CR1_TE, USART_CR1_TE},
      {"USART RXNE", KVR_USART_ISR_RXNE, USART_ISR_RXNE},
      {"USART TC", KVR_USART_ISR_TC, USART_ISR_TC},
      {"USART TXE", KVR_USART_ISR_TXE, USART_ISR_TXE},
      {"CAN INRQ", KVR_CAN_MCR_INRQ, CAN_MCR_INRQ},
      {"CAN SLEEP", KVR_CAN_MCR_SLEEP, CAN_MCR_SLEEP},
      {"CAN ABOM", KVR_CAN_MCR_ABOM, CAN_MCR_ABOM},
      {"CAN INAK", KVR_CAN_MSR_INAK, CAN_MSR_INAK},
      {"CAN TME0", KVR_CAN_TSR_TME0, CAN_TSR_TME0},
      {"CAN FMP0", KVR_CAN_RF0R_FMP0_MSK, CAN_RF0R_FMP0_Msk},
      {"CAN RFOM0", KVR_CAN_RF0R_RFOM0, CAN_RF0R_RFOM0},
      {"CAN TS1", KVR_CAN_BTR_TS1_POS, CAN_BTR_TS1_Pos},
      {"CAN TS2", KVR_CAN_BTR_TS2_POS, CAN_BTR_TS2_Pos},
      {"CAN FINIT", KVR_CAN_FMR_FINIT, CAN_FMR_FINIT},
      {"CAN TXRQ", KVR_CAN_TIR_TXRQ, CAN_TI0R_TXRQ},
      {"CAN RTR", KVR_CAN_TIR_RTR, CAN_TI0R_RTR},
      {"CAN IDE", KVR_CAN_TIR_IDE, CAN_TI0R_IDE},
      {"CAN EXID", KVR_CAN_TIR_EXID_POS, CAN_TI0R_EXID_Pos},
      {"CAN STID", KVR_CAN_TIR_STID_POS, CAN_TI0R_STID_Pos},
      {"CAN DLC", KVR_CAN_TDTR_DLC_MSK, CAN_TDT0R_DLC_Msk},
      {"SYSTICK ENABLE", KVR_SYSTICK_CTRL_ENABLE, SYSTICK_CTRL_ENABLE},
      {"SYSTICK TICKINT", KVR_SYSTICK_CTRL_TICKINT, SYSTICK_CTRL_TICKINT},
      {"SYSTICK CLKSOURCE", KVR_SYSTICK_CTRL_CLKSOURCE, SYSTICK_CTRL_CLKSOURCE},
  };
  for (const auto& b : bits) EXPECT_EQ(b.kit, b.platform) << b.name;
}
// NOLINTEND(performance-no-int-to-ptr)
