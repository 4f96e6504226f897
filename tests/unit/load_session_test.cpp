// hostkit's LoadSession: the callback it puts into a request records rows,
// hands them to a sink, and refuses and reports what a module must not do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkit/LoadSession.h"

namespace {

// Calls a request's row callback by hand, with no load running, and checks what the LoadSession
// behind it returns, records and reports. A session is built from width, height and bit depth,
// makeRequest gives the request, and rows go to rowCallback with the request's own bitmap, data
// and flags unless one of these is under test. The outcome is read back through rows, problems and
// callbackCount. A table of calls covers single rows; the other tests cover a sink and a foreign
// bitmap.
struct Call {
  const char* name;
  uint32_t data;
  int32_t flags;  // the request's flags word as passed back
  int32_t rowFlags;
  int32_t index;
  int32_t count;
  bool nullRow;
  int32_t result;       // what the callback returns
  bool recorded;        // the row is in the record
  const char* problem;  // a text the problems hold, or empty
};

TEST(LoadSession, TheCallbackChecksEveryRowItIsHanded) {
  const uint32_t data = hostkit::LoadSession::CALLBACK_DATA;
  const int32_t flags = hostkit::LoadSession::REQUEST_FLAGS;
  const Call calls[] = {
      {"first row", data, flags, 7, 0, 1, false, STATUS_OK, true, ""},
      {"middle row", data, flags, 3, 1, 1, false, STATUS_OK, true, ""},
      {"last row", data, flags, 11, 2, 1, false, STATUS_OK, true, ""},
      {"index below the destination", data, flags, 3, -1, 1, false, STATUS_FAILURE, false, "index outside"},
      {"index beyond the destination", data, flags, 3, 3, 1, false, STATUS_FAILURE, false, "index outside"},
      {"null row", data, flags, 3, 1, 1, true, STATUS_FAILURE, false, "null row"},
      {"wrong row flags", data, flags, 3, 0, 1, false, STATUS_OK, true, "row flags 3, expected 7"},
      {"two rows passed", data, flags, 3, 1, 2, false, STATUS_OK, true, "rows passed 2"},
      {"foreign callback data", data + 1, flags, 3, 1, 1, false, STATUS_OK, true, "callback data"},
      {"foreign flags", data, flags + 1, 3, 1, 1, false, STATUS_OK, true, "flags are not"},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case keeps the callback count at 1 and the problems to that case
    // alone. Its 3 rows of 4 pixels at 24 bits take 12 bytes each, and the valid indexes are 0 to
    // 2.
    hostkit::LoadSession session(4, 3, 24);
    LoadRequest request = session.makeRequest(u"/unused");
    ASSERT_EQ(request.bitmap, session.bitmap());
    uint8_t row[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const int32_t result = request.rowCallback(c.data, request.bitmap, c.nullRow ? nullptr : row, c.rowFlags,
                                               c.index, c.count, c.flags);
    // A bad index or a null row fails and leaves no record. Wrong row flags, row counts, callback
    // data or request flags are only reported: the row is still recorded and the load goes on.
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(session.callbackCount(), 1);
    ASSERT_EQ(session.rows().size(), c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(session.rows()[0].index, c.index);
      EXPECT_EQ(session.rows()[0].flags, c.rowFlags);
      EXPECT_EQ(session.rows()[0].bytes, std::vector<uint8_t>(row, row + 12));
    }
    if (*c.problem == 0) {
      EXPECT_TRUE(session.problems().empty()) << session.problems().front();
    } else {
      ASSERT_EQ(session.problems().size(), 1u);
      EXPECT_NE(session.problems()[0].find(c.problem), std::string::npos) << session.problems()[0];
    }
  }
}

TEST(LoadSession, ASinkReceivesRowsInsteadOfTheRecordAndStopAtRowEndsTheLoad) {
  hostkit::LoadSession session(2, 4, 8);
  std::vector<int32_t> seen;
  session.setSink([&seen](const BitmapHandle& bitmap, const uint8_t* row, int32_t index, int32_t) {
    EXPECT_EQ(bitmap.width, 2);
    EXPECT_EQ(row[0], index);
    seen.push_back(index);
    return index == 1 ? -5 : STATUS_OK;
  });
  session.stopAtRow(2, -9);
  LoadRequest request = session.makeRequest(u"/unused");
  uint8_t row[4] = {};
  std::vector<int32_t> results;
  for (int32_t i = 0; i < 4; ++i) {
    row[0] = static_cast<uint8_t>(i);
    // The row flags come out as 7, 3, 3 and 11, which suit a first, two middle and a last row, so
    // no problem is reported.
    results.push_back(request.rowCallback(request.callbackData, request.bitmap, row,
                                          3 | (i == 0 ? 4 : 0) | (i == 3 ? 8 : 0), i, 1, request.flags));
  }
  // The -5 is the sink's own answer, passed on. Row 2 reaches the sink too, but stopAtRow turns
  // its result into -9. Neither blocks a later call, so row 3 gives STATUS_OK.
  EXPECT_EQ(results, (std::vector<int32_t>{STATUS_OK, -5, -9, STATUS_OK}));
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(session.rows().empty());
  EXPECT_TRUE(session.problems().empty());
}

TEST(LoadSession, ABitmapThatIsNoSessionsIsRefused) {
  hostkit::LoadSession session(2, 2, 8);
  LoadRequest request = session.makeRequest(u"/unused");
  // A handle of the same layout that no session made.
  struct {
    BitmapHandle handle;
    void* owner;
    uint32_t magic;
  } other{};
  uint8_t row[4] = {};
  // Data and flags are the request's own, so the bitmap alone causes the refusal, which comes
  // before the call is counted.
  EXPECT_EQ(request.rowCallback(request.callbackData, &other.handle, row, 7, 0, 1, request.flags),
            STATUS_BAD_PARAMETER);
  EXPECT_EQ(session.callbackCount(), 0);
}

}  // namespace
