/*
 * Decodes a PSD file's composite or a single layer into tightly packed samples by driving fltInfo
 * and fltLoad. A load starts with probe, which supplies the size and depth; the buffer is sized
 * from that answer, and fltLoad then hands the rows one by one to receiveRow. A LoadTarget on the
 * caller's stack carries the state between the loading function and the callback. Palette files
 * take a detour: their rows are kept as indices and become samples in resolvePalette once the load
 * has succeeded. The two UTF converters serve file names going in and layer names coming out.
 */
#include "hosts/common/PsdPicture.h"

#include <cstring>
#include <limits>

#include "host/HostKernel.h"
#include "hostkit/Hostkit.h"

namespace psdhost {
namespace {

// The destination record with the state of one load; the module hands the
// row callback the bitmap pointer, the first member.
struct LoadTarget {
  BitmapHandle bitmap{};
  Picture* picture = nullptr;
  std::vector<uint8_t> indices;  // 8-bit loads: the rows as delivered
  uint8_t* samples = nullptr;    // other loads: where the samples go
  // Null for composite loads; set for a layer, where it makes receiveRow take the fourth channel
  // from this bitmap.
  const BitmapHandle* alpha = nullptr;
  // Doubles as the index of the next row expected, and after the load shows whether the picture is
  // complete.
  int32_t rowsReceived = 0;
  bool outOfOrder = false;
};

// The bytes 0x12 0x34 give 0x1234 whatever the machine's own byte order.
uint16_t bigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

int32_t HOST_CALL receiveRow(uint32_t, BitmapHandle* bitmap, uint8_t* row, int32_t, int32_t rowIndex, int32_t,
                             int32_t) {
  // Works only while bitmap stays the first member of LoadTarget: its address is then the record's
  // address.
  LoadTarget* target = reinterpret_cast<LoadTarget*>(bitmap);
  Picture& picture = *target->picture;
  // Rows must come as 0, 1, 2 and so on. A repeated, skipped or surplus row is refused before
  // anything is written, which keeps the writes below inside buffers sized for height rows.
  if (rowIndex != target->rowsReceived || rowIndex >= picture.height) {
    target->outOfOrder = true;
    return STATUS_FAILURE;
  }
  const size_t width = static_cast<size_t>(picture.width);
  switch (bitmap->bitsPerPixel) {
    case 1: {  // eight pixels a byte, leftmost in the most significant bit
      uint8_t* out = &target->indices[static_cast<size_t>(rowIndex) * width];
      // Pixel 10 is in byte 1 and is shifted down by 7 - 2 = 5. The result, 0 or 1, is a palette
      // index and not yet a sample.
      for (size_t x = 0; x < width; ++x) out[x] = static_cast<uint8_t>(row[x >> 3] >> (7 - (x & 7)) & 1);
      break;
    }
    case 8:
      std::memcpy(&target->indices[static_cast<size_t>(rowIndex) * width], row, width);
      break;
    case 16:
    case 48: {
      const size_t count = width * static_cast<size_t>(picture.channels);
      // The offset counts 16-bit samples, not bytes: with width 100 and three channels, row 2
      // starts at sample 600, byte 1200.
      uint16_t* out = reinterpret_cast<uint16_t*>(target->samples) + static_cast<size_t>(rowIndex) * count;
      for (size_t i = 0; i < count; ++i) out[i] = bigEndian16(row + 2 * i);
      break;
    }
    default: {  // 24 or 32: the samples as they come
      const size_t bytes = width * static_cast<size_t>(picture.channels);
      uint8_t* out = target->samples + static_cast<size_t>(rowIndex) * bytes;
      if (picture.channels == 4 && bitmap->bitsPerPixel == 32 && target->alpha != nullptr) {
        // A layer: colour from the row, transparency from the alpha bitmap
        // (complete before the first row), opaque when there is none.
        const uint8_t* transparency = hostkit::bitmapRow(target->alpha, rowIndex);
        // An alpha bitmap of another width or depth is not read at all; the row then becomes
        // opaque.
        const bool fits = transparency != nullptr && target->alpha->width == picture.width &&
                          target->alpha->bitsPerPixel == 8;
        for (size_t x = 0; x < width; ++x) {
          // Only three bytes are taken, so whatever the row holds in its fourth byte is ignored
          // for layers.
          std::memcpy(out + 4 * x, row + 4 * x, 3);
          out[4 * x + 3] = fits ? transparency[x] : 255;
        }
      } else {
        std::memcpy(out, row, bytes);
      }
      break;
    }
  }
  ++target->rowsReceived;
  return STATUS_OK;
}

// Works out the buffer size, for example 1000 x 500 x 3 channels x 2 bytes = 3,000,000. A zero
// side passes with zero bytes. Negative sides are refused first, since the unsigned casts would
// turn them into huge numbers. On false, *bytes is left untouched.
bool sizeFits(int32_t width, int32_t height, int32_t channels, int32_t bytesPerSample, size_t* bytes) {
  if (width < 0 || height < 0) return false;
  const uint64_t total = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
                         static_cast<uint64_t>(channels) * static_cast<uint64_t>(bytesPerSample);
  if (total > std::numeric_limits<size_t>::max() / 2) return false;
  *bytes = static_cast<size_t>(total);
  return true;
}

// Palette loads: indices become grey or RGB samples.
void resolvePalette(const LoadTarget& target, Picture* picture) {
  const PaletteEntry* palette = hostkit::bitmapPalette(&target.bitmap);
  // Stays true without a palette, so the indices themselves then serve as grey samples. With one,
  // all 256 entries count, even those no pixel uses: a single coloured entry makes the picture
  // three channels.
  bool grey = true;
  if (palette != nullptr) {
    for (int i = 0; i < 256; ++i) {
      if (palette[i].red != palette[i].green || palette[i].green != palette[i].blue) grey = false;
    }
  }
  // Replaces the provisional channel count that loadComposite copied from the plan.
  picture->channels = grey ? 1 : 3;
  const size_t pixels = target.indices.size();
  picture->samples.resize(pixels * static_cast<size_t>(picture->channels));
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t index = target.indices[i];
    if (palette == nullptr) {
      picture->samples[i] = index;
    } else if (grey) {
      // In a grey entry red, green and blue are equal, so any of them would do.
      picture->samples[i] = palette[index].red;
    } else {
      picture->samples[3 * i] = palette[index].red;
      picture->samples[3 * i + 1] = palette[index].green;
      picture->samples[3 * i + 2] = palette[index].blue;
    }
  }
}

}  // namespace

// On false, out keeps the units converted before the bad sequence, so callers must not use it.
bool utf8ToUtf16(const std::string& text, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t code = 0;
    size_t extra = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F;
      extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte; a text that ends earlier is refused
    // before the loop reads past it.
    if (extra > 0 && i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = code << 6 | (next & 0x3F);
    }
    i += extra + 1;
    if (code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return false;
    if (code >= 0x10000) {
      // Beyond 16 bits a surrogate pair is needed: 0x1F600 leaves 0xF600, which splits into 0xD83D
      // and 0xDE00.
      code -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(code));
    }
  }
  return true;
}

// Stops at a zero unit or after maxUnits, so a fixed-size field filled to its end needs no
// terminator.
std::string utf16ToUtf8(const char16_t* text, size_t maxUnits) {
  std::string out;
  for (size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
    uint32_t code = text[i];
    // The low half must also lie within maxUnits; a pair cut by the limit counts as a lone
    // surrogate.
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < maxUnits && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (code >= 0xD800 && code < 0xE000) {
      code = 0xFFFD;  // a lone surrogate
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | code >> 18));
      out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

int32_t probe(const std::u16string& name, int32_t layer, FileInfo* info, LayerInfo* layerInfo) {
  std::memset(info, 0, sizeof *info);
  const HostFile file = hostFileOpen(name.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  if (file == INVALID_HOST_FILE) return STATUS_OPEN_FAILED;
  LoadRequest options{};
  InfoRequest request{file, info, nullptr};
  // With a negative layer, layerInfo is not touched and may be null; otherwise it must point to a
  // record.
  if (layer >= 0) {
    std::memset(layerInfo, 0, sizeof *layerInfo);
    // Has to follow the memset, which would clear it.
    layerInfo->structSize = LAYER_INFO_SIZE;
    options.layerIndex = layer;
    options.layerInfo = layerInfo;
    request.loadOptions = &options;
  }
  const int32_t status = fltInfo(&request);
  hostFileClose(file);
  return status;
}

int32_t planComposite(const std::u16string& name, CompositePlan* plan) {
  *plan = CompositePlan{};
  const int32_t status = probe(name, -1, &plan->info, nullptr);
  if (status != STATUS_OK) return status;
  switch (plan->info.bitsPerPixel) {
    // Bitmap files load at 1 bit (the module delivers their rows as stored),
    // indexed and grey ones at 8; both are resolved through the palette.
    case 1: plan->depth = 1; plan->channels = 1; plan->palette = true; break;
    case 8: plan->depth = 8; plan->channels = 1; plan->palette = true; break;
    // One grey channel of two bytes, where 24 and 32 are several channels of one byte.
    case 16: plan->depth = 16; plan->channels = 1; plan->bytesPerSample = 2; break;
    case 24: plan->depth = 24; plan->channels = 3; break;
    case 32: plan->depth = 32; plan->channels = 4; break;
    case 48:
    // 64 bits are asked for as 48, so three channels are planned and the buffer has no room for a
    // fourth.
    case 64: plan->depth = 48; plan->channels = 3; plan->bytesPerSample = 2; break;
    default: return STATUS_BAD_BITS_PER_PIXEL;
  }
  if (!sizeFits(plan->info.width, plan->info.height, plan->channels, plan->bytesPerSample, &plan->bytes)) {
    return STATUS_IMAGE_TOO_LARGE;
  }
  return STATUS_OK;
}

int32_t loadComposite(const std::u16string& name, const CompositePlan& plan, Picture* picture,
                      uint8_t* destination) {
  *picture = Picture{};
  picture->width = plan.info.width;
  picture->height = plan.info.height;
  picture->channels = plan.channels;
  picture->bytesPerSample = plan.bytesPerSample;
  picture->xResolution = plan.info.xResolution;
  picture->yResolution = plan.info.yResolution;
  LoadTarget target;
  target.picture = picture;
  if (plan.palette) {
    // For palette files plan.bytes is one byte per pixel, the room for the indices; destination is
    // ignored.
    target.indices.resize(plan.bytes);
  } else if (destination != nullptr) {
    target.samples = destination;
  } else {
    picture->samples.resize(plan.bytes);
    target.samples = picture->samples.data();
  }
  hostkit::describeBitmap(&target.bitmap, plan.info.width, plan.info.height, plan.depth);
  LoadRequest load{};
  load.fileName = name.c_str();
  load.bitmap = &target.bitmap;
  load.rowCallback = receiveRow;
  int32_t status = fltLoad(&load);
  // A status of success is not enough: a caller may pass an uninitialised destination, so each row
  // must have arrived.
  if (status == STATUS_OK && (target.outOfOrder || target.rowsReceived != plan.info.height)) {
    status = STATUS_FAILURE;
  }
  // Must run before disposeBitmap, as the palette is read from target.bitmap.
  if (status == STATUS_OK && plan.palette) resolvePalette(target, picture);
  hostkit::disposeBitmap(&target.bitmap);
  if (status != STATUS_OK) *picture = Picture{};
  return status;
}

int32_t loadComposite(const std::u16string& name, Picture* picture) {
  CompositePlan plan;
  const int32_t status = planComposite(name, &plan);
  if (status != STATUS_OK) return status;
  return loadComposite(name, plan, picture, nullptr);
}

int32_t loadLayer(const std::u16string& name, int32_t index, Picture* picture, LayerSettings* settings) {
  FileInfo info;
  LayerInfo probed;
  int32_t status = probe(name, index, &info, &probed);
  if (status != STATUS_OK) return status;
  *picture = Picture{};
  *settings = LayerSettings{};
  picture->width = info.width;
  picture->height = info.height;
  picture->channels = 4;
  picture->xResolution = info.xResolution;
  picture->yResolution = info.yResolution;
  // The position from the probe is what an empty layer keeps; after a load the values from fltLoad
  // replace it.
  settings->left = probed.left;
  settings->top = probed.top;
  // fltInfo reports no layer of a file without layers; fltLoad refuses it so.
  if (info.layerCount == 0) return STATUS_BAD_PARAMETER;
  size_t bytes = 0;
  if (!sizeFits(info.width, info.height, 4, 1, &bytes)) return STATUS_IMAGE_TOO_LARGE;
  // An empty layer has no picture for the module to deliver.
  if (info.width == 0 || info.height == 0) return STATUS_OK;
  picture->samples.resize(bytes);

  BitmapHandle alpha{};
  LayerInfo layer{};
  layer.structSize = LAYER_INFO_SIZE;
  // The same bitmap as target.alpha, so receiveRow sees what the module stores here.
  layer.alphaBitmap = &alpha;
  LoadTarget target;
  target.picture = picture;
  target.samples = picture->samples.data();
  target.alpha = &alpha;
  hostkit::describeBitmap(&target.bitmap, info.width, info.height, 32);
  LoadRequest load{};
  load.fileName = name.c_str();
  load.bitmap = &target.bitmap;
  load.rowCallback = receiveRow;
  load.layerIndex = index;
  load.layerInfo = &layer;
  status = fltLoad(&load);
  if (status == STATUS_OK && (target.outOfOrder || target.rowsReceived != info.height)) status = STATUS_FAILURE;
  hostkit::disposeBitmap(&alpha);
  hostkit::disposeBitmap(&target.bitmap);
  if (status != STATUS_OK) {
    *picture = Picture{};
    return status;
  }
  settings->left = layer.left;
  settings->top = layer.top;
  settings->opacity = layer.opacity;
  settings->clipping = layer.clipping;
  // Takes exactly four characters, so the key needs no terminator.
  settings->blend.assign(layer.blendKey, 4);
  settings->name = utf16ToUtf8(layer.name, LAYER_NAME_LENGTH);
  settings->loaded = true;
  return STATUS_OK;
}

}  // namespace psdhost
