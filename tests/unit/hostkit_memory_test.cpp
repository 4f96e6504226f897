// The stand-in host's memory services: sizes, zero fill, tags, the
// allocation fault, the refusal of foreign and twice-freed blocks, and the
// memory helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "hostkit/Hostkit.h"
#include "tests/support/TestFiles.h"

namespace {

// Each test calls the host's allocation and byte helpers directly, then reads the outcome back
// through hostkit's live block list, call counter and fault counter. These records outlive a
// single test, so the fixture resets the fault state before and after each one and finishes with
// the shared leftover check. A test must therefore free every block it was given before it
// returns.
class HostMemory : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  void TearDown() override {
    hostkit::resetFaults();
    psdtest::expectNothingLeft("after the test");
  }
};

// The result points into the caller's vector, so that vector must outlive it. Passing a temporary
// list is fine only for a null check within the same expression.
const hostkit::LiveBlock* findBlock(const std::vector<hostkit::LiveBlock>& blocks, const void* address) {
  for (const auto& b : blocks) {
    if (b.address == address) return &b;
  }
  return nullptr;
}

TEST_F(HostMemory, OversizedAndOverflowingRequestsGetNull) {
  // The limit has to be tested on the full 64-bit product. 0x10001 * 0x10000 is 2^32 + 65536,
  // which in 32 bits would look like a modest 65536-byte request.
  const struct {
    const char* what;
    uint32_t count;
    uint32_t size;
  } cases[] = {
      {"product wraps 32 bits to zero", 0x10000, 0x10000},
      {"product wraps 32 bits to a small value", 0x10001, 0x10000},
      {"largest factors", UINT32_MAX, UINT32_MAX},
      {"one byte above 1 GiB", 1, (1u << 30) + 1},
      {"1 GiB and one element more", (1u << 20) + 1, 1u << 10},
      {"4 GiB - 1 as a count", UINT32_MAX, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hostAlloc(c.count, c.size, __LINE__, u"test"), nullptr);
  }
  // A refused request must leave no record behind.
  EXPECT_EQ(hostkit::liveBlockCount(), 0u);
}

TEST_F(HostMemory, BlocksAreZeroFilledEvenWhenMemoryIsReused) {
  // Dirty freed blocks of the same size, so a reused one would show.
  for (int round = 0; round < 20; ++round) {
    // Sizes cycle through 64, 1064, 2064 and 3064, so from round 4 on each request matches blocks
    // already freed full of 0xA5.
    const uint32_t size = 64 + static_cast<uint32_t>(round % 4) * 1000;
    auto* p = static_cast<uint8_t*>(hostAlloc(size, 1, __LINE__, u"test"));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + size, [](uint8_t b) { return b == 0; })) << round;
    std::memset(p, 0xA5, size);
    hostFree(p, __LINE__, u"test");
  }
  // count and size multiply: 3 x 5000 bytes.
  auto* q = static_cast<uint8_t*>(hostAlloc(3, 5000, __LINE__, u"test"));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(hostkit::liveBlocks().at(0).bytes, 15000u);
  EXPECT_TRUE(std::all_of(q, q + 15000, [](uint8_t b) { return b == 0; }));
  hostFree(q, __LINE__, u"test");
}

// Null means refusal, so a zero product still yields a real block that is recorded and has to be
// freed.
TEST_F(HostMemory, ZeroByteRequestsGetDistinctBlocks) {
  void* a = hostAlloc(0, 16, __LINE__, u"test");
  void* b = hostAlloc(16, 0, __LINE__, u"test");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(hostkit::liveBlockCount(), 2u);
  hostFree(a, __LINE__, u"test");
  hostFree(b, __LINE__, u"test");
}

TEST_F(HostMemory, LiveBlocksCarryTheirSizeLineAndACopyOfTheTag) {
  char16_t changing[] = u"Common/Psd";
  void* a = hostAlloc(10, 4, 123, changing);
  void* b = hostAlloc(7, 1, 456, u"Common/Layer");
  void* c = hostAlloc(1, 1, 789, changing);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Overwrites "Common" only; "/Psd" and the terminator stay, so d is recorded as "XXXXXX/Psd"
  // while a and c keep the old text.
  ASSERT_NE(c, nullptr);
  // The caller's text changes after the calls: the records keep what it was.
  std::memcpy(changing, u"XXXXXX", 6 * sizeof(char16_t));
  void* d = hostAlloc(2, 1, 1000, changing);
  ASSERT_NE(d, nullptr);
  const auto blocks = hostkit::liveBlocks();
  EXPECT_EQ(blocks.size(), 4u);
  EXPECT_EQ(hostkit::liveBlockCount(), 4u);
  const struct {
    void* address;
    uint64_t bytes;
    int32_t line;
    std::u16string tag;
  } expected[] = {
      {a, 40, 123, u"Common/Psd"},
      {b, 7, 456, u"Common/Layer"},
      {c, 1, 789, u"Common/Psd"},
      {d, 2, 1000, u"XXXXXX/Psd"},
  };
  for (const auto& e : expected) {
    const hostkit::LiveBlock* found = findBlock(blocks, e.address);
    ASSERT_NE(found, nullptr) << e.line;
    EXPECT_EQ(found->bytes, e.bytes) << e.line;
    EXPECT_EQ(found->line, e.line);
    EXPECT_TRUE(found->tag == e.tag) << e.line << ": " << psdtest::toUtf8(found->tag);
  }
  hostFree(b, __LINE__, u"Common/Layer");
  EXPECT_EQ(findBlock(hostkit::liveBlocks(), b), nullptr);
  EXPECT_EQ(hostkit::liveBlockCount(), 3u);
  hostFree(a, __LINE__, u"Common/Psd");
  hostFree(c, __LINE__, u"Common/Psd");
  // d was recorded under "XXXXXX/Psd": the tag given to hostFree need not match the one from the
  // allocation.
  hostFree(d, __LINE__, u"Common/Psd");
}

TEST_F(HostMemory, NullTagIsRecordedAsEmpty) {
  void* a = hostAlloc(1, 1, 5, nullptr);
  ASSERT_NE(a, nullptr);
  const auto blocks = hostkit::liveBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].tag.empty());
  hostFree(a, 6, nullptr);
}

TEST_F(HostMemory, AllocFaultFailsExactlyTheNthCall) {
  for (uint64_t n : {1u, 2u, 4u}) {
    SCOPED_TRACE(n);
    // Also restarts the call and fired-fault counts; without that, the totals below would add up
    // across rounds.
    hostkit::resetFaults();
    hostkit::failNthCall(hostkit::Service::Alloc, n);
    std::vector<void*> got;
    for (uint64_t call = 1; call <= 4; ++call) {
      void* p = hostAlloc(1, 8, __LINE__, u"test");
      EXPECT_EQ(p == nullptr, call == n) << call;
      if (p != nullptr) got.push_back(p);
    }
    // The failed call is counted too. For n = 2, calls 1, 3 and 4 succeed, giving four calls, one
    // fault and three live blocks.
    EXPECT_EQ(hostkit::callCount(hostkit::Service::Alloc), 4u);
    EXPECT_EQ(hostkit::faultsFired(), 1u);
    EXPECT_EQ(hostkit::liveBlockCount(), 3u);
    for (void* p : got) hostFree(p, __LINE__, u"test");
  }
}

TEST_F(HostMemory, FreeOfNullIsHarmless) {
  hostFree(nullptr, __LINE__, u"test");
  EXPECT_EQ(hostkit::liveBlockCount(), 0u);
}

using HostMemoryDeathTest = HostMemory;

// Each statement runs in a child process, so blocks allocated there never enter this process's
// records and need no cleanup. The patterns match the child's error output, and the line number in
// each proves which hostFree call aborted.
TEST_F(HostMemoryDeathTest, FreeOfABlockNotLiveAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* p = hostAlloc(1, 8, __LINE__, u"test");
        hostFree(p, __LINE__, u"test");
        hostFree(p, 77, u"Common/Psd");
      },
      "hostFree.*Common/Psd line 77.*not a live block");
  EXPECT_DEATH(
      {
        int onStack = 0;
        hostFree(&onStack, 88, u"Common/Layer");
      },
      "Common/Layer line 88.*not a live block");
  EXPECT_DEATH(
      {
        void* fromMalloc = std::malloc(8);
        hostFree(fromMalloc, 99, u"test");
      },
      "line 99.*not a live block");
  EXPECT_DEATH(
      {
        auto* p = static_cast<uint8_t*>(hostAlloc(16, 1, __LINE__, u"test"));
        hostFree(p + 4, 111, u"test");  // inside a live block is not one
      },
      "line 111.*not a live block");
}

TEST_F(HostMemory, CopySetAndCompare) {
  uint8_t buffer[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A plain forward byte copy would reread bytes it had just written and give 0 1 0 1 0 1 0 1 8 9.
  hostMemCopy(buffer + 2, buffer, 6);  // overlapping ranges
  const uint8_t moved[10] = {0, 1, 0, 1, 2, 3, 4, 5, 8, 9};
  EXPECT_EQ(std::memcmp(buffer, moved, 10), 0);
  hostMemSet(buffer + 1, 0x1FF, 3);  // the value's low byte
  const uint8_t set[10] = {0, 0xFF, 0xFF, 0xFF, 2, 3, 4, 5, 8, 9};
  EXPECT_EQ(std::memcmp(buffer, set, 10), 0);
  // With a length of zero, null pointers must be accepted.
  hostMemCopy(nullptr, nullptr, 0);
  hostMemSet(nullptr, 0, 0);

  const uint8_t a[4] = {1, 2, 3, 4};
  const struct {
    uint8_t b[4];
    uint32_t n;
    int sign;
  } compares[] = {
      {{1, 2, 3, 4}, 4, 0}, {{1, 2, 3, 9}, 3, 0}, {{1, 2, 3, 9}, 4, -1},
      {{1, 2, 0, 4}, 4, 1}, {{0, 0, 0, 0}, 0, 0}, {{0x81, 2, 3, 4}, 4, -1},  // bytes compare unsigned
  };
  for (const auto& c : compares) {
    const int32_t r = hostMemCompare(a, c.b, c.n);
    // Only the sign of the result is relied on, so it is reduced to -1, 0 or 1. In the last case 1
    // against 0x81 gives -1; as signed bytes, 1 against -127 would give 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << int(c.b[0]) << "," << int(c.b[3]) << " n=" << c.n;
  }
}

TEST_F(HostMemory, ThreadsAllocateAndFreeAtOnce) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::vector<int> errors(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&errors, t] {
      std::vector<uint8_t*> mine;
      for (int i = 0; i < 2000; ++i) {
        auto* p = static_cast<uint8_t*>(hostAlloc(1, 32, t, u"Common/Psd"));
        // The last byte must be zero even when the block was used before by another thread.
        if (p == nullptr || p[31] != 0) ++errors[t];
        if (p != nullptr) {
          // Marks the owner: if the same block were handed to two threads at once, the final check
          // of this byte could show it.
          p[0] = static_cast<uint8_t>(t);
          mine.push_back(p);
        }
        // Every third round frees the oldest block, 666 in all, so frees mix with allocations and
        // 1334 blocks remain for the closing loop.
        if (i % 3 == 2) {
          hostFree(mine.front(), t, u"Common/Psd");
          mine.erase(mine.begin());
        }
      }
      for (uint8_t* p : mine) {
        if (p[0] != t) ++errors[t];
        hostFree(p, t, u"Common/Psd");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(errors[t], 0) << "thread " << t;
  // 8 threads times 2000 calls; a counter updated without synchronisation could come up short.
  EXPECT_EQ(hostkit::callCount(hostkit::Service::Alloc), 16000u);
}

}  // namespace
