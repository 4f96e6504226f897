// Names that do not lead to a regular file: a FIFO, a socket, a device or a
// directory given as an input. The host's open refuses them at once, so
// that neither the host, nor fltLoad, nor the command-line tool can block
// waiting for a writer that never comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "hostkit/Hostkit.h"
#include "tests/support/LoadRun.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::toU16;

// Runs body; should it block on the FIFO, a second thread opens the FIFO's
// writing end after a few seconds, which lets a blocked open return, and the
// test fails instead of hanging.
bool finishesWithoutARescue(const std::string& fifo, const std::function<void()>& body) {
  std::atomic<bool> done{false};
  std::atomic<bool> rescued{false};
  std::thread rescuer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (!done.load()) {
      // Without a reader the non-blocking open fails; retried until the
      // blocked reader is there.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        rescued.store(true);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  body();
  done.store(true);
  rescuer.join();
  return !rescued.load();
}

std::string makeFifo(const std::string& stem) {
  const std::string path = psdtest::makePrivateDirectory(stem) + "/input.psd";
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  return path;
}

class SpecialFileInputs : public ::testing::Test {
 protected:
  void SetUp() override { hostkit::resetFaults(); }
  void TearDown() override { psdtest::expectNothingLeft("after the test"); }
};

TEST_F(SpecialFileInputs, HostOpensOnlyRegularFilesForReading) {
  const std::string fifo = makeFifo("fifo");
  const std::string socketPath = psdtest::makePrivateDirectory("socket") + "/input.psd";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"a FIFO without a writer", fifo},   {"a socket", socketPath},
      {"a character device", "/dev/zero"}, {"a terminal-like device", "/dev/tty"},
      {"a directory", psdtest::tempDir()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const int32_t flags : {HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_READ_WRITE}) {
      HostFile file = INVALID_HOST_FILE;
      EXPECT_TRUE(finishesWithoutARescue(fifo, [&] {
        const std::u16string name = toU16(c.path);
        file = hostFileOpen(name.c_str(), flags, HOST_OPEN_EXISTING_MODE);
      }));
      // A read-write open of a character device is an output (below).
      const bool device = c.path.rfind("/dev/", 0) == 0;
      if (flags == HOST_OPEN_READ_WRITE && device) {
        if (file != INVALID_HOST_FILE) hostFileClose(file);
        continue;
      }
      EXPECT_EQ(file, INVALID_HOST_FILE) << "flags " << flags;
      if (file != INVALID_HOST_FILE) hostFileClose(file);
    }
  }
  ::close(listener);

  // Output to a device still works, and its transfers block as usual.
  const HostFile sink = hostFileOpen(u"/dev/null", HOST_OPEN_OUTPUT_FLAGS, HOST_OPEN_OUTPUT_MODE);
  ASSERT_NE(sink, INVALID_HOST_FILE);
  EXPECT_EQ(hostFileWrite(sink, "abc", 3), 3);
  EXPECT_EQ(hostFileClose(sink), 0);
}

TEST_F(SpecialFileInputs, LoadOfAFifoFailsToOpenAndLeavesNothing) {
  const std::string fifo = makeFifo("load-fifo");
  psdtest::LoadOutcome outcome;
  EXPECT_TRUE(finishesWithoutARescue(fifo, [&] { outcome = psdtest::loadComposite(fifo, 4, 4, 24); }));
  EXPECT_EQ(outcome.status, STATUS_OPEN_FAILED);
  EXPECT_EQ(outcome.callbacks, 0);
}

#if defined(PSD_TOOL_PATH)
TEST_F(SpecialFileInputs, ToolRefusesAFifoInput) {
  const std::string fifo = makeFifo("tool-fifo");
  const std::string output = psdtest::makePrivateDirectory("tool-out") + "/out.png";
  // timeout ends a blocked tool (status 124), so the test fails rather
  // than hangs.
  const std::string command =
      "timeout 30 '" + std::string(PSD_TOOL_PATH) + "' load --quiet '" + fifo + "' '" + output + "' 2>&1";
  std::string text;
  int status = -1;
  EXPECT_TRUE(finishesWithoutARescue(fifo, [&] {
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    status = ::pclose(pipe);
  }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  EXPECT_NE(text.find(fifo), std::string::npos) << text;
  struct stat st;
  EXPECT_NE(::stat(output.c_str(), &st), 0) << "no output for a refused input";
}
#endif

}  // namespace
