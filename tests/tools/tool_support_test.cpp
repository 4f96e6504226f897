// The tool's shared support, compiled into the test: a text for every status
// code, the message format, and absolute UTF-16 names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestFiles.h"

// The support code is part of the tool's executable, not of a library: the
// test builds its own copy.
#include "tools/psdfilter/TextEncoding.cpp"
#include "tools/psdfilter/ToolSupport.cpp"

namespace {

TEST(ToolSupport, EveryStatusHasItsOwnText) {
  const std::string unknown = statusText(2);
  std::set<std::string> texts;
  std::vector<int32_t> statuses(std::begin(NAMED_STATUSES), std::end(NAMED_STATUSES));
  for (int32_t status : statuses) {
    SCOPED_TRACE(status);
    const std::string text = statusText(status);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, unknown);
    EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
  }
  for (int32_t other : {2, -2, -3, -6, -11, -23, -1000, 12345})
    EXPECT_EQ(statusText(other), unknown) << other;
}

TEST(ToolSupport, StatusMessageFormat) {
  testing::internal::CaptureStderr();
  const int result = reportStatus("dir/a b.psd", STATUS_BAD_FORMAT);
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(written, "psdfilter: dir/a b.psd: " + statusText(STATUS_BAD_FORMAT) + " (status -9)\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(reportError("x.png", "no pixels"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "psdfilter: x.png: no pixels\n");

  // Once a command runs, its name follows the tool's.
  setCommandName("load");
  testing::internal::CaptureStderr();
  EXPECT_EQ(reportStatus("a.psd", STATUS_READ_FAILED), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "psdfilter load: a.psd: " + statusText(STATUS_READ_FAILED) + " (status -7)\n");
  setCommandName("");
}

TEST(ToolSupport, AbsoluteNames) {
  char buffer[4096];
  ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
  std::string cwd = buffer;
  if (cwd.back() != '/') cwd.push_back('/');
  const struct {
    std::string path;
    std::u16string name;
  } cases[] = {
      {"/tmp/x.psd", u"/tmp/x.psd"},
      {"x.psd", psdtest::toU16(cwd) + u"x.psd"},
      {"./x.psd", psdtest::toU16(cwd) + u"x.psd"},
      {"sub/./y.psd", psdtest::toU16(cwd) + u"sub/./y.psd"},
      {"/tmp/caf\xC3\xA9.psd", u"/tmp/caf\u00E9.psd"},
      {"/tmp/\xF0\x9F\x98\x80.psd", u"/tmp/\U0001F600.psd"},
      // A byte that is not UTF-8 is kept as the lone surrogate U+DC00 + byte.
      {"/tmp/\xFF.psd", std::u16string(u"/tmp/") + char16_t{0xDCFF} + u".psd"},
  };
  for (const auto& c : cases) EXPECT_EQ(absoluteName(c.path), c.name) << c.path;
}

// Standard error redirected to a pseudo-terminal or a pipe for one scope; the
// bytes written to it can be collected afterwards.
class StderrTo {
 public:
  explicit StderrTo(bool terminal) {
    if (terminal) {
      reader_ = posix_openpt(O_RDWR | O_NOCTTY);
      if (reader_ < 0 || grantpt(reader_) != 0 || unlockpt(reader_) != 0) return;
      writer_ = open(ptsname(reader_), O_RDWR | O_NOCTTY);
    } else {
      int ends[2];
      if (pipe(ends) != 0) return;
      reader_ = ends[0];
      writer_ = ends[1];
    }
    if (writer_ < 0) return;
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(writer_, STDERR_FILENO);
  }
  ~StderrTo() {
    restore();
    if (writer_ >= 0) close(writer_);
    if (reader_ >= 0) close(reader_);
  }
  bool ready() const { return saved_ >= 0; }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  // What has been written so far (without waiting for more).
  std::string collected() {
    std::string text;
    char buffer[256];
    pollfd p{reader_, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
      const ssize_t n = read(reader_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int reader_ = -1;
  int writer_ = -1;
  int saved_ = -1;
};

// The bar waits a moment before it appears; each case lets more than that
// moment pass before its update, so only the terminal and quiet settings
// decide what is shown.
TEST(ToolSupport, ProgressBarOnlyOnATerminalAndNotQuiet) {
  const struct {
    const char* what;
    bool terminal;
    bool quiet;
    bool shown;
  } cases[] = {
      {"terminal", true, false, true},
      {"terminal, quiet", true, true, false},
      {"pipe", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StderrTo target(c.terminal);
    ASSERT_TRUE(target.ready());
    {
      ProgressBar bar("loading", 200, c.quiet);
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      bar.update(100);
      bar.update(100);  // the same percentage is not drawn again
      bar.update(150);
    }
    target.restore();
    const std::string text = target.collected();
    if (c.shown) {
      EXPECT_NE(text.find("loading ["), std::string::npos) << text;
      EXPECT_NE(text.find(" 50%"), std::string::npos) << text;
      EXPECT_NE(text.find(" 75%"), std::string::npos) << text;
      EXPECT_EQ(text.find(" 50%"), text.rfind(" 50%")) << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

}  // namespace
