// The layer compositor against psd-tools' composite(): psd-tools decodes the
// layer records and channels of a file (tests/interop/compose_layers.py),
// the compositor composes them row by row, and the result is compared with
// psd-tools' own composition, premultiplied. Files where psd-tools draws
// more than the layers' pixels (fills without pixels, vector masks, overlay
// and stroke effects, artboards), and colour modes not handed over here, are
// listed with what they hold and passed over. Files that store no real
// composite are also loaded through fltLoad and compared with psd-tools and
// with ImageMagick's reading of them; copies of files of the other modes,
// depths and variants, their version info made to say there is no real
// composite, load as their stored composite does.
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

constexpr int MODE_GREY = 1;
constexpr int MODE_RGB = 3;
constexpr int MODE_DUOTONE = 8;
constexpr int MODE_LAB = 9;

// Why a file is left out of a comparison beside the dumper's codes (3 to
// 10, see compose_layers.py).
constexpr int LEFT_DISSOLVE = 11;        // a dissolve pattern
constexpr int LEFT_CONVERTED = 12;       // CMYK or Lab, delivered through the host's converter
constexpr int LEFT_STORED_DIFFERS = 13;  // the stored composite is not the layers' picture

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Dump {
  psd::ComposeCanvas canvas = {};
  int depth = 8;
  int mode = 0;
  std::vector<psd::ComposeRecord> records;
  // Per record: colour channels, transparency, mask.
  std::vector<std::vector<std::vector<uint8_t>>> planes;
  std::vector<float> expected;     // psd-tools' composite
  int stored = 0;                  // 0: none; 1: flattened over white; 2: with alpha
  std::vector<float> storedImage;  // the file's own composite
  std::string why;                 // what a file passed over holds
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

// The dumps of files, made where the build folder's cache has none: the
// cache is keyed by the file's path, size and time and the dumper's time.
std::vector<std::string> cachedDumps(const std::vector<std::string>& files) {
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
  return cached;
}

psd::SampleFormat formatOf(int depth) {
  return depth == 8    ? psd::SampleFormat::Bits8
         : depth == 16 ? psd::SampleFormat::Bits16BigEndian
                       : psd::SampleFormat::Float32BigEndian;
}

// 0: dumped; the dumper's code (3 to 10) with dump->why for a file passed
// over; anything else: failure.
int parseDump(const std::string& out, Dump* dump) {
  const std::vector<uint8_t> bytes = psdtest::readWholeFile(out);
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
  int width, height, colours, depth, stored, mode;
  unsigned count;
  const std::string first = line();
  int left = 0;
  int consumed = 0;
  if (std::sscanf(first.c_str(), "left %d %n", &left, &consumed) == 1) {
    dump->why = first.substr(static_cast<size_t>(consumed));
    return left;
  }
  if (std::sscanf(first.c_str(), "canvas %d %d %d %d %u %d %d", &width, &height, &colours, &depth, &count,
                  &stored, &mode) != 7) {
    return -2;
  }
  dump->stored = stored;
  dump->depth = depth;
  dump->mode = mode;
  dump->canvas = psd::ComposeCanvas{width, height, colours, formatOf(depth)};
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
  const size_t bytes = static_cast<size_t>(dump.depth / 8);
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

// Every file of the bundled corpus and of the real corpus, sorted; the
// real corpus is passed over, with a note, where it is absent.
std::vector<std::string> allCorpusFiles() {
  std::vector<std::string> all;
  for (const std::string& name : psdtest::corpusFiles()) all.push_back(psdtest::corpusPath(name));
  const std::string real = std::string(PSD_SHARED_DIR) + "/corpus/real";
  const size_t bundled = all.size();
  collect(real, &all);
  if (all.size() == bundled) std::printf("no files under %s: the bundled corpus alone\n", real.c_str());
  std::sort(all.begin(), all.end());
  return all;
}

struct Agreement {
  uint64_t within = 0;
  uint64_t pixels = 0;
  int largest = 0;
  double share() const {
    return pixels == 0 ? 0.0 : 100.0 * static_cast<double>(within) / static_cast<double>(pixels);
  }
};

// The value of channel c of white: 1, but the middle value for Lab's colour
// axes.
float whiteOf(int mode, int32_t c, int32_t colours) {
  return mode == MODE_LAB && c > 0 && c < colours ? 128.0f / 255.0f : 1.0f;
}

// Compares a composed row with an oracle's, premultiplied (over white when
// the oracle is flattened).
void compareRow(const float* got, const float* want, int32_t width, int32_t colours, bool overWhite, int mode,
                Agreement* agreement) {
  const int32_t stride = colours + 1;
  for (int32_t x = 0; x < width; ++x) {
    int worst = 0;
    const float alpha = got[x * stride + colours];
    for (int32_t c = 0; c < stride; ++c) {
      float ours = got[x * stride + c];
      if (overWhite) ours = c == colours ? 1.0f : ours + (1.0f - alpha) * whiteOf(mode, c, colours);
      const int difference = static_cast<int>(std::lround(std::fabs(ours - want[x * stride + c]) * 255.0));
      worst = std::max(worst, difference);
    }
    agreement->within += worst <= 8;
    agreement->largest = std::max(agreement->largest, worst);
    ++agreement->pixels;
  }
}

// Whether the picture shows a dissolve pattern, which no two renderers draw
// alike pixel by pixel.
bool dissolves(const Dump& dump) {
  return std::any_of(dump.records.begin(), dump.records.end(), [](const psd::ComposeRecord& r) {
    return r.visible && (r.blendKey == psd::blendKey("diss") || r.sectionBlendKey == psd::blendKey("diss"));
  });
}

// The compositor's agreement with psd-tools and with the stored composite
// over the dumped layers.
void composeDump(const std::string& path, Dump* dump, Agreement* withPsdTools, Agreement* withStored) {
  psd::LayerCompositor compositor;
  ASSERT_EQ(
      compositor.prepare(dump->records.data(), static_cast<uint32_t>(dump->records.size()), dump->canvas),
      STATUS_OK)
      << path;
  const size_t rowFloats = static_cast<size_t>(dump->canvas.width) * (dump->canvas.colourChannels + 1);
  for (int32_t y = 0; y < dump->canvas.height; ++y) {
    ASSERT_EQ(compositor.composeRow(y, fetchFromDump, dump), STATUS_OK) << path;
    compareRow(compositor.row(), dump->expected.data() + rowFloats * y, dump->canvas.width,
               dump->canvas.colourChannels, false, dump->mode, withPsdTools);
    if (dump->stored != 0) {
      compareRow(compositor.row(), dump->storedImage.data() + rowFloats * y, dump->canvas.width,
                 dump->canvas.colourChannels, dump->stored == 1, dump->mode, withStored);
    }
  }
}

// Each file composed is within 8 of psd-tools' composite or of the file's
// own stored composite on at least 99 % of its pixels.
void compareWithOracles(const std::vector<std::string>& files) {
  const std::vector<std::string> outs = cachedDumps(files);
  int compared = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    Dump dump;
    const int code = parseDump(outs[i], &dump);
    if (code > 0) {
      std::printf("left out  %s (code %d: %s)\n", path.c_str(), code, dump.why.c_str());
      continue;
    }
    ASSERT_EQ(code, 0) << path;
    if (dissolves(dump)) {
      std::printf("left out  %s (code %d: a dissolve pattern, not comparable pixel by pixel)\n", path.c_str(),
                  LEFT_DISSOLVE);
      continue;
    }
    Agreement withPsdTools;
    Agreement withStored;
    composeDump(path, &dump, &withPsdTools, &withStored);
    std::printf(
        "composed  %s: within 8 of psd-tools on %.3f%% (largest %d), of the stored composite on %.3f%% "
        "(largest %d)\n",
        path.c_str(), withPsdTools.share(), withPsdTools.largest, withStored.share(), withStored.largest);
    EXPECT_GE(std::max(withPsdTools.share(), withStored.share()), 99.0) << path;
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

// A delivery of a file at 32 bits (with its transparency), 24 (flattened
// over white) or 48 (16-bit samples, flattened), as premultiplied floats of
// its colour channels (1 for grey, 3 otherwise) and transparency per pixel.
std::vector<float> loadedPicture(const std::string& path, int32_t width, int32_t height, int32_t colours,
                                 int32_t bitsPerPixel = 32) {
  const psdtest::LoadOutcome outcome = psdtest::loadComposite(path, width, height, bitsPerPixel);
  EXPECT_EQ(outcome.status, STATUS_OK) << path << " at " << bitsPerPixel << " bits";
  EXPECT_EQ(outcome.rows.size(), static_cast<size_t>(height)) << path;
  if (outcome.status != STATUS_OK || outcome.rows.size() != static_cast<size_t>(height)) return {};
  const size_t stride = static_cast<size_t>(colours) + 1;
  const size_t step = static_cast<size_t>(bitsPerPixel / 8);
  std::vector<float> picture(static_cast<size_t>(width) * height * stride);
  for (int32_t y = 0; y < height; ++y) {
    const auto& bytes = outcome.rows[static_cast<size_t>(y)].bytes;
    if (bytes.size() < step * static_cast<size_t>(width)) {
      ADD_FAILURE() << path << ": row " << y << " holds " << bytes.size() << " bytes";
      return {};
    }
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* pixel = bytes.data() + step * static_cast<size_t>(x);
      auto sample = [&](int32_t c) {
        if (step != 6) return static_cast<float>(pixel[c]) / 255.0f;
        uint16_t v = 0;
        std::memcpy(&v, pixel + 2 * c, sizeof v);
        return static_cast<float>(v) / 65535.0f;
      };
      const float alpha = step == 4 ? static_cast<float>(pixel[3]) / 255.0f : 1.0f;
      float* out = picture.data() + (static_cast<size_t>(y) * width + x) * stride;
      for (int32_t c = 0; c < colours; ++c) out[c] = sample(c) * alpha;
      out[colours] = alpha;
    }
  }
  return picture;
}

// A premultiplied picture flattened over white (grey and RGB), opaque.
std::vector<float> flattenedOverWhite(std::vector<float> picture, int32_t colours) {
  const size_t stride = static_cast<size_t>(colours) + 1;
  for (size_t i = 0; i + stride <= picture.size(); i += stride) {
    const float alpha = picture[i + stride - 1];
    for (size_t c = 0; c + 1 < stride; ++c) picture[i + c] += 1.0f - alpha;
    picture[i + stride - 1] = 1.0f;
  }
  return picture;
}

// ImageMagick's first image of a file as premultiplied RGBA floats, or
// empty where it reads none of that size.
std::vector<float> imageMagickPicture(const std::string& path, int32_t width, int32_t height) {
  const std::string command = "convert " + quoted(path + "[0]") + " -depth 8 rgba:- 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    bytes.insert(bytes.end(), chunk, chunk + n);
  pclose(pipe);
  const size_t pixels = static_cast<size_t>(width) * height;
  if (bytes.size() != 4 * pixels) return {};
  std::vector<float> picture(4 * pixels);
  for (size_t i = 0; i < pixels; ++i) {
    const float alpha = static_cast<float>(bytes[4 * i + 3]) / 255.0f;
    for (size_t c = 0; c < 3; ++c) picture[4 * i + c] = static_cast<float>(bytes[4 * i + c]) / 255.0f * alpha;
    picture[4 * i + 3] = alpha;
  }
  return picture;
}

// psd-tools' picture as fltLoad delivers it: 32-bit files' linear colour
// through the sRGB curve; flattened over white (in linear light) where the
// delivery is opaque.
std::vector<float> deliveredForm(const Dump& dump, bool opaque) {
  const int32_t colours = dump.canvas.colourChannels;
  std::vector<float> picture = opaque ? flattenedOverWhite(dump.expected, colours) : dump.expected;
  if (dump.depth != 32) return picture;
  const size_t stride = static_cast<size_t>(colours) + 1;
  for (size_t i = 0; i < picture.size(); i += stride) {
    const float alpha = picture[i + stride - 1];
    for (size_t c = 0; c + 1 < stride; ++c) {
      const double v = alpha > 0.0f ? std::min(1.0, static_cast<double>(picture[i + c]) / alpha) : 0.0;
      const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
      picture[i + c] = static_cast<float>(encoded) * alpha;
    }
  }
  return picture;
}

// The destination a file's composite is compared at: 32 bits, with its
// transparency, but 48 (opaque) where fltInfo reports 16-bit colour
// samples, which no 32-bit destination takes.
int32_t comparedBits(const FileInfo& info) { return info.bitsPerPixel >= 48 ? 48 : 32; }

Agreement agreementOf(const std::vector<float>& got, const std::vector<float>& want, int32_t width,
                      int32_t height, int32_t colours) {
  Agreement agreement;
  // A delivery that failed (already reported) agrees on nothing.
  const size_t floats = static_cast<size_t>(width) * height * (colours + 1);
  if (got.size() != floats || want.size() != floats) return agreement;
  const size_t rowFloats = static_cast<size_t>(width) * (colours + 1);
  for (int32_t y = 0; y < height; ++y)
    compareRow(got.data() + rowFloats * y, want.data() + rowFloats * y, width, colours, false, MODE_RGB,
               &agreement);
  return agreement;
}

// The colour channels fltLoad delivers at 32 bits of a mode the dump
// compares directly: 1 of grey and duotone, 3 of RGB; 0 otherwise.
int32_t comparableColours(int mode) {
  if (mode == MODE_GREY || mode == MODE_DUOTONE) return 1;
  return mode == MODE_RGB ? 3 : 0;
}

// Files whose version info says they store no real composite: fltLoad at
// 32 bits delivers the layers composed, compared premultiplied with
// psd-tools' composite() and, where psd-tools falls short or cannot read the
// file, with ImageMagick's first image. Files holding what neither the
// module nor psd-tools renders from pixels are listed with what they hold.
TEST(CompositorInterop, FilesWithoutACompositeLoadComposed) {
  std::vector<std::string> files;
  for (const std::string& path : allCorpusFiles())
    if (!psdtest::storesRealComposite(path)) files.push_back(path);
  const std::vector<std::string> dumps = cachedDumps(files);
  int compared = 0;
  int listed = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    Dump dump;
    const int code = parseDump(dumps[i], &dump);
    FileInfo info{};
    const int32_t probed = psdtest::probe(path, &info);
    if (code == 5 && probed == STATUS_OK) {
      // psd-tools cannot read it: ImageMagick alone is the oracle.
      const int32_t width = info.width;
      const int32_t height = info.height;
      const int32_t bits = comparedBits(info);
      std::vector<float> magick = imageMagickPicture(path, width, height);
      if (bits == 48) magick = flattenedOverWhite(magick, 3);
      const Agreement agreement =
          agreementOf(loadedPicture(path, width, height, 3, bits), magick, width, height, 3);
      std::printf("loaded    %s (%s): within 8 of ImageMagick on %.3f%% (largest %d)\n", path.c_str(),
                  dump.why.c_str(), agreement.share(), agreement.largest);
      EXPECT_GE(agreement.share(), 99.0) << path;
      ++compared;
      continue;
    }
    if (code > 0) {
      std::printf("left out  %s (code %d: %s)\n", path.c_str(), code, dump.why.c_str());
      ++listed;
      continue;
    }
    ASSERT_EQ(code, 0) << path;
    const int32_t width = dump.canvas.width;
    const int32_t height = dump.canvas.height;
    const int32_t colours = comparableColours(dump.mode);
    if (colours == 0) {
      std::printf(
          "left out  %s (code %d: colour mode %d, delivered converted to RGB: compared as composed)\n",
          path.c_str(), LEFT_CONVERTED, dump.mode);
      ++listed;
      continue;
    }
    const int32_t bits = probed == STATUS_OK ? comparedBits(info) : 32;
    const std::vector<float> got = loadedPicture(path, width, height, colours, bits);
    const Agreement withPsdTools = agreementOf(got, deliveredForm(dump, bits == 48), width, height, colours);
    std::printf("loaded    %s: within 8 of psd-tools on %.3f%% (largest %d)", path.c_str(),
                withPsdTools.share(), withPsdTools.largest);
    double best = withPsdTools.share();
    if (best < 99.0 && colours == 3) {
      std::vector<float> magick = imageMagickPicture(path, width, height);
      if (bits == 48) magick = flattenedOverWhite(magick, 3);
      const Agreement withMagick = agreementOf(got, magick, width, height, colours);
      std::printf(", of ImageMagick on %.3f%% (largest %d)", withMagick.share(), withMagick.largest);
      best = std::max(best, withMagick.share());
    }
    std::printf("\n");
    EXPECT_GE(best, 99.0) << path;
    ++compared;
  }
  std::printf("%zu files without a composite: %d compared, %d listed\n", files.size(), compared, listed);
}

// Files that do store a real composite, in the modes, depths and variants
// beside 8-bit grey and RGB: a copy whose version info says there is none
// loads composed, and where the compositor agrees with the stored composite
// over psd-tools' decoded layers, the composed load agrees with the stored
// load (conversion, transparency and placement included).
TEST(CompositorInterop, CopiesWithoutTheirCompositeLoadAsTheStoredOne) {
  std::vector<std::string> files;
  for (const std::string& path : allCorpusFiles()) {
    const std::vector<uint8_t> bytes = psdtest::readWholeFile(path);
    if (bytes.size() < 26 || psdtest::realCompositeFlagAt(bytes) == 0 || !psdtest::storesRealComposite(path))
      continue;
    const int version = bytes[4] << 8 | bytes[5];
    const int depth = bytes[22] << 8 | bytes[23];
    const int mode = bytes[24] << 8 | bytes[25];
    if (version == 1 && depth == 8 && (mode == MODE_GREY || mode == MODE_RGB)) continue;
    files.push_back(path);
  }
  const std::vector<std::string> dumps = cachedDumps(files);
  int compared = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    Dump dump;
    const int code = parseDump(dumps[i], &dump);
    if (code > 0) {
      std::printf("left out  %s (code %d: %s)\n", path.c_str(), code, dump.why.c_str());
      continue;
    }
    ASSERT_EQ(code, 0) << path;
    Agreement withPsdTools;
    Agreement withStored;
    composeDump(path, &dump, &withPsdTools, &withStored);
    if (dissolves(dump) || withStored.share() < 99.0) {
      std::printf("left out  %s (code %d: the stored composite differs from the layers: %.3f%% within 8)\n",
                  path.c_str(), LEFT_STORED_DIFFERS, withStored.share());
      continue;
    }
    std::vector<uint8_t> bytes = psdtest::readWholeFile(path);
    bytes[psdtest::realCompositeFlagAt(bytes)] = 0;
    // A stored composite without transparency is compared flattened; 16-bit
    // colour samples at 48 bits.
    FileInfo info{};
    ASSERT_EQ(psdtest::probe(path, &info), STATUS_OK) << path;
    const int32_t bits = comparedBits(info) == 48 ? 48 : dump.stored == 1 ? 24 : 32;
    const std::string copy = psdtest::writeTempFile(bytes, "without-composite");
    const int32_t width = dump.canvas.width;
    const int32_t height = dump.canvas.height;
    const int32_t colours = dump.mode == MODE_GREY || dump.mode == MODE_DUOTONE ? 1 : 3;
    const Agreement agreement =
        agreementOf(loadedPicture(copy, width, height, colours, bits),
                    loadedPicture(path, width, height, colours, bits), width, height, colours);
    std::remove(copy.c_str());
    std::printf("loaded    %s without its composite: within 8 of the stored load on %.3f%% (largest %d)\n",
                path.c_str(), agreement.share(), agreement.largest);
    EXPECT_GE(agreement.share(), 99.0) << path;
    ++compared;
  }
  std::printf("%d copies compared\n", compared);
}

}  // namespace
