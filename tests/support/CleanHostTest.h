// The fixture of tests that call the module through the stand-in host: each
// test starts with no fault armed and no converter recording, and ends with
// nothing allocated and nothing open.
#pragma once

#include <gtest/gtest.h>

#include "hostkit/Hostkit.h"
#include "tests/support/TestFiles.h"

namespace psdtest {

class CleanHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostkit::resetFaults();
    hostkit::setRecordingConverters(false);
  }
  void TearDown() override {
    hostkit::resetFaults();
    hostkit::setRecordingConverters(false);
    expectNothingLeft("after the test");
  }
};

}  // namespace psdtest
