// fltLoad of a file without a real composite: 20 full-size RGB layers with
// transparency (normal, multiply, screen, overlay, soft light; opacities
// from 40 % to 100 %) composed into a 24-bit destination, against
// psd-tools' composite() and ImageMagick's `convert FILE[0]` on the same
// file, and the load's peak resident memory at two heights.
//
// Usage: composed_load_bench [WIDTH HEIGHT]   (default 4000 3000; the
// second height is half the first). The file is written and each load run
// in fresh processes of their own, so that a load's peak RSS is its own.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Format/PackBits.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "tests/support/LayerLoadFixtures.h"

namespace {

constexpr int LAYERS = 20;

// Version info: version, hasRealMergedData 0, empty writer and reader names,
// file version.
std::vector<uint8_t> versionInfo() { return {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}; }

// Each layer's colour channels are rows of a stepped ramp (runs of 16
// equal bytes), packed with the module's packer, so packed rows have the
// lengths of real ones and neighbouring pixels differ.
psdtest::Channel rampChannel(int16_t id, uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<std::vector<uint8_t>> packedRows(height);
  std::vector<uint8_t> row(width);
  std::vector<uint8_t> packed(2 * static_cast<size_t>(width) + 2);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>((x / 16 + y / 16 + seed * 37) & 0xFF);
    const int32_t n = psd::packBitsPack(row.data(), static_cast<int32_t>(width), packed.data());
    packedRows[y].assign(packed.begin(), packed.begin() + n);
  }
  return psdtest::Channel{id, psdtest::packedChannelDataFromPacked(packedRows), std::nullopt};
}

void writeFile(const std::string& path, uint32_t width, uint32_t height) {
  psdtest::LayerSection section;
  const char* keys[] = {"norm", "mul ", "scrn", "over", "sLit"};
  for (int i = 0; i < LAYERS; ++i) {
    psdtest::LayerSpec layer;
    layer.rect(0, 0, static_cast<int32_t>(height), static_cast<int32_t>(width));
    const auto seed = static_cast<uint32_t>(i);
    layer.channels = {rampChannel(-1, width, height, seed + 3), rampChannel(0, width, height, seed),
                      rampChannel(1, width, height, seed + 1), rampChannel(2, width, height, seed + 2)};
    layer.blendKey = keys[i % 5];
    layer.opacity = static_cast<uint8_t>(100 + i * 7);
    section.layers.push_back(std::move(layer));
  }
  psdtest::FileParts parts = psdtest::layerDocumentParts(psdtest::DOC_RGB, section, width, height);
  parts.resources = psdtest::resource(1057, versionInfo()).data();
  const std::vector<uint8_t> bytes = psdtest::psdFile(parts).data();
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// In a fresh process: one load, its time and peak RSS.
int loadOnce(const std::string& path, int32_t width, int32_t height) {
  hostkit::LoadSession session(width, height, 24);
  uint64_t sum = 0;
  session.setSink([&sum](const BitmapHandle&, const uint8_t* row, int32_t, int32_t) {
    sum += row[0];
    return STATUS_OK;
  });
  const std::u16string name(path.begin(), path.end());
  const auto start = std::chrono::steady_clock::now();
  const int32_t status = session.run(&fltLoad, name.c_str(), 0, nullptr);
  const double took = seconds(start);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld %d %llu\n", took, usage.ru_maxrss, status, static_cast<unsigned long long>(sum));
  return status == STATUS_OK ? 0 : 1;
}

// Runs command; its wall time and the child's peak RSS (KiB), and whether it
// succeeded.
bool timeCommand(const std::string& command, double* took, long* rss) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  *took = seconds(start);
  *rss = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The distribution's ImageMagick policy caps memory at a few hundred MiB,
// below what it needs for 20 full-size layers; a policy of our own lifts
// the caps for its run. Returns the directory that holds it.
std::string permissiveMagickPolicy() {
  const char* base = std::getenv("TMPDIR");
  const std::string dir =
      std::string(base && *base ? base : "/tmp") + "/composed-bench-policy-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  FILE* f = std::fopen((dir + "/policy.xml").c_str(), "w");
  if (f == nullptr) std::abort();
  std::fputs(
      "<policymap>\n  <policy domain=\"resource\" name=\"memory\" value=\"8GiB\"/>\n"
      "  <policy domain=\"resource\" name=\"map\" value=\"16GiB\"/>\n"
      "  <policy domain=\"resource\" name=\"area\" value=\"8GP\"/>\n"
      "  <policy domain=\"resource\" name=\"disk\" value=\"32GiB\"/>\n</policymap>\n",
      f);
  std::fclose(f);
  return dir;
}

const char* failedNote(bool ok) { return ok ? "" : "  (failed)"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--load") == 0)
    return loadOnce(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc == 5 && std::strcmp(argv[1], "--write") == 0) {
    writeFile(argv[2], static_cast<uint32_t>(std::atoi(argv[3])), static_cast<uint32_t>(std::atoi(argv[4])));
    return 0;
  }
  const uint32_t width = argc >= 3 ? static_cast<uint32_t>(std::atoi(argv[1])) : 4000;
  const uint32_t height = argc >= 3 ? static_cast<uint32_t>(std::atoi(argv[2])) : 3000;
  std::printf("%d layers, %u pixels wide\n", LAYERS, width);
  for (const uint32_t h : {height, height / 2}) {
    const char* base = std::getenv("TMPDIR");
    const std::string path = std::string(base && *base ? base : "/tmp") + "/composed-bench-" +
                             std::to_string(getpid()) + "-" + std::to_string(h) + ".psd";
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 1;
    double took = 0;
    long rss = 0;
    const std::string size = std::to_string(width) + " " + std::to_string(h);
    timeCommand(std::string(exe) + " --write '" + path + "' " + size, &took, &rss);
    bool ok = timeCommand(std::string(exe) + " --load '" + path + "' " + size + " > /dev/null", &took, &rss);
    std::printf("  height %5u  fltLoad composed:      %7.2f s  peak RSS %7.1f MiB%s\n", h, took,
                static_cast<double>(rss) / 1024.0, failedNote(ok));
    if (h == height) {
      ok = timeCommand(
          "/usr/bin/python3 -c \"import sys; from psd_tools import PSDImage; "
          "PSDImage.open(sys.argv[1]).composite()\" '" +
              path + "' 2>/dev/null",
          &took, &rss);
      std::printf("  height %5u  psd-tools composite(): %7.2f s  peak RSS %7.1f MiB%s\n", h, took,
                  static_cast<double>(rss) / 1024.0, failedNote(ok));
      const std::string policy = permissiveMagickPolicy();
      ok = timeCommand(
          "MAGICK_CONFIGURE_PATH='" + policy + "' convert '" + path + "[0]' ppm:- > /dev/null 2>&1", &took,
          &rss);
      std::printf("  height %5u  convert FILE[0]:       %7.2f s  peak RSS %7.1f MiB%s\n", h, took,
                  static_cast<double>(rss) / 1024.0, failedNote(ok));
      std::remove((policy + "/policy.xml").c_str());
      rmdir(policy.c_str());
    }
    std::remove(path.c_str());
  }
  return 0;
}
