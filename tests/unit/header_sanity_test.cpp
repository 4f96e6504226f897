// The header fields that are refused before anything else of a file is read.
#include <gtest/gtest.h>

#include <cstdint>

#include "Common/Support/HeaderSanity.h"

namespace {

TEST(HeaderSanity, AcceptsTheFieldsFilesHaveAndRefusesTheRest) {
  struct Case {
    uint32_t channels, depth, mode;
    bool sane;
  };
  // Each refused row spoils one field and takes the other two from values that accepted rows use,
  // so a failure points at that field. The channel range is tested at both ends: 1 and 56 pass, 0
  // and 57 fail, the upper pair with the same depth and mode.
  const Case cases[] = {
      {3, 8, 3, true},  {1, 1, 0, true},   {1, 8, 2, true},       {4, 16, 4, true},      {5, 32, 3, true},
      {2, 8, 8, true},  {3, 16, 9, true},  {7, 8, 7, true},       {56, 8, 7, true},      {1, 8, 1, true},
      {0, 8, 3, false}, {57, 8, 7, false}, {0xBEEF, 8, 3, false}, {0xFFFF, 8, 3, false}, {3, 0, 3, false},
      {3, 2, 3, false}, {3, 4, 3, false},  {3, 24, 3, false},     {3, 64, 3, false},     {3, 8, 5, false},
      {3, 8, 6, false}, {3, 8, 10, false}, {3, 8, 0xBEEF, false}, {3, 8, 0xFFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(psd::headerFieldsAreSane(c.channels, c.depth, c.mode), c.sane)
        << "channels " << c.channels << ", depth " << c.depth << ", mode " << c.mode;
  }
}

}  // namespace
