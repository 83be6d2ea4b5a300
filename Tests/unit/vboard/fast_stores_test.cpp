// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The board's remedies for Unicorn's slow stores replace functions inside one version of the
// library; with any other they switch themselves off and the board runs several times slower.
#include "Host/vboard/fast_stores.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

TEST(FastStores, AreInForceWithTheUnicornTheyWereWrittenFor) {
  unsigned major = 0, minor = 0;
  const unsigned version = uc_version(&major, &minor);
  EXPECT_TRUE(FastStoresActive())
      << "Host/vboard/fast_stores.cpp replaces functions inside Unicorn 2.0.1, and this library is " << major << "."
      << minor << "." << ((version >> 8) & 0xFFu)
      << " (or lacks one of them): check those functions against this version's source and name it in "
         "KnownUnicorn(), or drop the remedies it no longer needs";
}

}  // namespace
}  // namespace vboard
