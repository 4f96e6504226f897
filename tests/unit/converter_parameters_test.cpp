// The converter parameter record and blocks A, B and C that fltLoad hands to
// hostColorConverterCreate for CMYK and Lab files. This executable defines
// hostColorConverterCreate itself: the module's call reaches this definition,
// which copies what it was given and then forwards to the host's own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "host/HostColor.h"
#include "hostkit/Hostkit.h"
#include "tests/support/CompositeFixtures.h"
#include "tests/support/LoadRun.h"
#include "tests/support/TestFiles.h"

namespace {

// What one call handed over, copied while the call runs: the module's blocks are gone once the
// load has ended, so keeping pointers to them would not do. The starting value -1 for reserved
// tells a passed 0 from a call that did not happen.
struct SeenCreate {
  int calls = 0;
  int32_t kind = 0;
  int32_t reserved = -1;
  std::vector<uint8_t> record;  // the parameter record's bytes
  std::vector<int32_t> blockA, blockB, blockC;
  bool blockBNull = false, blockCNull = false;
  std::vector<hostkit::LiveBlock> liveAtCreate;
};
// Global because the replaced function has a fixed signature with no room for a context. Each test
// assigns a fresh SeenCreate before it loads, so that counts and blocks of an earlier load do not
// carry over.
SeenCreate gSeen;

using CreateFunction = int32_t (*)(HostColorConverter*, int32_t, int32_t, ColorConverterParameters*);

// Copies count * 4 bytes, so the block must be at least that long. Going through memcpy avoids any
// assumption about the block's type or alignment.
std::vector<int32_t> words(const void* block, size_t count) {
  std::vector<int32_t> out(count);
  std::memcpy(out.data(), block, count * sizeof(int32_t));
  return out;
}

}  // namespace

// Stands outside the unnamed namespace because it needs external linkage for the module's call to
// bind to it. It records first and forwards afterwards, so the load still runs with a real
// converter.
extern "C" int32_t HOST_CALL hostColorConverterCreate(HostColorConverter* converter, int32_t kind,
                                                      int32_t reserved,
                                                      ColorConverterParameters* parameters) {
  ++gSeen.calls;
  gSeen.kind = kind;
  gSeen.reserved = reserved;
  if (parameters != nullptr) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(parameters);
    gSeen.record.assign(bytes, bytes + sizeof *parameters);
    // The counts are in 32-bit words: 5, 3 and 8 words are the 20, 12 and 32 bytes that the test
    // later finds among the live blocks. A null block is not read and leaves its vector empty.
    if (parameters->sourceDescription) gSeen.blockA = words(parameters->sourceDescription, 5);
    gSeen.blockBNull = parameters->cmykDescription == nullptr;
    gSeen.blockCNull = parameters->labDescription == nullptr;
    if (parameters->cmykDescription) gSeen.blockB = words(parameters->cmykDescription, 3);
    if (parameters->labDescription) gSeen.blockC = words(parameters->labDescription, 8);
  }
  // Taken before forwarding, so that nothing the host's own function may allocate gets into the
  // list.
  gSeen.liveAtCreate = hostkit::liveBlocks();
  // RTLD_NEXT searches behind this executable. An ordinary lookup by name could return this very
  // function and recurse without end. The static keeps the result for later calls.
  static CreateFunction next = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "hostColorConverterCreate"));
  if (next == nullptr) return STATUS_FAILURE;
  return next(converter, kind, reserved, parameters);
}

namespace {

// Every byte of the record outside the members that carry values is 0.
void expectZeroOutside(const std::vector<uint8_t>& record,
                       const std::vector<std::pair<size_t, size_t>>& members) {
  // Each member is an offset and a length, with the end excluded: {4, 4} covers bytes 4 to 7.
  // Padding between members is outside the pairs and so must be 0 as well.
  for (size_t i = 0; i < record.size(); ++i) {
    bool inMember = false;
    for (const auto& m : members) inMember = inMember || (i >= m.first && i < m.first + m.second);
    if (!inMember) {
      EXPECT_EQ(record[i], 0) << "byte " << i;
    }
  }
}

// Reads from the byte copy, where no alignment for int32_t is promised. The caller makes sure that
// offset + 4 lies within the record.
int32_t wordAt(const std::vector<uint8_t>& record, size_t offset) {
  int32_t v;
  std::memcpy(&v, record.data() + offset, sizeof v);
  return v;
}

TEST(ConverterParameters, CmykAndLabRecordsAndBlocksHoldTheirValues) {
  struct Case {
    uint32_t mode;
    int32_t kind;
    int32_t space;
  };
  for (const Case& c : {Case{psdtest::MODE_CMYK, 2, 2}, Case{psdtest::MODE_LAB, 7, 1}}) {
    SCOPED_TRACE(c.kind);
    gSeen = SeenCreate();
    const auto image = psdtest::patternImage(c.mode, 8, c.mode == psdtest::MODE_CMYK ? 4 : 3, 3, 2);
    const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, 0));
    const psdtest::LoadOutcome outcome = psdtest::loadComposite(path, 3, 2, 24);
    ASSERT_EQ(outcome.status, STATUS_OK);
    // One converter serves the whole load, although the image has two rows.
    ASSERT_EQ(gSeen.calls, 1);
    EXPECT_EQ(gSeen.kind, c.kind);
    EXPECT_EQ(gSeen.reserved, 0);

    const std::vector<uint8_t>& record = gSeen.record;
    // Must come before the calls of wordAt, which would read past the end of an empty or shorter
    // record.
    ASSERT_EQ(record.size(), sizeof(ColorConverterParameters));
    // Written as a literal rather than sizeof, so a structure that grew and stored its new size
    // would fail here.
    EXPECT_EQ(wordAt(record, offsetof(ColorConverterParameters, structSize)), 1624);
    EXPECT_EQ(wordAt(record, offsetof(ColorConverterParameters, inputSpace)), c.space);
    EXPECT_EQ(wordAt(record, offsetof(ColorConverterParameters, inputSpaceAgain)), c.space);
    EXPECT_EQ(wordAt(record, offsetof(ColorConverterParameters, bitsPerSample)), 8);
    const size_t pointer = sizeof(void*);
    // The pointer members are left out because their values change from run to run; what they
    // point to is compared further down.
    expectZeroOutside(record, {{offsetof(ColorConverterParameters, structSize), 4},
                               {offsetof(ColorConverterParameters, inputSpace), 4},
                               {offsetof(ColorConverterParameters, sourceDescription), pointer},
                               {offsetof(ColorConverterParameters, cmykDescription), pointer},
                               {offsetof(ColorConverterParameters, labDescription), pointer},
                               {offsetof(ColorConverterParameters, inputSpaceAgain), 4},
                               {offsetof(ColorConverterParameters, bitsPerSample), 4}});

    EXPECT_EQ(gSeen.blockA, (std::vector<int32_t>{50, 0, 0, 0, 0}));
    // The block of the other colour space has to be null, not merely unused.
    if (c.mode == psdtest::MODE_CMYK) {
      EXPECT_EQ(gSeen.blockB, (std::vector<int32_t>{12, 250, 1}));
      EXPECT_TRUE(gSeen.blockCNull);
    } else {
      EXPECT_EQ(gSeen.blockC, (std::vector<int32_t>{32, 16, 0, 100, 130, 260, 130, 260}));
      EXPECT_TRUE(gSeen.blockBNull);
    }
    // The blocks are the module's host blocks, tagged with its unit.
    std::vector<uint64_t> sizes;
    for (const hostkit::LiveBlock& b : gSeen.liveAtCreate) {
      EXPECT_EQ(b.tag, u"Common/Psd");
      sizes.push_back(b.bytes);
    }
    // Sorted so that the comparison does not depend on the order in which the host lists its
    // blocks: 3 and 5 words give {12, 20} for CMYK, 5 and 8 words give {20, 32} for Lab.
    std::sort(sizes.begin(), sizes.end());
    const std::vector<uint64_t> expected =
        c.mode == psdtest::MODE_CMYK ? std::vector<uint64_t>{12, 20} : std::vector<uint64_t>{20, 32};
    EXPECT_EQ(sizes, expected);
    psdtest::expectNothingLeft("after the load");
  }
}

TEST(ConverterParameters, OtherModesCreateNoConverter) {
  // Reset once, before the loop, so the final count covers all three loads. The status check
  // inside the loop matters too: a load that failed early would also create no converter.
  gSeen = SeenCreate();
  for (uint32_t mode : {psdtest::MODE_RGB, psdtest::MODE_GRAYSCALE, psdtest::MODE_MULTICHANNEL}) {
    const auto image = psdtest::patternImage(mode, 8, mode == psdtest::MODE_GRAYSCALE ? 1 : 3, 3, 2);
    const std::string path = psdtest::writeTempFile(psdtest::compositeFile(image, 0));
    EXPECT_EQ(psdtest::loadComposite(path, 3, 2, mode == psdtest::MODE_GRAYSCALE ? 8 : 24).status, STATUS_OK);
  }
  EXPECT_EQ(gSeen.calls, 0);
}

}  // namespace
