// Truncation sweeps: each file cut at every offset before its image data
// (header, colour-mode data, image resources, layer and mask section, the
// compression word) and at a sample of offsets inside it, then probed,
// loaded as a composite and loaded layer by layer (the first and the last
// layer). Each call: nothing left behind, a status the module may give, and
// either a failure or exactly the output of the whole file.
//
// The normal run takes a few small files of the corpus and files of our
// own writer; PSD_SWEEP_FULL=1 takes every corpus file and more samples.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/LoadRun.h"
#include "tests/sweeps/SweepScenarios.h"

namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Offset of the compression word: behind the header and the three
// length-prefixed sections (read from the bytes, as the format lays them out).
size_t imageDataOffset(const std::vector<uint8_t>& b) {
  size_t at = 26;
  for (int section = 0; section < 3; ++section) {
    const uint64_t length = be32(b, at);
    at = static_cast<size_t>(std::min<uint64_t>(b.size(), at + 4 + length));
  }
  return at;
}

// The calls made of every cut of one file, with the whole file's outcome.
struct Plan {
  std::vector<sweep::NamedScenario> calls;
  std::vector<sweep::Outcome> whole;
};

// The calls, from what fltInfo reports of the whole file.
std::vector<sweep::NamedScenario> callsFor(const std::string& wholePath, const std::string& cutPath) {
  std::vector<sweep::NamedScenario> calls;
  FileInfo info;
  const int32_t status = psdtest::probe(wholePath, &info);
  calls.push_back({"info", psdfuzz::Entry::Info, sweep::infoScenario(cutPath, info.layerCount > 0 ? 0 : -1)});
  if (status != STATUS_OK) return calls;
  const int32_t bits = info.bitsPerPixel == 64 ? 48 : info.bitsPerPixel;
  if (info.width > 0 && info.height > 0 && static_cast<int64_t>(info.width) * info.height <= 4 << 20) {
    calls.push_back(
        {"composite", psdfuzz::Entry::Load, sweep::loadScenario(cutPath, info.width, info.height, bits, -1)});
  }
  std::vector<int32_t> layers;
  if (info.layerCount > 0) layers.push_back(0);
  if (info.layerCount > 1) layers.push_back(info.layerCount - 1);
  for (int32_t layer : layers) {
    // The layer's size, as a host learns it before loading the layer.
    FileInfo layerInfo{};
    LayerInfo position;
    std::memset(&position, 0, sizeof position);
    position.structSize = LAYER_INFO_SIZE;
    LoadRequest options{};
    options.layerIndex = layer;
    options.layerInfo = &position;
    const HostFile file = psdtest::openForReading(wholePath);
    InfoRequest request{file, &layerInfo, &options};
    const int32_t layerStatus = fltInfo(&request);
    hostFileClose(file);
    if (layerStatus != STATUS_OK || layerInfo.width <= 0 || layerInfo.height <= 0 ||
        static_cast<int64_t>(layerInfo.width) * layerInfo.height > 4 << 20) {
      continue;
    }
    calls.push_back({"layer " + std::to_string(layer), psdfuzz::Entry::Load,
                     sweep::loadScenario(cutPath, layerInfo.width, layerInfo.height, 32, layer)});
  }
  return calls;
}

struct Figures {
  uint64_t cuts = 0, cases = 0, failed = 0, identical = 0;
};

void sweepFile(const std::string& name, const std::vector<uint8_t>& bytes, Figures* figures) {
  const std::string wholePath = psdtest::writeTempFile(bytes, "whole");
  const std::string cutPath = psdtest::writeTempFile({}, "cut");
  const std::vector<sweep::NamedScenario> calls = callsFor(wholePath, cutPath);

  // The whole file through the same calls, as the reference.
  std::vector<sweep::Outcome> whole;
  {
    FILE* f = std::fopen(cutPath.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  for (const sweep::NamedScenario& call : calls) {
    whole.push_back(call.run(sweep::noFault, STATUS_OK));
    ASSERT_EQ(whole.back().problems, "") << name << " " << call.name;
  }

  std::vector<size_t> cuts;
  const size_t start = imageDataOffset(bytes) + 2;
  for (size_t at = 0; at < start && at < bytes.size(); ++at) cuts.push_back(at);
  const size_t samples = sweep::fullSweep() ? 64 : 12;
  if (bytes.size() > start) {
    const size_t span = bytes.size() - start;
    for (size_t k = 0; k < samples; ++k) cuts.push_back(start + span * k / samples);
    cuts.push_back(bytes.size() - 1);
  }

  // Longest cut first: the file is written whole once and then shortened
  // in place for each cut.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::reverse(cuts.begin(), cuts.end());
  for (size_t at : cuts) {
    ASSERT_EQ(::truncate(cutPath.c_str(), static_cast<off_t>(at)), 0) << cutPath;
    ++figures->cuts;
    for (size_t k = 0; k < calls.size(); ++k) {
      const sweep::Outcome o = calls[k].run(sweep::noFault, STATUS_OK);
      ++figures->cases;
      const std::string where = name + " cut at " + std::to_string(at) + ", " + calls[k].name;
      EXPECT_EQ(o.problems, "") << where;
      if (o.status == STATUS_OK) {
        ++figures->identical;
        EXPECT_TRUE(o.output == whole[k].output) << where << ": success with an output that differs";
      } else {
        ++figures->failed;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

std::vector<uint8_t> ownFile(int32_t bits, bool layers) {
  sweep::SaveFixture f;
  f.bitsPerPixel = bits;
  f.sourceBits = bits == 24 ? 24 : bits;
  f.width = 9;
  f.height = 6;
  f.withPalette = bits == 8;
  if (layers)
    f.layers = {{2, 1, 5, 4, bits == 8 ? 8 : 32, true, u"a"}, {0, 0, 3, 3, bits == 8 ? 8 : 24, false, u""}};
  // Keep the file the save scenario writes: run it through the writer.
  const std::string path = psdtest::freshPath("own");
  psdtest::SourceBitmap source;
  std::vector<uint8_t> pixels = psdtest::photoLikeBytes(f.width, f.height, (bits + 7) / 8, 5);
  if (bits == 1) pixels.resize(psdtest::packedRowBytes(f.width, 1) * f.height);
  psdtest::makeSource(&source, f.width, f.height, bits, pixels,
                      bits == 8 ? psdtest::distinctPalette() : std::vector<PaletteEntry>{});
  psdtest::SaveRun run;
  if (!layers) {
    run = psdtest::runSave(&source.handle, bits,
                           bits == 8 ? psdtest::distinctPalette() : std::vector<PaletteEntry>{}, {}, path);
  } else {
    std::vector<psdtest::SourceBitmap> bitmaps(f.layers.size());
    BitmapList list = hostkit::bitmapListCreate();
    for (size_t k = 0; k < f.layers.size(); ++k) {
      const auto& l = f.layers[k];
      psdtest::makeSource(&bitmaps[k], l.width, l.height, l.bits,
                          psdtest::photoLikeBytes(l.width, l.height, l.bits / 8, static_cast<uint32_t>(k)));
      hostkit::bitmapListAppend(list, &bitmaps[k].handle);
    }
    run = psdtest::runSave(
        &source.handle, bits, bits == 8 ? psdtest::distinctPalette() : std::vector<PaletteEntry>{},
        [&](SaveRequest* r, hostkit::SaveSession*) { r->bitmapList = list; }, path);
    hostkit::bitmapListDestroy(list);
  }
  EXPECT_EQ(run.status, STATUS_OK);
  return run.bytes;
}

TEST(TruncationSweep, EveryCutFailsCleanlyOrGivesTheWholeFilesOutput) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  if (sweep::fullSweep()) {
    for (const std::string& name : psdtest::corpusFiles()) {
      files.push_back({name, psdtest::readWholeFile(psdtest::corpusPath(name))});
    }
  } else {
    for (const char* name : {"1layer.psd", "transparentbg-gimp.psd", "third-party-psds-cactus_top.psd",
                             "colormodes-4x4_8bit_index_color.psd", "colormodes-4x4_16bit_lab.psd"}) {
      files.push_back({name, psdtest::readWholeFile(psdtest::corpusPath(name))});
    }
  }
  files.push_back({"own 24-bit with layers", ownFile(24, true)});
  files.push_back({"own 8-bit with layers", ownFile(8, true)});
  files.push_back({"own 1-bit", ownFile(1, false)});

  Figures total;
  for (const auto& file : files) {
    Figures figures;
    sweepFile(file.first, file.second, &figures);
    sweep::printFigures("truncation, " + file.first + " (" + std::to_string(figures.cuts) + " cuts)",
                        figures.cases, figures.failed, figures.identical);
    total.cuts += figures.cuts;
    total.cases += figures.cases;
    total.failed += figures.failed;
    total.identical += figures.identical;
    if (::testing::Test::HasFailure()) break;
  }
  sweep::printFigures("truncation, all files (" + std::to_string(total.cuts) + " cuts)", total.cases,
                      total.failed, total.identical);
  EXPECT_GT(total.failed, 0u);
}

}  // namespace
