// psdfilter save: writes an image (PNG, JPEG, TIFF, PNM, PAM) as a PSD file
// through the module's fltSave, optionally with layers.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(PSD_HAVE_IMAGEQUANT)
#include <libimagequant.h>
#endif

#include "hostkit/Hostkit.h"
#include "hostkit/SaveSession.h"
#include "tools/psdfilter/CommandLine.h"
#include "tools/psdfilter/Commands.h"
#include "tools/psdfilter/ImageInput.h"
#include "tools/psdfilter/OutputFile.h"
#include "tools/psdfilter/ResourceLimits.h"
#include "tools/psdfilter/TextEncoding.h"
#include "tools/psdfilter/ToolSupport.h"

namespace {

constexpr int32_t DEFAULT_DPI = 72;
constexpr int PALETTE_SIZE = 256;

// A colour composed over white by its alpha: what a flattened document shows.
uint8_t overWhite(uint8_t value, uint8_t alpha) {
  // Adding 127 rounds to the nearest value. Alpha 255 gives the value back unchanged, alpha 0
  // gives 255, and black at alpha 128 gives (0 + 32385 + 127) / 255 = 127.
  return static_cast<uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}
Rgba flatten(Rgba c) { return Rgba{overWhite(c.r, c.a), overWhite(c.g, c.a), overWhite(c.b, c.a), 255}; }

// ---------------------------------------------------------------------------
// Host bitmaps made from the images.
// ---------------------------------------------------------------------------

// One bitmap the tool owns for the duration of the save.
struct OwnedBitmap {
  // Starts zeroed, because the destructor hands it to disposeBitmap() even when no bitmap was ever
  // created. Don't copy an OwnedBitmap: both copies would dispose of the same handle.
  BitmapHandle handle{};
  ~OwnedBitmap() { hostkit::disposeBitmap(&handle); }
};

// Palette entries are filled blue first, whereas storeRgb() writes pixels red first; mixing the
// two up swaps red and blue.
PaletteEntry entryOf(Rgba c) { return PaletteEntry{c.b, c.g, c.r, 0}; }

void storeRgb(uint8_t* row, int32_t x, Rgba c) {
  row[3 * x] = c.r;
  row[3 * x + 1] = c.g;
  row[3 * x + 2] = c.b;
}

// A 24-bit bitmap of the image's colours, flattened over white or raw.
int32_t makeRgbBitmap(const Image& image, bool flattenAlpha, BitmapHandle* bitmap) {
  const int32_t status = hostkit::createBitmap(bitmap, image.width, image.height, 24);
  if (status != STATUS_OK) return status;
  const size_t rowBytes = 3 * static_cast<size_t>(image.width);
  for (int32_t y = 0; y < image.height; ++y) {
    uint8_t* row = hostkit::bitmapRow(bitmap, y);
    // This path ignores flattenAlpha and relies on samples being packed without padding, row y
    // starting at y * rowBytes. The destination is asked for row by row, so its own row spacing
    // doesn't matter.
    if (!image.indexed && image.channels == 3) {
      // RGB rows are the bitmap's rows as they stand.
      std::memcpy(row, &image.samples[static_cast<size_t>(y) * rowBytes], rowBytes);
      continue;
    }
    // Indexed, grey and alpha images take the slow path, where pixel() supplies the colour
    // whatever the layout.
    for (int32_t x = 0; x < image.width; ++x) {
      const Rgba c = image.pixel(x, y);
      storeRgb(row, x, flattenAlpha ? flatten(c) : c);
    }
  }
  return STATUS_OK;
}

// An 8-bit bitmap of indices with its palette.
int32_t makeIndexedBitmap(const Image& image, const std::vector<uint8_t>& indices,
                          const std::vector<PaletteEntry>& palette, BitmapHandle* bitmap) {
  int32_t status = hostkit::createBitmap(bitmap, image.width, image.height, 8);
  if (status != STATUS_OK) return status;
  for (int32_t y = 0; y < image.height; ++y) {
    std::memcpy(hostkit::bitmapRow(bitmap, y),
                &indices[static_cast<size_t>(y) * static_cast<size_t>(image.width)],
                static_cast<size_t>(image.width));
  }
  // The bitmap is given 256 entries whatever the palette's size, with black filling the rest. The
  // palette passed in must not hold more than 256, or the copy would run past the end of full.
  std::vector<PaletteEntry> full(PALETTE_SIZE, PaletteEntry{0, 0, 0, 0});
  std::copy(palette.begin(), palette.end(), full.begin());
  hostBitmapSetPalette(bitmap, full.data(), PALETTE_SIZE);
  return STATUS_OK;
}

// The document palette of an 8-bit save and the image's indices into it: the
// image's own palette, the grey ramp for a grey image, the exact colours when
// there are at most 256, else a quantised palette.
bool choosePalette(const Image& image, std::vector<PaletteEntry>* palette, std::vector<uint8_t>* indices,
                   std::string* error) {
  // Entries are appended to *palette, so it has to arrive empty for the indices to match. The
  // cases run from cheapest to dearest, and the first that fits returns.
  const size_t count = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  indices->assign(count, 0);
  if (image.indexed) {
    for (const Rgba& e : image.palette) palette->push_back(entryOf(flatten(e)));
    // An empty palette gets one black entry, so that index 0, which also replaces indices beyond
    // the palette, refers to something.
    if (palette->empty()) palette->push_back(PaletteEntry{0, 0, 0, 0});
    for (size_t i = 0; i < count; ++i) {
      (*indices)[i] = image.samples[i] < palette->size() ? image.samples[i] : 0;
    }
    return true;
  }
  if (image.channels == 1) {
    // Entry v is the grey v, so the samples serve as indices unchanged. Grey with alpha does not
    // come here, as it has more than one channel; it is flattened below and its colours are
    // counted.
    for (int i = 0; i < PALETTE_SIZE; ++i) {
      const uint8_t v = static_cast<uint8_t>(i);
      palette->push_back(PaletteEntry{v, v, v, 0});
    }
    *indices = image.samples;
    return true;
  }
  std::vector<Rgba> flat(count);
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      flat[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)] =
          flatten(image.pixel(x, y));
    }
  }
  // Keys are 0xRRGGBB, and the values are filled in with palette indices once the colours are
  // known to fit.
  std::map<uint32_t, uint8_t> exact;
  // Stops as soon as a 257th colour turns up, which is enough to know that an exact palette is
  // impossible.
  for (size_t i = 0; i < count && exact.size() <= static_cast<size_t>(PALETTE_SIZE); ++i) {
    const Rgba c = flat[i];
    exact.emplace((uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b, 0);
  }
  if (exact.size() <= static_cast<size_t>(PALETTE_SIZE)) {
    uint8_t next = 0;
    // The map iterates in key order, so the palette is sorted by red, then green, then blue,
    // regardless of where the colours occur in the image. With 256 colours the last one gets index
    // 255, and next wraps to 0 only after that.
    for (auto& entry : exact) {
      entry.second = next++;
      palette->push_back(PaletteEntry{static_cast<uint8_t>(entry.first),
                                      static_cast<uint8_t>(entry.first >> 8),
                                      static_cast<uint8_t>(entry.first >> 16), 0});
    }
    for (size_t i = 0; i < count; ++i) {
      const Rgba c = flat[i];
      (*indices)[i] = exact[(uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b];
    }
    return true;
  }
#if defined(PSD_HAVE_IMAGEQUANT)
  liq_attr* attr = liq_attr_create();
  if (attr == nullptr) {
    *error = "cannot quantise: out of memory";
    return false;
  }
  liq_set_max_colors(attr, PALETTE_SIZE);
  // The library reads the pixels from flat without copying them, so flat has to outlive input. The
  // final 0 selects the library's default gamma.
  liq_image* input = liq_image_create_rgba(attr, flat.data(), image.width, image.height, 0);
  liq_result* result = nullptr;
  // The short circuit matters: quantising needs an input, and remapping needs the result that
  // quantising produced.
  bool ok = input != nullptr && liq_image_quantize(input, attr, &result) == LIQ_OK &&
            liq_write_remapped_image(result, input, indices->data(), indices->size()) == LIQ_OK;
  if (ok) {
    // The palette is fetched after the remapping because the library may still adjust it during
    // that step; the indices belong to the adjusted one.
    const liq_palette* quantised = liq_get_palette(result);
    for (unsigned i = 0; i < quantised->count && i < static_cast<unsigned>(PALETTE_SIZE); ++i) {
      const liq_color& c = quantised->entries[i];
      palette->push_back(PaletteEntry{c.b, c.g, c.r, 0});
    }
  } else {
    *error = "cannot quantise the image";
  }
  // Success and failure both pass through here, so whatever was created is released on either
  // path.
  if (result != nullptr) liq_result_destroy(result);
  if (input != nullptr) liq_image_destroy(input);
  liq_attr_destroy(attr);
  return ok;
#else
  // Without the quantiser: a fixed palette of 6 x 7 x 6 levels.
  for (int r = 0; r < 6; ++r) {
    // The nesting order fixes the position of a colour at r * 42 + g * 6 + b, which the index
    // formula below repeats; change both together. The 252 entries fit an 8-bit index.
    for (int g = 0; g < 7; ++g) {
      for (int b = 0; b < 6; ++b) {
        palette->push_back(PaletteEntry{static_cast<uint8_t>(b * 51), static_cast<uint8_t>(g * 255 / 6),
                                        static_cast<uint8_t>(r * 51), 0});
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    // Each channel is rounded to its nearest level. For (255, 128, 0) the levels are 5, 3 and 0,
    // giving 5 * 42 + 3 * 6 + 0 = 228, and entry 228 is (255, 127, 0).
    const Rgba c = flat[i];
    (*indices)[i] =
        static_cast<uint8_t>(((c.r + 25) / 51) * 42 + ((c.g * 6 + 127) / 255) * 6 + (c.b + 25) / 51);
  }
  (void)error;
  return true;
#endif
}

// The index of the document palette entry nearest to a colour.
uint8_t nearestEntry(const std::vector<PaletteEntry>& palette, Rgba c, std::map<uint32_t, uint8_t>* cache) {
  // Alpha is left out of the key and the distance, so pixels differing only in transparency share
  // an entry. The cache is valid for one palette and must not be reused with another.
  const uint32_t key = (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
  const auto found = cache->find(key);
  if (found != cache->end()) return found->second;
  size_t best = 0;
  int64_t bestDistance = INT64_MAX;
  for (size_t i = 0; i < palette.size(); ++i) {
    const int64_t dr = int64_t{palette[i].red} - c.r;
    const int64_t dg = int64_t{palette[i].green} - c.g;
    const int64_t db = int64_t{palette[i].blue} - c.b;
    const int64_t distance = dr * dr + dg * dg + db * db;
    // The strict comparison lets the lowest index win a tie, which keeps duplicate entries and the
    // black padding from changing the choice.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
    }
  }
  (*cache)[key] = static_cast<uint8_t>(best);
  return static_cast<uint8_t>(best);
}

// ---------------------------------------------------------------------------
// Command line.
// ---------------------------------------------------------------------------
struct LayerSpec {
  std::string image;
  int32_t left = 0;
  int32_t top = 0;
  std::string name;
};

bool parseSignedInt(const std::string& text, int32_t* value) {
  // The longest valid text, "-2147483648", has 11 characters. Capping the length also keeps the
  // 64-bit sum from overflowing, so the range test at the end is reliable. A leading '+' is
  // refused as a non-digit.
  if (text.empty() || text.size() > 11) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  // A lone "-" has no digits.
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  if (text[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// IMAGE[:LEFT,TOP[:NAME]]. The image path may itself hold colons: the split
// is at the first colon that is followed by a position. False for an empty
// image, or a text with a colon that names no file and holds no position.
bool parseLayerSpec(const std::string& text, LayerSpec* layerOption) {
  LayerSpec layer;
  layer.image = text;
  bool split = false;
  // Tries the colons from left to right. For "a:b.png:10,-5:Top" the first leaves "b.png:10" as
  // the left text, which is no number, so the search goes on; the second yields 10, -5 and the
  // name "Top".
  for (size_t colon = text.find(':'); colon != std::string::npos; colon = text.find(':', colon + 1)) {
    const std::string rest = text.substr(colon + 1);
    const size_t comma = rest.find(',');
    if (comma == std::string::npos) continue;
    // Searching from the comma finds the colon that ends the top value. Everything after it is the
    // name, which may therefore hold commas and colons.
    const size_t nameColon = rest.find(':', comma);
    const std::string leftText = rest.substr(0, comma);
    const std::string topText =
        rest.substr(comma + 1, nameColon == std::string::npos ? std::string::npos : nameColon - comma - 1);
    int32_t left = 0;
    int32_t top = 0;
    if (!parseSignedInt(leftText, &left) || !parseSignedInt(topText, &top)) continue;
    layer.image = text.substr(0, colon);
    layer.left = left;
    layer.top = top;
    if (nameColon != std::string::npos) layer.name = rest.substr(nameColon + 1);
    split = true;
    break;
  }
  // Catches an empty argument as well as one like ":0,0", whose image part is empty.
  if (layer.image.empty()) return false;
  struct stat st;
  // With no position found, the whole text is taken as a path if such a file exists. Otherwise
  // "a.png:10" is reported as a malformed option rather than as a missing file.
  if (!split && text.find(':') != std::string::npos && stat(text.c_str(), &st) != 0) return false;
  *layerOption = layer;
  return true;
}

// The pixels of one layer. The alpha handle is meaningful only when hasAlpha is set; runSave()
// passes a null alpha bitmap otherwise.
struct LayerBitmaps {
  OwnedBitmap colour;
  OwnedBitmap alpha;
  bool hasAlpha = false;
};

// The layer bitmap (24-bit colour, or 8-bit indices into the document
// palette) and, for an image with alpha, its transparency as an 8-bit bitmap.
int32_t makeLayerBitmaps(const Image& image, int32_t bitsPerPixel,
                         const std::vector<PaletteEntry>& documentPalette, LayerBitmaps* layer) {
  int32_t status = STATUS_OK;
  if (bitsPerPixel == 24) {
    // The colours stay raw, since the transparency is stored beside them; flattening here as well
    // would blend in white that the alpha is meant to hide.
    status = makeRgbBitmap(image, false, &layer->colour.handle);
  } else {
    // Layers in an 8-bit file share the document's palette, so their pixels are mapped to its
    // nearest entries instead of getting a palette of their own. The cache saves repeating the
    // search for colours already seen.
    std::map<uint32_t, uint8_t> cache;
    std::vector<uint8_t> indices(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x) {
        indices[static_cast<size_t>(y) * static_cast<size_t>(image.width) + static_cast<size_t>(x)] =
            nearestEntry(documentPalette, image.pixel(x, y), &cache);
      }
    }
    status = makeIndexedBitmap(image, indices, documentPalette, &layer->colour.handle);
  }
  // An opaque image ends here with STATUS_OK and hasAlpha still false.
  if (status != STATUS_OK || !image.hasAlpha()) return status;
  status = hostkit::createBitmap(&layer->alpha.handle, image.width, image.height, 8);
  if (status != STATUS_OK) return status;
  for (int32_t y = 0; y < image.height; ++y) {
    uint8_t* row = hostkit::bitmapRow(&layer->alpha.handle, y);
    for (int32_t x = 0; x < image.width; ++x) row[x] = image.pixel(x, y).a;
  }
  hostBitmapGrayPalette(&layer->alpha.handle);
  // Set last, so that a failure to create the alpha bitmap leaves it false.
  layer->hasAlpha = true;
  return STATUS_OK;
}

// Destroys the list on whichever return path runSave() takes; a null list means that no layers
// were asked for.
struct ListHolder {
  BitmapList list = nullptr;
  ~ListHolder() {
    if (list != nullptr) hostkit::bitmapListDestroy(list);
  }
};

}  // namespace

// Checks the arguments, reads the image into a source bitmap, builds the layers, and has the
// module save to a temporary file that is committed at the end. The request refers to local
// objects by pointer, so the bitmaps, the list, the layer records and the output name have to stay
// alive until save() returns. Usage faults are reported before any image is read.
int runSave(int argc, char** argv) {
  CLI::App app{"Writes a PNG or PAM image as a PSD file (1-bit bitmap, 8-bit indexed or 24-bit RGB)."};
  app.name("psdfilter save");
  app.footer(
      "The document is flattened: transparency is composed over white (layers keep theirs as an alpha "
      "channel), and 16-bit samples are reduced to 8 bits; a note on standard error says so. OUT is "
      "replaced only when the save succeeded. Exit status: 0 success, 1 failure, 2 usage error.\n"
      "Limits: a value is a number with an optional K, M, G or T (powers of 1024), or unlimited.");
  int32_t bitsPerPixel = 24;
  std::vector<std::string> layerTexts;
  std::string input;
  std::string output;
  bool quiet = false;
  app.add_option("--bpp", bitsPerPixel, "bits per pixel of the file: 1, 8 or 24 (default 24)")
      ->check(CLI::IsMember({1, 8, 24}));
  app.add_option("--layer", layerTexts, "add a layer: IMAGE[:LEFT,TOP[:NAME]] (repeatable)");
  LimitOptions limits;
  addLimitOptions(app, &limits);
  app.add_flag("--quiet,-q", quiet, "no progress bar and no notes");
  app.add_option("IN", input, "the image to save (PNG or PAM)")->required();
  app.add_option("OUT", output, "the PSD file to write")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parseFailure(app, e);
  }
  if (quiet) setQuiet(true);
  std::string limitError;
  // Has to come after parsing, which fills in the option texts, and before the first readImage(),
  // so that the chosen limits are already in force when images are loaded.
  if (!applyResourceLimits(limits, &limitError)) return reportUsage(limitError);
  if (bitsPerPixel == 1 && !layerTexts.empty()) {
    return reportUsage("--layer needs --bpp 8 or 24 (no layers in 1-bit files)");
  }
  if (output == "-") return reportUsage("OUT must be a file (a PSD file is not written to standard output)");
  std::vector<LayerSpec> layerOptions;
  for (const std::string& text : layerTexts) {
    LayerSpec layerOption;
    if (!parseLayerSpec(text, &layerOption)) {
      return reportUsage("not a valid --layer value: '" + text + "' (IMAGE[:LEFT,TOP[:NAME]])");
    }
    layerOptions.push_back(layerOption);
  }
  // Input and layer images are compared with OUT before anything is written, because the commit
  // would replace the very file being read.
  if (sameFile(input, output)) return reportUsage("OUT is the input image; choose another name");
  for (const LayerSpec& layerOption : layerOptions) {
    if (sameFile(layerOption.image, output))
      return reportUsage("OUT is the layer image " + layerOption.image + "; choose another name");
  }

  // The document's source bitmap: 8-bit indices with the document palette
  // for 8-bit saves, the colours flattened over white otherwise (the session
  // thresholds them for 1-bit saves). An RGB PAM goes straight into it.
  OwnedBitmap source;
  Image image;
  std::string error;
  // An 8-bit save passes no bitmap, since choosePalette() works on the image's own samples. In the
  // other cases the reader may fill the source bitmap itself and sets inBitmap, which skips the
  // conversion below.
  if (!readImage(input, &image, &error, bitsPerPixel == 8 ? nullptr : &source.handle)) {
    return reportError(input, error);
  }
  if (image.hasAlpha()) note(input, "transparency composed over white (the document has no alpha)");
  if (image.reducedFrom16) note(input, "16-bit samples reduced to 8 bits");
  const int32_t dpiX = image.hasResolution ? image.dpiX : DEFAULT_DPI;
  const int32_t dpiY = image.hasResolution ? image.dpiY : DEFAULT_DPI;

  std::vector<PaletteEntry> documentPalette;
  int32_t status = STATUS_OK;
  if (bitsPerPixel == 8) {
    std::vector<uint8_t> indices;
    if (!choosePalette(image, &documentPalette, &indices, &error)) return reportError(input, error);
    status = makeIndexedBitmap(image, indices, documentPalette, &source.handle);
  } else if (!image.inBitmap) {
    status = makeRgbBitmap(image, true, &source.handle);
  }
  if (status != STATUS_OK) return reportStatus(input, status);
  // Set after the branches above because the bitmap may come from any of three places: the reader,
  // makeIndexedBitmap() or makeRgbBitmap().
  source.handle.xResolution = dpiX;
  source.handle.yResolution = dpiY;

  // Layers: the bitmap list keeps its own copies of the colour bitmaps; the
  // alpha bitmaps stay here until the save is done.
  std::vector<std::unique_ptr<LayerBitmaps>> layers;
  // Sized once, before the loop, as the request later takes a pointer to its data; entry i belongs
  // to option i.
  std::vector<LayerInfo> layerInfos(layerOptions.size());
  ListHolder list;
  if (!layerOptions.empty()) {
    list.list = hostkit::bitmapListCreate();
    if (list.list == nullptr) return reportStatus(output, STATUS_NO_MEMORY);
  }
  for (size_t i = 0; i < layerOptions.size(); ++i) {
    Image layerImage;
    if (!readImage(layerOptions[i].image, &layerImage, &error))
      return reportError(layerOptions[i].image, error);
    if (layerImage.reducedFrom16) note(layerOptions[i].image, "16-bit samples reduced to 8 bits");
    // Allocated one by one so that a growing vector moves only the pointers. The records keep the
    // address of the alpha handle, which would dangle if the layers were stored by value.
    layers.push_back(std::make_unique<LayerBitmaps>());
    LayerBitmaps& layer = *layers.back();
    status = makeLayerBitmaps(layerImage, bitsPerPixel, documentPalette, &layer);
    if (status != STATUS_OK) return reportStatus(layerOptions[i].image, status);
    status = hostkit::bitmapListAppend(list.list, &layer.colour.handle);
    if (status != STATUS_OK) return reportStatus(layerOptions[i].image, status);
    LayerInfo& info = layerInfos[i];
    // Clears the name field too, so the name copied in below ends in a 0 without one being
    // written.
    std::memset(&info, 0, sizeof info);
    info.structSize = LAYER_INFO_SIZE;
    info.left = layerOptions[i].left;
    info.top = layerOptions[i].top;
    info.opacity = 255;
    info.clipping = 0;
    std::memcpy(info.blendKey, "norm", 4);
    // Null tells an opaque layer apart from one with transparency.
    info.alphaBitmap = layer.hasAlpha ? &layer.alpha.handle : nullptr;
    // The record's name holds 259 units and a terminating 0.
    const std::u16string name =
        utf16FromUtf8(layerOptions[i].name, Malformed::Replace, LAYER_NAME_LENGTH - 1);
    std::memcpy(info.name, name.data(), name.size() * sizeof(char16_t));
  }

  // The module writes a temporary file beside OUT, which replaces OUT only
  // once the save succeeded.
  OutputFile out;
  if (!out.open(output, &error)) return reportError(output, "cannot create the file: " + error);
  // Kept in a local because the request receives only its c_str() pointer.
  const std::u16string outputName = out.moduleName();
  hostkit::SaveSession session(&source.handle);
  SaveRequest request;
  session.prepare(&request, outputName.c_str(), bitsPerPixel);
  // Without layers these fields stay as prepare() left them.
  if (!layerOptions.empty()) {
    request.bitmapList = list.list;
    request.layerInfo = layerInfos.data();
    request.layerCount = static_cast<int32_t>(layerOptions.size());
  }
  // The progress bar's total: a 24-bit save counts three requests per row, so 100 rows make 300,
  // while 1-bit and 8-bit saves count one.
  const int64_t rowRequests = static_cast<int64_t>(image.height) * (bitsPerPixel == 24 ? 3 : 1);
  ProgressBar progress("saving", rowRequests, quiet);
  // The observer holds a reference to progress, so it must not be called once this function has
  // returned.
  session.setRowObserver([&progress](int64_t done) { progress.update(done); });
  status = filterModule().save(&request);
  // Returning before commit() is what leaves an existing OUT untouched when the save fails.
  if (status != STATUS_OK) return reportStatus(output, status);
  if (!out.commit(&error)) return reportError(output, "cannot write the file: " + error);
  return EXIT_SUCCESS_STATUS;
}
