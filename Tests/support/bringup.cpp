#include "Chip/chip.h"
#include "Tests/support/chip_fixture.h"

namespace kvr::test {

void BringUpClocks(chip::Chip& mcu) { mcu.clock().SetHz(48'000'000); }

}  // namespace kvr::test
