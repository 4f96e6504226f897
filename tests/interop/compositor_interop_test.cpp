// The layer compositor against psd-tools' composite(): psd-tools decodes the
// layer records and channels of a file (tests/interop/compose_layers.py),
// the compositor composes them row by row, and the result is compared with
// psd-tools' own composition, premultiplied. Files where psd-tools draws
// more than the layers' pixels (fills without pixels, vector masks, overlay
// and stroke effects), and colour modes and depths not handed over here,
// are listed and passed over.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Compose/BlendModes.h"
#include "Common/Compose/LayerCompositor.h"
#include "tests/support/LoadRun.h"
#include "tests/support/StoredComposite.h"
#include "tests/support/TestFiles.h"

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Dump {
  psd::ComposeCanvas canvas = {};
  std::vector<psd::ComposeRecord> records;
  // Per record: colour channels, transparency, mask.
  std::vector<std::vector<std::vector<uint8_t>>> planes;
  std::vector<float> expected;     // psd-tools' composite
  int stored = 0;                  // 0: none; 1: flattened over white; 2: with alpha
  std::vector<float> storedImage;  // the file's own composite
};

// Runs the dumper over every file, six at a time; out[i] receives files[i].
void dumpFiles(const std::vector<std::string>& files, const std::vector<std::string>& outs) {
  std::string list;
  for (size_t i = 0; i < files.size(); ++i) {
    list += files[i];
    list += '\0';
    list += outs[i];
    list += '\0';
  }
  const std::string listPath = psdtest::tempDir() + "/compose-layers.list";
  FILE* f = std::fopen(listPath.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(list.data(), 1, list.size(), f);
  std::fclose(f);
  const std::string command = "xargs -0 -P 6 -n 20 /usr/bin/python3 " +
                              quoted(std::string(PSD_SOURCE_DIR) + "/tests/interop/compose_layers.py") +
                              " < " + quoted(listPath) + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::remove(listPath.c_str());
}

// 0: dumped; 3 to 6: passed over (see compose_layers.py); anything else:
// failure.
int parseDump(const std::string& out, Dump* dump) {
  const std::vector<uint8_t> bytes = psdtest::readWholeFile(out);
  std::remove(out.c_str());
  if (bytes.empty()) return -1;
  size_t at = 0;
  auto line = [&]() {
    const size_t start = at;
    while (at < bytes.size() && bytes[at] != '\n') ++at;
    const std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at));
    ++at;
    return text;
  };
  int width, height, colours, depth, stored;
  unsigned count;
  const std::string first = line();
  int left = 0;
  if (std::sscanf(first.c_str(), "left %d", &left) == 1) return left;
  if (std::sscanf(first.c_str(), "canvas %d %d %d %d %u %d", &width, &height, &colours, &depth, &count,
                  &stored) != 6) {
    return -2;
  }
  dump->stored = stored;
  dump->canvas = psd::ComposeCanvas{
      width, height, colours, depth == 8 ? psd::SampleFormat::Bits8 : psd::SampleFormat::Bits16BigEndian};
  for (unsigned i = 0; i < count; ++i) {
    psd::ComposeRecord r = {};
    std::istringstream fields(line());
    std::vector<long long> v;
    for (long long value; fields >> value;) v.push_back(value);
    if (v.size() != 20) return -2;
    r.top = static_cast<int32_t>(v[0]);
    r.left = static_cast<int32_t>(v[1]);
    r.bottom = static_cast<int32_t>(v[2]);
    r.right = static_cast<int32_t>(v[3]);
    r.blendKey = static_cast<uint32_t>(v[4]);
    r.sectionType = static_cast<uint8_t>(v[5]);
    r.sectionBlendKey = static_cast<uint32_t>(v[6]);
    r.opacity = static_cast<uint8_t>(v[7]);
    r.fillOpacity = static_cast<uint8_t>(v[8]);
    r.clipping = v[9] != 0;
    r.clippedBlendApart = v[10] != 0;
    r.visible = v[11] != 0;
    r.hasPixels = v[12] != 0;
    r.mask = psd::ComposeMask{v[13] != 0,
                              static_cast<int32_t>(v[14]),
                              static_cast<int32_t>(v[15]),
                              static_cast<int32_t>(v[16]),
                              static_cast<int32_t>(v[17]),
                              static_cast<uint8_t>(v[18]),
                              static_cast<uint8_t>(v[19])};
    dump->records.push_back(r);
  }
  std::vector<std::vector<size_t>> lengths(count);
  for (unsigned i = 0; i < count; ++i) {
    const std::string text = line();
    size_t offset = 0;
    for (int p = 0; p < colours + 2; ++p) {
      size_t used = 0;
      lengths[i].push_back(std::stoul(text.substr(offset), &used));
      offset += used;
    }
  }
  for (unsigned i = 0; i < count; ++i) {
    dump->planes.emplace_back();
    for (size_t length : lengths[i]) {
      if (at + length > bytes.size()) return -2;
      dump->planes.back().emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
    }
  }
  const size_t floats = static_cast<size_t>(width) * height * (colours + 1);
  if (bytes.size() - at != floats * sizeof(float) * (stored != 0 ? 2 : 1)) return -2;
  dump->expected.resize(floats);
  std::memcpy(dump->expected.data(), bytes.data() + at, floats * sizeof(float));
  if (stored != 0) {
    dump->storedImage.resize(floats);
    std::memcpy(dump->storedImage.data(), bytes.data() + at + floats * sizeof(float), floats * sizeof(float));
  }
  return 0;
}

int32_t fetchFromDump(void* context, uint32_t record, int32_t y, uint32_t parts, psd::LayerRow* row) {
  const Dump& dump = *static_cast<const Dump*>(context);
  const psd::ComposeRecord& r = dump.records[record];
  const auto& planes = dump.planes[record];
  const size_t bytes = dump.canvas.format == psd::SampleFormat::Bits8 ? 1 : 2;
  const int32_t colours = dump.canvas.colourChannels;
  auto rowOf = [&](const std::vector<uint8_t>& plane, int64_t width, int64_t line) -> const void* {
    const size_t offset = static_cast<size_t>(width * line) * bytes;
    return plane.empty() || offset + static_cast<size_t>(width) * bytes > plane.size()
               ? nullptr
               : plane.data() + offset;
  };
  if ((parts & psd::ROW_PIXELS) != 0) {
    const int64_t width = static_cast<int64_t>(r.right) - r.left;
    for (int32_t c = 0; c < colours; ++c) row->colour[c] = rowOf(planes[c], width, y - r.top);
    row->transparency = rowOf(planes[colours], width, y - r.top);
  }
  if ((parts & psd::ROW_MASK) != 0) {
    const int64_t width = static_cast<int64_t>(r.mask.right) - r.mask.left;
    row->mask = rowOf(planes[colours + 1], width, y - r.mask.top);
  }
  return STATUS_OK;
}

void collect(const std::string& directory, std::vector<std::string>* files) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      collect(path, files);
    } else if (name.size() > 4 &&
               (name.substr(name.size() - 4) == ".psd" || name.substr(name.size() - 4) == ".psb")) {
      files->push_back(path);
    }
  }
  closedir(dir);
}

struct Agreement {
  uint64_t within = 0;
  int largest = 0;
};

// Compares a composed row with an oracle's, premultiplied (over white when
// the oracle is flattened).
void compareRow(const float* got, const float* want, int32_t width, int32_t colours, bool overWhite,
                Agreement* agreement) {
  const int32_t stride = colours + 1;
  for (int32_t x = 0; x < width; ++x) {
    int worst = 0;
    const float alpha = got[x * stride + colours];
    for (int32_t c = 0; c < stride; ++c) {
      float ours = got[x * stride + c];
      if (overWhite) ours = c == colours ? 1.0f : ours + (1.0f - alpha);
      const int difference = static_cast<int>(std::lround(std::fabs(ours - want[x * stride + c]) * 255.0));
      worst = std::max(worst, difference);
    }
    agreement->within += worst <= 8;
    agreement->largest = std::max(agreement->largest, worst);
  }
}

// Each file composed is within 8 of psd-tools' composite or of the file's
// own stored composite on at least 99 % of its pixels.
void compareWithOracles(const std::vector<std::string>& files) {
  std::vector<std::string> outs;
  for (size_t i = 0; i < files.size(); ++i) outs.push_back(psdtest::tempDir() + "/dump-" + std::to_string(i));
  dumpFiles(files, outs);
  int compared = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    Dump dump;
    const int code = parseDump(outs[i], &dump);
    const char* why = code == 3
                          ? "psd-tools draws fills, vector masks, effects or artboards, or a mode or depth "
                            "not handed over"
                      : code == 4 ? "no layers"
                      : code == 5 ? "psd-tools cannot read it"
                      : code == 6 ? "knockout, or clipped layers not blended as a group"
                                  : nullptr;
    if (code == 0 && std::any_of(dump.records.begin(), dump.records.end(), [](const psd::ComposeRecord& r) {
          return r.visible && r.blendKey == psd::blendKey("diss");
        })) {
      why = "a dissolve pattern, not comparable pixel by pixel";
    }
    if (why != nullptr) {
      std::printf("left out  %s (%s)\n", path.c_str(), why);
      continue;
    }
    EXPECT_EQ(code, 0) << path;
    if (code != 0) continue;
    psd::LayerCompositor compositor;
    ASSERT_EQ(
        compositor.prepare(dump.records.data(), static_cast<uint32_t>(dump.records.size()), dump.canvas),
        STATUS_OK)
        << path;
    const size_t rowFloats = static_cast<size_t>(dump.canvas.width) * (dump.canvas.colourChannels + 1);
    Agreement withPsdTools;
    Agreement withStored;
    for (int32_t y = 0; y < dump.canvas.height; ++y) {
      ASSERT_EQ(compositor.composeRow(y, fetchFromDump, &dump), STATUS_OK) << path;
      compareRow(compositor.row(), dump.expected.data() + rowFloats * y, dump.canvas.width,
                 dump.canvas.colourChannels, false, &withPsdTools);
      if (dump.stored != 0) {
        compareRow(compositor.row(), dump.storedImage.data() + rowFloats * y, dump.canvas.width,
                   dump.canvas.colourChannels, dump.stored == 1, &withStored);
      }
    }
    const double pixels = static_cast<double>(dump.canvas.width) * dump.canvas.height;
    const double psdTools = 100.0 * static_cast<double>(withPsdTools.within) / static_cast<double>(pixels);
    const double stored = 100.0 * static_cast<double>(withStored.within) / static_cast<double>(pixels);
    std::printf(
        "composed  %s: within 8 of psd-tools on %.3f%% (largest %d), of the stored composite on %.3f%% "
        "(largest %d)\n",
        path.c_str(), psdTools, withPsdTools.largest, stored, withStored.largest);
    EXPECT_GE(std::max(psdTools, stored), 99.0) << path;
    ++compared;
  }
  std::printf("%d files compared\n", compared);
}

TEST(CompositorInterop, BundledCorpusMatchesAnOracle) {
  std::vector<std::string> files;
  for (const std::string& name : psdtest::corpusFiles()) files.push_back(psdtest::corpusPath(name));
  compareWithOracles(files);
}

TEST(CompositorInterop, RealCorpusMatchesAnOracle) {
  const std::string real = std::string(PSD_SHARED_DIR) + "/corpus/real";
  std::vector<std::string> files;
  collect(real, &files);
  if (files.empty()) GTEST_SKIP() << "no files under " << real;
  std::sort(files.begin(), files.end());
  compareWithOracles(files);
}

// Files whose version info says they store no real composite: fltLoad at
// 32 bits delivers the layers composed, compared premultiplied with
// psd-tools' composite().
TEST(CompositorInterop, FilesWithoutACompositeLoadComposed) {
  std::vector<std::string> all;
  for (const std::string& name : psdtest::corpusFiles()) all.push_back(psdtest::corpusPath(name));
  collect(std::string(PSD_SHARED_DIR) + "/corpus/real", &all);
  std::sort(all.begin(), all.end());
  std::vector<std::string> files;
  for (const std::string& path : all)
    if (!psdtest::storesRealComposite(path)) files.push_back(path);
  // psd-tools' dumps are cached in the build folder, keyed by the file's
  // path, size and time and the dumper's time; only missing ones are made.
  const std::string cache = std::string(PSD_BINARY_DIR) + "/composed-dump-cache";
  mkdir(cache.c_str(), 0755);
  const std::string script = std::string(PSD_SOURCE_DIR) + "/tests/interop/compose_layers.py";
  struct stat scriptInfo {};
  stat(script.c_str(), &scriptInfo);
  std::vector<std::string> cached;
  std::vector<std::string> missing;
  std::vector<std::string> missingOuts;
  for (const std::string& path : files) {
    struct stat info {};
    stat(path.c_str(), &info);
    const std::string key = path + "|" + std::to_string(info.st_size) + "|" + std::to_string(info.st_mtime) +
                            "|" + std::to_string(scriptInfo.st_mtime);
    uint64_t hash = 1469598103934665603ull;
    for (const char c : key) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    cached.push_back(cache + "/" + name);
    if (access(cached.back().c_str(), R_OK) != 0) {
      missing.push_back(path);
      missingOuts.push_back(cached.back());
    }
  }
  if (!missing.empty()) dumpFiles(missing, missingOuts);
  std::vector<std::string> outs;
  for (size_t i = 0; i < files.size(); ++i) {
    // parseDump removes what it read: it reads a copy.
    outs.push_back(psdtest::tempDir() + "/composed-" + std::to_string(i));
    const std::vector<uint8_t> bytes = psdtest::readWholeFile(cached[i]);
    FILE* copy = std::fopen(outs.back().c_str(), "wb");
    ASSERT_NE(copy, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), copy);
    std::fclose(copy);
  }
  int compared = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    Dump dump;
    const int code = parseDump(outs[i], &dump);
    const char* why = code == 3
                          ? "fills without pixels, vector masks, effects, artboards, or another mode or depth"
                      : code == 4 ? "no layers"
                      : code == 5 ? "psd-tools cannot read it"
                      : code == 6 ? "knockout, or clipped layers not blended as a group"
                                  : nullptr;
    if (why != nullptr) {
      std::printf("left out  %s (%s)\n", path.c_str(), why);
      continue;
    }
    ASSERT_EQ(code, 0) << path;
    const int32_t width = dump.canvas.width;
    const int32_t height = dump.canvas.height;
    const int32_t colours = dump.canvas.colourChannels;
    const psdtest::LoadOutcome outcome = psdtest::loadComposite(path, width, height, 32);
    ASSERT_EQ(outcome.status, STATUS_OK) << path;
    ASSERT_EQ(outcome.rows.size(), static_cast<size_t>(height)) << path;
    Agreement agreement;
    std::vector<float> got(static_cast<size_t>(width) * (colours + 1));
    for (int32_t y = 0; y < height; ++y) {
      const auto& bytes = outcome.rows[static_cast<size_t>(y)].bytes;
      for (int32_t x = 0; x < width; ++x) {
        const float alpha =
            static_cast<float>(bytes[4 * static_cast<size_t>(x) + static_cast<size_t>(colours)]) / 255.0f;
        for (int32_t c = 0; c < colours; ++c)
          got[static_cast<size_t>(x) * static_cast<size_t>(colours + 1) + static_cast<size_t>(c)] =
              static_cast<float>(bytes[4 * static_cast<size_t>(x) + static_cast<size_t>(c)]) / 255.0f * alpha;
        got[static_cast<size_t>(x) * static_cast<size_t>(colours + 1) + static_cast<size_t>(colours)] = alpha;
      }
      compareRow(got.data(), dump.expected.data() + got.size() * static_cast<size_t>(y), width, colours,
                 false, &agreement);
    }
    const double share =
        100.0 * static_cast<double>(agreement.within) / (static_cast<double>(width) * height);
    std::printf("loaded    %s: within 8 of psd-tools on %.3f%% (largest %d)\n", path.c_str(), share,
                agreement.largest);
    EXPECT_GE(share, 99.0) << path;
    ++compared;
  }
  std::printf("%d files without a composite compared\n", compared);
}

}  // namespace
