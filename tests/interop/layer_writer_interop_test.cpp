// Files that fltSave writes with layers, read back by two independent
// readers, psd-tools (tests/interop/saved_layers.py under /usr/bin/python3)
// and ImageMagick, and by our own fltLoad of each layer: the same layer
// rectangles, names, opacities, blend modes and pixels (colour and
// transparency) as were put in. The layers are made here, pixel by pixel.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/LoadRun.h"
#include "tests/support/SaveHelpers.h"
#include "tests/support/SavedLayers.h"
#include "tests/support/ShellCommand.h"
#include "tests/support/TestFiles.h"

namespace {

using psdtest::defaultLayerInfo;
using psdtest::LayerSet;
using psdtest::shellQuoted;

// Runs a shell command; its standard output and exit status. Standard
// error is dropped (psd-tools and ImageMagick warn about what they skip).
int runCommand(const std::string& command, std::string* output) {
  // Starts at -1, so a status that was never filled in cannot pass for the exit code 0 that the
  // callers look for.
  int status = -1;
  *output = psdtest::commandOutput(command + " 2>/dev/null", &status);
  return status;
}

// Two lower-case digits per byte, high half first: {0x3F, 0x0A} gives "3f0a", and no bytes give
// "". The case matters because the result is compared as a string with what the Python script
// prints; writePng also passes it to bytes.fromhex.
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// One layer as the test makes it: RGB samples, transparency, settings.
struct Layer {
  // The tests fill this struct by position in braces, so a field added or moved here shifts the
  // meaning of those lists. A width or height of 0 is allowed and goes with an empty rgb.
  int32_t width = 0, height = 0, left = 0, top = 0;
  std::string name;
  uint8_t opacity = 255;
  // Exactly four characters, padded with spaces ("mul "): addLayers copies four bytes without
  // looking at the length.
  std::string blend = "norm";
  // The name ImageMagick prints for the blend mode above; the two have to be changed together.
  const char* imageMagickCompose = "Over";
  std::vector<uint8_t> rgb;    // width * height * 3
  std::vector<uint8_t> alpha;  // width * height, or empty for none

  // Takes a pixel index (row * width + column), not a byte offset. A layer without alpha counts as
  // fully opaque.
  uint8_t alphaAt(size_t i) const { return alpha.empty() ? 255 : alpha[i]; }
  // Picks one colour out of the interleaved samples by stepping three bytes from offset c: with
  // rgb {1, 2, 3, 4, 5, 6}, plane(1) is {2, 5}.
  std::vector<uint8_t> plane(int c) const {
    std::vector<uint8_t> p;
    for (size_t i = static_cast<size_t>(c); i < rgb.size(); i += 3) p.push_back(rgb[i]);
    return p;
  }
  // A layer made without alpha is still expected to read back with a full plane of 255, which is
  // why this builds one instead of returning the empty vector.
  std::vector<uint8_t> transparency() const {
    return alpha.empty() ? std::vector<uint8_t>(static_cast<size_t>(width) * static_cast<size_t>(height), 255)
                         : alpha;
  }
  // Needs width * height * 3 bytes in rgb. The layer's opacity is not multiplied in;
  // expectImageMagickLayer does that for itself.
  std::vector<uint8_t> rgba() const {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height); ++i) {
      out.insert(out.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], alphaAt(i)});
    }
    return out;
  }
};

// Every alpha value from 0 to 255 is met somewhere across the layers.
std::vector<uint8_t> alphaRamp(size_t n, uint32_t offset) {
  std::vector<uint8_t> a(n);
  // 29 is odd and so shares no factor with 256: the values repeat only after 256 pixels. With
  // offset 0 they run 0, 29, 58 and so on to 232, then 5 (261 - 256), so neighbouring pixels
  // differ clearly and a shifted row shows up.
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<uint8_t>((i * 29 + offset) % 256);
  return a;
}

std::vector<Layer> threeRgbaLayers() {
  std::vector<Layer> layers(3);
  // The three rectangles lie inside the 24 x 16 document the test saves (the third ends at column
  // 23, row 14) and do not overlap. Sizes, offsets, opacities and blend modes all differ, so
  // settings swapped between two layers are noticed.
  layers[0] = {7, 5, 2, 3, "First", 255, "norm", "Over", {}, {}};
  layers[1] = {5, 6, 12, 1, "Second", 128, "mul ", "Multiply", {}, {}};
  layers[2] = {9, 4, 14, 10, "Third layer", 40, "scrn", "Screen", {}, {}};
  // Advances twice per layer: 21, 23 and 25 seed the colours, while 22, 24 and 26, times 13,
  // become the offsets of the alpha ramps.
  uint32_t seed = 21;
  for (Layer& l : layers) {
    const size_t n = static_cast<size_t>(l.width) * static_cast<size_t>(l.height);
    l.rgb = psdtest::photoLikeBytes(l.width, l.height, 3, seed++);
    l.alpha = alphaRamp(n, seed++ * 13);
  }
  return layers;
}

// The layers as a save request takes them; the set keeps the bitmaps.
void addLayers(const std::vector<Layer>& layers, LayerSet* set) {
  for (const Layer& l : layers) {
    // Widens byte by byte, which is right for ASCII names only; a UTF-8 name would need a real
    // conversion.
    std::u16string name(l.name.begin(), l.name.end());
    LayerInfo info = defaultLayerInfo(l.left, l.top, name);
    info.opacity = l.opacity;
    // The key is four bytes with no terminator, so a blend string shorter than four characters
    // must not get here.
    std::memcpy(info.blendKey, l.blend.data(), 4);
    const size_t index = set->add(l.width, l.height, 24, l.rgb, info);
    // The index from add ties the transparency to its own colour bitmap. Without alpha nothing is
    // attached, which tests the path where the layer comes with colour alone.
    if (!l.alpha.empty()) set->attachAlpha(index, l.width, l.height, 8, l.alpha);
  }
}

// fltSave of a 24-bit document of width x height with the layers.
std::string saveWithLayers(const std::vector<Layer>& layers, int32_t width, int32_t height,
                           const std::string& stem) {
  // Lives in this function because the callback below holds it by reference and applies it to the
  // request while runSave is running.
  LayerSet set;
  addLayers(layers, &set);
  psdtest::SourceBitmap document;
  // The document's pixels come from a seed of their own, 99, so document data written in place of
  // a layer's would not match by accident.
  psdtest::makeSource(&document, width, height, 24, psdtest::photoLikeBytes(width, height, 3, 99));
  // The stem is the whole file name, so tests need different stems to keep from writing over each
  // other's files.
  const std::string path = psdtest::tempDir() + "/" + stem + ".psd";
  const psdtest::SaveRun run = psdtest::runSave(
      &document.handle, 24, {}, [&set](SaveRequest* r, hostkit::SaveSession*) { set.apply(r); }, path);
  // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns a string.
  EXPECT_EQ(run.status, STATUS_OK);
  EXPECT_EQ(run.record.endCalls, 1);
  psdtest::expectNothingLeft("save");
  return path;
}

nlohmann::json psdTools(const std::string& psd) {
  std::string out;
  const int status = runCommand(
      "/usr/bin/python3 " + shellQuoted(std::string(PSD_SOURCE_DIR) + "/tests/interop/saved_layers.py") +
          " " + shellQuoted(psd),
      &out);
  EXPECT_EQ(status, 0) << "psd-tools could not read " << psd;
  // Output of a failed run is not parsed, as that could throw. The JSON null returned here is what
  // callers must test with is_null() before they index the result.
  if (status != 0) return nullptr;
  return nlohmann::json::parse(out);
}

void expectPsdToolsLayer(const nlohmann::json& got, const Layer& l) {
  EXPECT_EQ(got["name"], l.name);
  EXPECT_EQ(got["left"], l.left);
  EXPECT_EQ(got["top"], l.top);
  // Right and bottom are exclusive edges: a layer at left 2 with width 7 ends at 9.
  EXPECT_EQ(got["right"], l.left + l.width);
  EXPECT_EQ(got["bottom"], l.top + l.height);
  EXPECT_EQ(got["opacity"], l.opacity);
  EXPECT_EQ(got["clipping"], 0);
  EXPECT_EQ(got["blend"], l.blend);
  // Channels are keyed by their id as text: "-1" is the transparency, "0" to "2" are red, green
  // and blue. The values are hex strings of the whole plane.
  EXPECT_EQ(got["channels"]["-1"], hex(l.transparency()));
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(got["channels"][std::to_string(c)], hex(l.plane(c))) << "channel " << c;
  // Checks the reader's interleaved pixels as well as the single planes. The alpha expected here
  // is the stored one, without the layer's opacity.
  EXPECT_EQ(got["rgba"], hex(l.rgba()));
}

// ImageMagick: one line per frame (the composite first, then each layer).
struct MagickFrame {
  // The offsets stay text because ImageMagick prints them with a sign; signedOffset makes the
  // matching form.
  std::string compose, x, y, label;
  int width = 0, height = 0;
  long opacity = -1;  // psd:layer.opacity, 16-bit
};

std::vector<MagickFrame> imageMagickFrames(const std::string& psd) {
  std::string out;
  // The label is printed last and '|' separates the fields, so a layer name in these tests must
  // not contain that character.
  EXPECT_EQ(runCommand("identify -format '%[compose]|%X|%Y|%w|%h|%[psd:layer.opacity]|%[label]\\n' " +
                           shellQuoted(psd),
                       &out),
            0);
  std::vector<MagickFrame> frames;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '|')) f.push_back(field);
    // getline yields no field after a trailing '|', so a frame with an empty label gives six
    // fields. Padding to seven keeps f[5] and f[6] valid for that case and for any shorter line.
    f.resize(7);
    MagickFrame frame;
    frame.compose = f[0];
    frame.x = f[1];
    frame.y = f[2];
    frame.width = std::atoi(f[3].c_str());
    frame.height = std::atoi(f[4].c_str());
    // A frame without the property prints nothing there; -1 keeps that apart from a real opacity
    // of 0.
    frame.opacity = f[5].empty() ? -1 : std::atol(f[5].c_str());
    frame.label = f[6];
    frames.push_back(frame);
  }
  return frames;
}

std::vector<uint8_t> imageMagickRgba(const std::string& psd, size_t frame) {
  std::string out;
  // The "[n]" suffix picks one frame of the file, and quoting keeps the shell from reading it as a
  // pattern. The output is raw RGBA, four bytes per pixel with no header.
  if (runCommand("convert " + shellQuoted(psd + "[" + std::to_string(frame) + "]") + " -depth 8 rgba:-",
                 &out) != 0) {
    // The caller's size check turns this empty result into a failure before any pixel is indexed.
    return {};
  }
  return std::vector<uint8_t>(out.begin(), out.end());
}

// Zero counts as positive: 0 gives "+0", 12 gives "+12" and -3 gives "-3".
std::string signedOffset(int32_t v) { return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v); }

// ImageMagick multiplies a layer's transparency by its opacity; its own
// rounding may differ from ours by one.
void expectImageMagickLayer(const std::string& psd, size_t frameIndex, const MagickFrame& frame,
                            const Layer& l) {
  EXPECT_EQ(frame.label, l.name);
  EXPECT_EQ(frame.compose, l.imageMagickCompose);
  EXPECT_EQ(frame.x, signedOffset(l.left));
  EXPECT_EQ(frame.y, signedOffset(l.top));
  EXPECT_EQ(frame.width, l.width);
  EXPECT_EQ(frame.height, l.height);
  // 257 stretches 8 bits to 16 by repeating the byte: 128 becomes 32896 (0x8080) and 255 becomes
  // 65535.
  EXPECT_EQ(frame.opacity, 257L * l.opacity);
  const std::vector<uint8_t> pixels = imageMagickRgba(psd, frameIndex);
  // Has to stop the function here, because the loop below indexes pixels without further checks.
  ASSERT_EQ(pixels.size(), static_cast<size_t>(l.width * l.height * 4));
  // Differences are counted and checked once at the end, so a broken layer gives one message per
  // count and not one per pixel.
  int colourDiffs = 0, alphaDiffs = 0;
  for (size_t i = 0; i < static_cast<size_t>(l.width) * static_cast<size_t>(l.height); ++i) {
    for (int c = 0; c < 3; ++c) colourDiffs += pixels[4 * i + c] != l.rgb[3 * i + c] ? 1 : 0;
    // Adding 127 rounds the division to nearest: alpha 200 at opacity 128 is (25600 + 127) / 255 =
    // 100. Colours are compared unscaled, even where the alpha is 0.
    const int expected = (l.alphaAt(i) * l.opacity + 127) / 255;
    alphaDiffs += std::abs(int{pixels[4 * i + 3]} - expected) > 1 ? 1 : 0;
  }
  EXPECT_EQ(colourDiffs, 0);
  EXPECT_EQ(alphaDiffs, 0);
}

// Our own fltLoad of layer `index`: colour rows, the transparency in the
// alpha bitmap, and the settings in the LayerInfo.
void expectOwnLoad(const std::string& psd, int32_t index, const Layer& l) {
  BitmapHandle alpha{};
  LayerInfo info{};
  info.structSize = LAYER_INFO_SIZE;
  // The loader fills a bitmap handle that belongs to this function, which therefore disposes of it
  // below.
  info.alphaBitmap = &alpha;
  const psdtest::LoadOutcome loaded = psdtest::loadComposite(psd, l.width, l.height, 24, {}, &info, index);
  ASSERT_EQ(loaded.status, STATUS_OK);
  EXPECT_TRUE(loaded.problems.empty());
  EXPECT_EQ(info.left, l.left);
  EXPECT_EQ(info.top, l.top);
  EXPECT_EQ(info.opacity, l.opacity);
  // blendKey has no terminator, hence the explicit length of four.
  EXPECT_EQ(std::string(info.blendKey, 4), l.blend);
  ASSERT_EQ(loaded.rows.size(), static_cast<size_t>(l.height));
  std::vector<uint8_t> rgb, transparency;
  for (int32_t r = 0; r < l.height; ++r) {
    const std::vector<uint8_t>& row = loaded.rows[static_cast<size_t>(r)].bytes;
    ASSERT_GE(row.size(), static_cast<size_t>(3 * l.width));
    // A delivered row may be longer than its pixels, so only the first 3 * width bytes are taken:
    // 21 for the layer that is 7 wide.
    rgb.insert(rgb.end(), row.begin(), row.begin() + 3 * l.width);
    const uint8_t* a = hostkit::bitmapRow(&alpha, r);
    ASSERT_NE(a, nullptr);
    transparency.insert(transparency.end(), a, a + l.width);
  }
  EXPECT_EQ(rgb, l.rgb);
  EXPECT_EQ(transparency, l.transparency());
  // Must come before expectNothingLeft, because until then the alpha bitmap is still held by the
  // test itself.
  hostkit::disposeBitmap(&alpha);
  psdtest::expectNothingLeft("load");
}

TEST(LayerWriterInterop, ThreeRgbaLayersReadBackByBothPeersAndByUs) {
  const std::vector<Layer> layers = threeRgbaLayers();
  const std::string psd = saveWithLayers(layers, 24, 16, "three-layers");

  const nlohmann::json tools = psdTools(psd);
  ASSERT_FALSE(tools.is_null());
  EXPECT_EQ(tools["width"], 24);
  EXPECT_EQ(tools["height"], 16);
  ASSERT_EQ(tools["layers"].size(), layers.size());
  for (size_t j = 0; j < layers.size(); ++j) {
    SCOPED_TRACE("psd-tools, layer " + std::to_string(j));
    expectPsdToolsLayer(tools["layers"][j], layers[j]);
  }

  const std::vector<MagickFrame> frames = imageMagickFrames(psd);
  // One more than the layers, since frame 0 is the composite; layer j is therefore frame j + 1
  // below.
  ASSERT_EQ(frames.size(), layers.size() + 1);
  for (size_t j = 0; j < layers.size(); ++j) {
    SCOPED_TRACE("ImageMagick, layer " + std::to_string(j));
    expectImageMagickLayer(psd, j + 1, frames[j + 1], layers[j]);
  }

  for (size_t j = 0; j < layers.size(); ++j) {
    SCOPED_TRACE("fltLoad, layer " + std::to_string(j));
    expectOwnLoad(psd, static_cast<int32_t>(j), layers[j]);
  }
}

// A layer without columns and one without rows, between layers with
// pixels: the readers find every record and every layer's data behind them.
TEST(LayerWriterInterop, ZeroSizeLayersKeepTheFileReadable) {
  std::vector<Layer> layers(4);
  layers[0] = {
      3, 2, 1, 1, "before", 255, "norm", "Over", psdtest::photoLikeBytes(3, 2, 3, 5), alphaRamp(6, 1)};
  // Width and height are zero in turn, so both ways of having no pixels are covered. The pixel
  // layer behind them proves that the readers' position in the channel data is still right.
  layers[1] = {0, 4, 2, 2, "no columns", 255, "norm", "Over", {}, {}};
  layers[2] = {5, 0, 3, 3, "no rows", 255, "norm", "Over", {}, {}};
  layers[3] = {
      2, 2, 5, 5, "after", 255, "norm", "Over", psdtest::photoLikeBytes(2, 2, 3, 6), alphaRamp(4, 2)};
  const std::string psd = saveWithLayers(layers, 8, 8, "zero-size-layers");

  const nlohmann::json tools = psdTools(psd);
  ASSERT_FALSE(tools.is_null());
  ASSERT_EQ(tools["layers"].size(), 4u);
  for (const size_t j : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE("psd-tools, layer " + std::to_string(j));
    expectPsdToolsLayer(tools["layers"][j], layers[j]);
  }
  for (const size_t j : {size_t{1}, size_t{2}}) {
    const nlohmann::json& l = tools["layers"][j];
    EXPECT_EQ(l["name"], layers[j].name);
    // Only the extent of an empty layer is compared, not where it lies.
    EXPECT_EQ(l["right"].get<int>() - l["left"].get<int>(), layers[j].width);
    EXPECT_EQ(l["bottom"].get<int>() - l["top"].get<int>(), layers[j].height);
    for (const char* id : {"-1", "0", "1", "2"})
      EXPECT_EQ(l["channels"][id], "") << "layer " << j << " channel " << id;
  }

  // ImageMagick keeps the layers with pixels; it gives each its own image.
  const std::vector<MagickFrame> frames = imageMagickFrames(psd);
  // The composite and the two layers with pixels; more frames are accepted, in case the empty
  // layers get one too.
  ASSERT_GE(frames.size(), 3u);
  // Frames are found by name because the number of the frame "after" depends on whether the empty
  // layers took up frames. The search skips frame 0, the composite.
  std::map<std::string, size_t> byLabel;
  for (size_t f = 1; f < frames.size(); ++f) byLabel[frames[f].label] = f;
  for (const size_t j : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE("ImageMagick, layer " + std::to_string(j));
    // operator[] on the map would insert a missing name with frame 0, and the composite would then
    // be compared as if it were the layer.
    ASSERT_EQ(byLabel.count(layers[j].name), 1u);
    expectImageMagickLayer(psd, byLabel[layers[j].name], frames[byLabel[layers[j].name]], layers[j]);
  }

  for (const int32_t j : {0, 3}) {
    SCOPED_TRACE("fltLoad, layer " + std::to_string(j));
    expectOwnLoad(psd, j, layers[static_cast<size_t>(j)]);
  }
  // A layer without pixels loads with status 1 and delivers no row.
  for (const int32_t j : {1, 2}) {
    LayerInfo info{};
    info.structSize = LAYER_INFO_SIZE;
    // The layer has no size to ask for, so a 1 x 1 window is passed.
    const psdtest::LoadOutcome loaded = psdtest::loadComposite(psd, 1, 1, 24, {}, &info, j);
    EXPECT_EQ(loaded.status, STATUS_OK) << "layer " << j;
    EXPECT_TRUE(loaded.rows.empty()) << "layer " << j;
    psdtest::expectNothingLeft("empty layer load");
  }
}

// ---------------------------------------------------------------------------
// psdfilter save --layer, end to end: PNG layers with and without alpha.
// ---------------------------------------------------------------------------

// Writes an RGBA (or RGB) PNG with PIL.
std::string writePng(const std::string& stem, int width, int height, const std::vector<uint8_t>& pixels,
                     bool alpha) {
  const std::string path = psdtest::tempDir() + "/" + stem + ".png";
  std::string out;
  // Size and mode are written into the script, while the pixels travel as hex in argv[1] and the
  // path in argv[2]. The pixel count must fit the size and mode, or PIL raises an error and the
  // exit status shows it. Pixels on a command line suit small images only.
  const std::string script = "import sys; from PIL import Image; Image.frombytes('" +
                             std::string(alpha ? "RGBA" : "RGB") + "', (" + std::to_string(width) + ", " +
                             std::to_string(height) + "), bytes.fromhex(sys.argv[1])).save(sys.argv[2])";
  EXPECT_EQ(
      runCommand("/usr/bin/python3 -c " + shellQuoted(script) + " " + hex(pixels) + " " + shellQuoted(path),
                 &out),
      0);
  return path;
}

// Gives back the tool's exit status and drops what it prints.
int runTool(const std::string& arguments) {
  std::string out;
  return runCommand(shellQuoted(PSD_TOOL_PATH) + " save --quiet " + arguments, &out);
}

TEST(LayerWriterInterop, ToolLayersKeepTheirPngAlpha) {
  std::vector<Layer> layers(2);
  layers[0] = {
      6, 4, 3, 2, "Glass", 255, "norm", "Over", psdtest::photoLikeBytes(6, 4, 3, 8), alphaRamp(24, 3)};
  // The matching --layer argument below has neither position nor name, so 0, 0 is the expected
  // default place.
  layers[1] = {4, 3, 0, 0, "", 255, "norm", "Over", psdtest::photoLikeBytes(4, 3, 3, 9), {}};
  const std::string document = writePng("tool-doc", 12, 9, psdtest::photoLikeBytes(12, 9, 3, 10), false);
  const std::string withAlpha = writePng("tool-layer-a", 6, 4, layers[0].rgba(), true);
  const std::string opaque = writePng("tool-layer-b", 4, 3, layers[1].rgb, false);
  const std::string psd = psdtest::tempDir() + "/tool-layers.psd";
  // A --layer value is path:left,top:name with the last two parts optional. The layers are
  // expected in the file in the order of the arguments.
  ASSERT_EQ(runTool("--layer " + shellQuoted(withAlpha + ":3,2:Glass") + " --layer " + shellQuoted(opaque) +
                    " " + shellQuoted(document) + " " + shellQuoted(psd)),
            0);

  const nlohmann::json tools = psdTools(psd);
  ASSERT_FALSE(tools.is_null());
  ASSERT_EQ(tools["layers"].size(), 2u);
  layers[1].name = "ZARN  1";  // no name given: the default name of layer 1
  for (size_t j = 0; j < layers.size(); ++j) {
    SCOPED_TRACE("psd-tools, layer " + std::to_string(j));
    expectPsdToolsLayer(tools["layers"][j], layers[j]);
  }
  const std::vector<MagickFrame> frames = imageMagickFrames(psd);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t j = 0; j < layers.size(); ++j) {
    SCOPED_TRACE("ImageMagick, layer " + std::to_string(j));
    expectImageMagickLayer(psd, j + 1, frames[j + 1], layers[j]);
  }
}

// An 8-bit save maps each layer image to the document's palette: with the
// layer's colours all in the document, its indices give them back exactly.
TEST(LayerWriterInterop, ToolIndexedLayersUseTheDocumentPalette) {
  const std::vector<std::vector<uint8_t>> colours = {
      {200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {250, 250, 0}};
  std::vector<uint8_t> doc;
  // The 32 pixels cycle through the four colours, so the document, from which the palette comes,
  // holds each of them.
  for (int i = 0; i < 8 * 4; ++i) {
    const auto& c = colours[static_cast<size_t>(i % 4)];
    doc.insert(doc.end(), c.begin(), c.end());
  }
  std::vector<uint8_t> layerRgba;
  std::vector<uint8_t> layerRgb;
  for (int i = 0; i < 5 * 3; ++i) {
    // Visits the colours in the order 1, 0, 3, 2, unlike the document's 0, 1, 2, 3, so indices
    // taken from the document instead of the layer would not match.
    const auto& c = colours[static_cast<size_t>((i * 3 + 1) % 4)];
    layerRgb.insert(layerRgb.end(), c.begin(), c.end());
    layerRgba.insert(layerRgba.end(), c.begin(), c.end());
    // Runs from 0 to 238 (14 * 17) in equal steps, with no wrap.
    layerRgba.push_back(static_cast<uint8_t>(i * 17));
  }
  const std::string document = writePng("indexed-doc", 8, 4, doc, false);
  const std::string layer = writePng("indexed-layer", 5, 3, layerRgba, true);
  const std::string psd = psdtest::tempDir() + "/indexed-layers.psd";
  ASSERT_EQ(runTool("--bpp 8 --layer " + shellQuoted(layer + ":1,1:Idx") + " " + shellQuoted(document) + " " +
                    shellQuoted(psd)),
            0);

  const nlohmann::json tools = psdTools(psd);
  ASSERT_FALSE(tools.is_null());
  EXPECT_EQ(tools["mode"], 2);
  const std::string paletteHex = tools["palette"];
  // 768 bytes at two hex digits each: 256 reds, then 256 greens, then 256 blues.
  ASSERT_EQ(paletteHex.size(), 2u * 768u);
  ASSERT_EQ(tools["layers"].size(), 1u);
  const nlohmann::json& l = tools["layers"][0];
  EXPECT_EQ(l["name"], "Idx");
  const std::string indicesHex = l["channels"]["0"];
  ASSERT_EQ(indicesHex.size(), 2u * 15u);
  std::vector<uint8_t> mapped;
  for (size_t i = 0; i < 15; ++i) {
    // The palette's order is left open: each index is looked up and the colours are compared, not
    // the indices. For index 5 the green byte is number 256 + 5 = 261, at hex position 522.
    const size_t index = std::stoul(indicesHex.substr(2 * i, 2), nullptr, 16);
    for (size_t plane = 0; plane < 3; ++plane) {
      mapped.push_back(
          static_cast<uint8_t>(std::stoul(paletteHex.substr(2 * (plane * 256 + index), 2), nullptr, 16)));
    }
  }
  EXPECT_EQ(mapped, layerRgb);
  std::vector<uint8_t> alpha;
  for (size_t i = 0; i < 15; ++i) alpha.push_back(layerRgba[4 * i + 3]);
  EXPECT_EQ(l["channels"]["-1"], hex(alpha));
}

}  // namespace
