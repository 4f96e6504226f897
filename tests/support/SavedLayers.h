// Tests of the layer section writer: an independent reader of a written
// layer and mask section (it walks the bytes by the published layout with
// the tests' own PackBits decoder and checks every length against the data it
// covers), and a set of layers for a save request (bitmap list, LayerInfo
// records, alpha bitmaps).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "tests/support/ReferencePackBits.h"
#include "tests/support/SaveHelpers.h"
#include "tests/support/SavedPsd.h"

namespace psdtest {

// Filled in two passes of parseLayerSection: id and length come from the layer's record, the other
// fields from the channel data that follows all the records.
struct SavedChannel {
  int16_t id = 0;
  // Counts the two-byte compression word as well as the data, so a valid channel has at least 2.
  uint32_t length = 0;       // as the channel information gives it
  uint32_t compression = 0;  // the channel's compression word
  // One packed length per row in stored order; stays empty for raw data.
  std::vector<uint32_t> counts;
  std::vector<uint8_t> samples;  // decoded: height rows of width bytes
};

struct SavedLayer {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  std::string signature;
  std::string blendKey;
  uint8_t opacity = 0, clipping = 0, flags = 0, filler = 0;
  uint32_t extraLength = 0;
  uint32_t maskLength = 0;
  uint32_t blendingRangesLength = 0;
  std::vector<uint8_t> blendingRanges;
  std::vector<uint8_t> nameField;  // everything behind the blending ranges
  std::vector<SavedChannel> channels;

  // Widened to 64 bits before subtracting, so extreme coordinates cannot overflow; an inverted
  // rectangle gives a negative value, which the parser rejects.
  int64_t width() const { return int64_t{right} - left; }
  int64_t height() const { return int64_t{bottom} - top; }
  // The name text: behind the length byte, up to the first zero byte.
  std::string name() const {
    // The length byte is skipped but not consulted, and an empty field gives an empty name.
    std::string text;
    for (size_t i = 1; i < nameField.size() && nameField[i] != 0; ++i)
      text.push_back(static_cast<char>(nameField[i]));
    return text;
  }
  // Returns the first match when an id occurs twice, or null when there is none. The pointer
  // refers into channels and is invalid once that vector changes or the layer is destroyed.
  const SavedChannel* channel(int16_t id) const {
    for (const SavedChannel& c : channels) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
};

// After a failure ok is false and error gives the reason, while the fields read up to that point
// keep their values.
struct SavedLayers {
  bool ok = false;
  std::string error;
  uint32_t sectionLength = 0;
  uint32_t layerInfoLength = 0;
  int32_t count = 0;  // signed, as stored
  std::vector<SavedLayer> layers;
  size_t channelDataEnd = 0;  // offset behind the last channel's data
  std::vector<uint8_t> tail;  // the bytes behind it up to the section's end
};

// The same 32 bits read as two's complement, because layer coordinates may be negative.
inline int32_t beS32(const std::vector<uint8_t>& b, size_t at) { return static_cast<int32_t>(beU32(b, at)); }

// section: the section's bytes from its length field on.
inline SavedLayers parseLayerSection(const std::vector<uint8_t>& section) {
  SavedLayers s;
  // Returns a copy of s with whatever has been parsed so far, so a failing test can still look at
  // the earlier records.
  auto fail = [&s](const std::string& why) {
    s.ok = false;
    s.error = why;
    return s;
  };
  if (section.size() < 4) return fail("no section length");
  s.sectionLength = beU32(section, 0);
  // The subtraction cannot wrap, as at least four bytes are present. Bytes beyond the stated
  // length are accepted and ignored.
  if (section.size() - 4 < s.sectionLength) return fail("section shorter than its length");
  const size_t end = 4 + size_t{s.sectionLength};
  // An empty section is valid and means no layers; channelDataEnd stays 0 and tail stays empty.
  if (s.sectionLength == 0) {
    s.ok = true;
    return s;
  }
  // Six bytes are the four of layerInfoLength and the two of the layer count.
  if (s.sectionLength < 6) return fail("section too short for its head");
  s.layerInfoLength = beU32(section, 4);
  // Goes through int16_t to keep the sign: 0xFFFE becomes -2, and the next line turns that into
  // two records. Negating in 32 bits also holds for -32768.
  s.count = static_cast<int16_t>(beU16(section, 8));
  const int32_t count = s.count < 0 ? -s.count : s.count;
  size_t at = 10;
  for (int32_t j = 0; j < count; ++j) {
    SavedLayer l;
    // Compares what is left instead of adding to at, which cannot wrap while at is not beyond end.
    // The 18 bytes are four coordinates of 4 bytes and the channel count of 2.
    if (end - at < 18) return fail("record " + std::to_string(j) + " cut");
    l.top = beS32(section, at);
    l.left = beS32(section, at + 4);
    l.bottom = beS32(section, at + 8);
    l.right = beS32(section, at + 12);
    const uint32_t channels = beU16(section, at + 16);
    at += 18;
    // Six bytes per channel (id and length), then 16 fixed bytes: signature, blend key, four
    // single bytes and the extra length. Three channels need 18 + 16 = 34 bytes.
    if (end - at < 6 * size_t{channels} + 16) return fail("record " + std::to_string(j) + " cut");
    for (uint32_t i = 0; i < channels; ++i) {
      SavedChannel c;
      // Signed, so a stored 0xFFFF becomes id -1, the form that SavedLayer::channel compares with.
      c.id = static_cast<int16_t>(beU16(section, at));
      c.length = beU32(section, at + 2);
      l.channels.push_back(c);
      at += 6;
    }
    l.signature.assign(section.begin() + static_cast<ptrdiff_t>(at),
                       section.begin() + static_cast<ptrdiff_t>(at + 4));
    l.blendKey.assign(section.begin() + static_cast<ptrdiff_t>(at + 4),
                      section.begin() + static_cast<ptrdiff_t>(at + 8));
    l.opacity = section[at + 8];
    l.clipping = section[at + 9];
    l.flags = section[at + 10];
    l.filler = section[at + 11];
    l.extraLength = beU32(section, at + 12);
    at += 16;
    // Eight is the least possible: the length fields of the mask data and of the blending ranges,
    // both of which may be zero.
    if (end - at < l.extraLength || l.extraLength < 8) return fail("extra data cut");
    const size_t extraEnd = at + l.extraLength;
    l.maskLength = beU32(section, at);
    at += 4 + l.maskLength;
    if (extraEnd - at < 4) return fail("no blending ranges length");
    l.blendingRangesLength = beU32(section, at);
    at += 4;
    if (extraEnd - at < l.blendingRangesLength) return fail("blending ranges cut");
    l.blendingRanges.assign(section.begin() + static_cast<ptrdiff_t>(at),
                            section.begin() + static_cast<ptrdiff_t>(at + l.blendingRangesLength));
    at += l.blendingRangesLength;
    // Takes everything up to the end of the extra data, so padding and any blocks after the name
    // are kept for tests to examine.
    l.nameField.assign(section.begin() + static_cast<ptrdiff_t>(at),
                       section.begin() + static_cast<ptrdiff_t>(extraEnd));
    at = extraEnd;
    s.layers.push_back(std::move(l));
  }
  // Channel data starts only after the last record and follows the order of layers and of their
  // channels, hence a second loop that carries on from the same offset.
  for (SavedLayer& l : s.layers) {
    // Must come before the casts, which would turn a negative size into a huge one. A zero width
    // or height passes; a raw channel is then just its compression word.
    if (l.width() < 0 || l.height() < 0) return fail("inverted rectangle");
    const size_t width = static_cast<size_t>(l.width());
    const size_t height = static_cast<size_t>(l.height());
    for (SavedChannel& c : l.channels) {
      const std::string which = "layer channel " + std::to_string(c.id);
      // The lower bound makes sure that the compression word can be read and that p does not start
      // behind channelEnd.
      if (end - at < c.length || c.length < 2) return fail(which + ": data cut");
      const size_t channelEnd = at + c.length;
      c.compression = beU16(section, at);
      size_t p = at + 2;
      if (c.compression == 0) {
        // Raw data must match exactly, at one byte per sample: a 4 by 3 layer needs 12 bytes, so a
        // channel length of 14.
        if (channelEnd - p != width * height) return fail(which + ": raw length differs from its rectangle");
        c.samples.assign(section.begin() + static_cast<ptrdiff_t>(p),
                         section.begin() + static_cast<ptrdiff_t>(channelEnd));
      } else if (c.compression == 1) {
        // Dividing the remaining bytes avoids the overflow that 2 * height could have. The table
        // holds one two-byte count per row and precedes all the packed rows.
        if ((channelEnd - p) / 2 < height) return fail(which + ": byte-count table cut");
        for (size_t y = 0; y < height; ++y) c.counts.push_back(beU16(section, p + 2 * y));
        p += 2 * height;
        std::vector<uint8_t> row;
        for (size_t y = 0; y < height; ++y) {
          // Checked before unpackRow, which gets a bare pointer and relies on the count lying
          // inside the channel.
          if (channelEnd - p < c.counts[y])
            return fail(which + ": packed rows run past the channel's length");
          if (!unpackRow(section.data() + p, c.counts[y], width, &row))
            return fail(which + ": a row does not decode");
          c.samples.insert(c.samples.end(), row.begin(), row.end());
          p += c.counts[y];
        }
        // Unused bytes are an error too. With three rows packed to 5, 5 and 4 bytes the length
        // must be 2 + 6 + 14 = 22.
        if (p != channelEnd) return fail(which + ": length differs from its data");
      } else {
        return fail(which + ": unknown compression");
      }
      at = channelEnd;
    }
  }
  s.channelDataEnd = at;
  // Empty when the channel data reaches exactly to the section's end.
  s.tail.assign(section.begin() + static_cast<ptrdiff_t>(at), section.begin() + static_cast<ptrdiff_t>(end));
  s.ok = true;
  return s;
}

// The layer section of a whole saved file.
inline SavedLayers parseSavedFileLayers(const std::vector<uint8_t>& file) {
  const SavedPsd saved = readSavedPsd(file);
  SavedLayers s;
  // The prefix tells a failure in the surrounding file from one inside the layer section.
  if (!saved.ok) {
    s.error = "file: " + saved.error;
    return s;
  }
  // saved.layerSection lacks the length field that parseLayerSection expects first, so the range
  // is cut from the file again, four bytes longer: a 100-byte section gives 104 bytes.
  const auto from = file.begin() + static_cast<ptrdiff_t>(saved.layerSectionOffset);
  return parseLayerSection(
      std::vector<uint8_t>(from, from + 4 + static_cast<ptrdiff_t>(saved.layerSection.size())));
}

// ---------------------------------------------------------------------------
// A set of layers for a save request.
// ---------------------------------------------------------------------------
inline LayerInfo defaultLayerInfo(int32_t left = 0, int32_t top = 0, const std::u16string& name = u"") {
  LayerInfo info;
  // Clears the fields not set below, so alphaBitmap stays null until attachAlpha sets it. It has
  // to run before the assignments.
  std::memset(&info, 0, sizeof info);
  info.structSize = LAYER_INFO_SIZE;
  info.left = left;
  info.top = top;
  info.opacity = 255;
  // Exactly four characters, without a terminating zero.
  std::memcpy(info.blendKey, "norm", 4);
  // Counted in UTF-16 units; a name longer than LAYER_NAME_LENGTH is cut to it.
  const size_t units = name.size() < LAYER_NAME_LENGTH ? name.size() : LAYER_NAME_LENGTH;
  std::memcpy(reinterpret_cast<uint8_t*>(&info) + offsetof(LayerInfo, name), name.data(),
              units * sizeof(char16_t));
  return info;
}

// Keeps the bitmap list and the records in step: index i means the same layer in both. It owns the
// list and the alpha bitmaps, so it must outlive any request it was applied to, and it cannot be
// copied because two destructors would destroy one list.
class LayerSet {
 public:
  LayerSet() : list_(hostkit::bitmapListCreate()) {}
  ~LayerSet() { hostkit::bitmapListDestroy(list_); }
  LayerSet(const LayerSet&) = delete;
  LayerSet& operator=(const LayerSet&) = delete;

  // Appends a copy of bitmap to the list with its record; returns the index.
  size_t add(const BitmapHandle& bitmap, const LayerInfo& info) {
    EXPECT_EQ(hostkit::bitmapListAppend(list_, &bitmap), STATUS_OK);
    // May move the records, which makes pointers and references from infos(), info() or an earlier
    // apply() stale.
    infos_.push_back(info);
    return infos_.size() - 1;
  }
  // A layer bitmap from rows of bytes (storage order).
  size_t add(int32_t width, int32_t height, int32_t bitsPerPixel, const std::vector<uint8_t>& rows,
             const LayerInfo& info, int32_t orientation = ORIENTATION_TOP_DOWN) {
    // Gone when this function returns, so the list must not depend on its memory afterwards.
    SourceBitmap bitmap;
    makeSource(&bitmap, width, height, bitsPerPixel, rows,
               bitsPerPixel == 8 ? greyPalette() : std::vector<PaletteEntry>{});
    // Only labels the rows and does not reorder them: bytes given for a bottom-up bitmap must
    // already start with the bottom row.
    bitmap.handle.orientation = orientation;
    return add(bitmap.handle, info);
  }
  // An alpha bitmap that this set owns, attached to layer index.
  BitmapHandle* attachAlpha(size_t index, int32_t width, int32_t height, int32_t bitsPerPixel,
                            const std::vector<uint8_t>& rows, int32_t orientation = ORIENTATION_TOP_DOWN) {
    // Held by pointer so that its address stays the same when alphas_ grows; the record stores
    // that address.
    alphas_.push_back(std::make_unique<SourceBitmap>());
    SourceBitmap& alpha = *alphas_.back();
    makeSource(&alpha, width, height, bitsPerPixel, rows);
    alpha.handle.orientation = orientation;
    // The index must come from an earlier add; at() throws for any other.
    infos_.at(index).alphaBitmap = &alpha.handle;
    return &alpha.handle;
  }

  BitmapList list() const { return list_; }
  LayerInfo* infos() { return infos_.data(); }
  LayerInfo& info(size_t i) { return infos_.at(i); }
  int32_t count() const { return static_cast<int32_t>(infos_.size()); }

  // Puts the set into a request.
  void apply(SaveRequest* request) {
    // Call it after the last add, since both the record pointer and the count are snapshots.
    // Changes made in place through info() or attachAlpha still show.
    request->bitmapList = list_;
    request->layerInfo = infos_.data();
    request->layerCount = count();
  }

 private:
  BitmapList list_;
  std::vector<LayerInfo> infos_;
  std::vector<std::unique_ptr<SourceBitmap>> alphas_;
};

}  // namespace psdtest
