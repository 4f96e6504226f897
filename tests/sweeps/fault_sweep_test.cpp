// Fault sweeps: for every scenario and every host service it calls, the
// Nth call fails, for every N up to the number of calls of the fault-free
// run: the Nth allocation, read, write or seek, and the Nth call of every
// status-returning service. Each run: no crash, nothing left behind, and
// either a failure status the module may give (or the armed value passed
// up), or success with exactly the fault-free output. Each sweep proves
// that its injection fired: the runs in which the fault fired equal the
// calls of the clean run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/LoadRun.h"
#include "tests/sweeps/SweepScenarios.h"

namespace {

using hostkit::Service;

// The value an armed status-returning service gives: one that no service
// gives on its own, so that passing it up shows.
constexpr int32_t kArmedStatus = -4242;

int32_t armedValue(Service service) {
  switch (service) {
    case Service::Alloc:
    case Service::Read:
    case Service::Write:
    case Service::Seek:
      return STATUS_FAILURE;  // not used by these
    case Service::Open:
      return INVALID_HOST_FILE;
    default:
      return kArmedStatus;
  }
}

// Every service the scenario calls, every call of it. optional: a scenario
// whose fault-free run fails (a file the module refuses) is passed over.
void sweepScenario(const sweep::NamedScenario& s, bool optional = false) {
  const sweep::Outcome clean = s.run(sweep::noFault, STATUS_OK);
  if (optional && clean.status != STATUS_OK) {
    EXPECT_EQ(clean.problems, "") << s.name;
    std::printf("[ sweep    ] %s: refused (status %d), not swept\n", s.name.c_str(), clean.status);
    return;
  }
  ASSERT_EQ(clean.status, STATUS_OK) << s.name;
  ASSERT_EQ(clean.problems, "") << s.name;
  ASSERT_EQ(clean.faultsFired, 0u);

  uint64_t servicesCalled = 0;
  for (size_t k = 0; k < sweep::kServices; ++k) {
    const Service service = static_cast<Service>(k);
    const uint64_t calls = clean.calls[k];
    if (calls == 0) continue;
    ++servicesCalled;
    const int32_t value = armedValue(service);
    const int32_t passedUp = value == INVALID_HOST_FILE ? STATUS_OK : value;
    uint64_t fired = 0;
    uint64_t failed = 0;
    uint64_t identical = 0;
    for (uint64_t n = 1; n <= calls; ++n) {
      const sweep::Outcome o = s.run(
          [&] {
            hostkit::resetFaults();
            hostkit::failNthCall(service, n, value);
          },
          passedUp);
      const std::string where = s.name + ", " + hostkit::serviceName(service) + " call " + std::to_string(n);
      EXPECT_EQ(o.problems, "") << where;
      EXPECT_EQ(o.faultsFired, 1u) << where;
      fired += o.faultsFired;
      if (o.status == STATUS_OK) {
        ++identical;
        EXPECT_TRUE(o.output == clean.output) << where << ": success with an output that differs";
      } else {
        ++failed;
      }
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(fired, calls) << s.name << ", " << hostkit::serviceName(service);
    sweep::printFigures(
        s.name + ", " + hostkit::serviceName(service) + " (" + std::to_string(calls) + " calls)", calls,
        failed, identical);
  }
  hostkit::resetFaults();
  EXPECT_GT(servicesCalled, 0u);
}

class FaultSweep : public ::testing::TestWithParam<sweep::NamedScenario> {};

TEST_P(FaultSweep, EveryNthServiceCallFailsCleanly) { sweepScenario(GetParam()); }

// PSD_SWEEP_FULL=1: also fltInfo, the composite and the first layer of
// every corpus file of up to 64 KB that fltInfo accepts.
TEST(FaultSweepFull, EveryCorpusFileFailsCleanlyAtEveryServiceCall) {
  if (!sweep::fullSweep()) GTEST_SKIP() << "PSD_SWEEP_FULL=1 runs this sweep";
  for (const std::string& file : psdtest::corpusFiles()) {
    const std::string path = psdtest::corpusPath(file);
    if (psdtest::readWholeFile(path).size() > 64 * 1024) continue;
    FileInfo info;
    if (psdtest::probe(path, &info) != STATUS_OK) continue;
    const std::string& name = file;
    const int32_t bits = info.bitsPerPixel == 64 ? 48 : info.bitsPerPixel;
    sweepScenario(
        {name + " info", psdfuzz::Entry::Info, sweep::infoScenario(path, info.layerCount > 0 ? 0 : -1)},
        true);
    if (bits == 1 || bits == 8 || bits == 16 || bits == 24 || bits == 32 || bits == 48) {
      sweepScenario({name + " composite", psdfuzz::Entry::Load,
                     sweep::loadScenario(path, info.width, info.height, bits, -1)},
                    true);
    }
    int32_t width = 0;
    int32_t height = 0;
    if (info.layerCount > 0 && sweep::layerExtent(path, 0, &width, &height) && width > 0 && height > 0) {
      sweepScenario(
          {name + " layer 0", psdfuzz::Entry::Load, sweep::loadScenario(path, width, height, 32, 0)}, true);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::string scenarioName(const ::testing::TestParamInfo<sweep::NamedScenario>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::ValuesIn(sweep::scenarios()), scenarioName);

}  // namespace
