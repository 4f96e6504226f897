// The host-side save driver: start, row and end callbacks for fltSave.
#include "hostkit/SaveSession.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace hostkit {
namespace {

// Marks a SessionBitmap as belonging to a living session; the destructor sets the field to 0.
constexpr uint32_t SESSION_MAGIC = 0x53415645u;  // "SAVE"
constexpr int PALETTE_SIZE = 256;

// The bitmaps of the sessions alive now: a callback looks its bitmap up here
// before it treats it as a session's, so a foreign handle is never read
// beyond its 168 bytes.
struct LiveSessions {
  std::mutex mutex;
  std::unordered_set<const void*> bitmaps;
};

// The set is allocated once and not deleted, so a session destroyed during static destruction can
// still remove itself.
LiveSessions& liveSessions() {
  static LiveSessions* live = new LiveSessions;
  return *live;
}

// Adding 500 rounds to the nearest whole number: (200, 100, 50) gives 59800 + 58700 + 5700 + 500 =
// 124700, so 124. White gives 255, so the result stays within a byte's range.
uint32_t luminance(const uint8_t rgb[3]) {
  // Rec. 601 weights in integers: 299, 587, 114 (sum 1000).
  return (299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u;
}

}  // namespace

SaveSession::SaveSession(const BitmapHandle* source, const PaletteEntry* palette) : source_(source) {
  // The caller's array must hold 256 entries; they are copied, so it need not outlive the
  // constructor.
  if (palette != nullptr) palette_.assign(palette, palette + PALETTE_SIZE);
  std::memset(&view_, 0, sizeof view_);
  // The named members only: the view describes the source for the module
  // and owns nothing, so no service can free the source's storage through it.
  if (source != nullptr) std::memcpy(&view_.handle, source, offsetof(BitmapHandle, hostAccessCount));
  view_.owner = this;
  view_.magic = SESSION_MAGIC;
  LiveSessions& live = liveSessions();
  std::lock_guard<std::mutex> lock(live.mutex);
  // The address goes into the set after owner and magic are filled in, so find cannot meet a
  // half-built record. It stays valid because sessions cannot be copied.
  live.bitmaps.insert(&view_.handle);
}

SaveSession::~SaveSession() {
  LiveSessions& live = liveSessions();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.bitmaps.erase(&view_.handle);
  view_.magic = 0;
}

// The cast lets a const session hand out the non-const pointer that the request and the callbacks
// use.
BitmapHandle* SaveSession::requestBitmap() const { return const_cast<BitmapHandle*>(&view_.handle); }

void SaveSession::prepare(SaveRequest* request, const char16_t* fileName, int32_t bitsPerPixel) const {
  // Whatever is not set below stays zero.
  std::memset(request, 0, sizeof *request);
  request->fileName = fileName;
  request->bitmap = requestBitmap();
  request->bitsPerPixel = bitsPerPixel;
  request->callbackData1 = CALLBACK_DATA_1;
  request->callbackData2 = CALLBACK_DATA_2;
  request->saveStartCallback = &SaveSession::onStart;
  request->saveEndCallback = &SaveSession::onEnd;
  request->getRowCallback = &SaveSession::onRow;
}

// Turns the bitmap pointer a callback receives back into its session, or null when no living
// session owns it. The lock is released before the record is read, so a session must not be
// destroyed while a save through it is running.
SaveSession* SaveSession::find(const BitmapHandle* bitmap) {
  if (bitmap == nullptr) return nullptr;
  {
    LiveSessions& live = liveSessions();
    std::lock_guard<std::mutex> lock(live.mutex);
    if (live.bitmaps.count(bitmap) == 0) return nullptr;
  }
  // The request's bitmap is the first member of a SessionBitmap, so its
  // address is the record's.
  const SessionBitmap* record = reinterpret_cast<const SessionBitmap*>(bitmap);
  if (record->magic != SESSION_MAGIC) return nullptr;
  return record->owner;
}

// The callbacks are static because a plain function pointer carries no object; the bitmap argument
// is what leads to the session.
int32_t HOST_CALL SaveSession::onStart(BitmapHandle* bitmap, BitmapHandle** saveBitmap, int32_t bitsPerPixel,
                                       uint32_t* flagsCopy, uint8_t** rowBuffer, int32_t one,
                                       uint32_t callbackData1, uint32_t callbackData2,
                                       uint8_t** paletteBlock) {
  SaveSession* session = find(bitmap);
  if (session == nullptr) return STATUS_BAD_PARAMETER;
  return session->start(saveBitmap, bitsPerPixel, flagsCopy, rowBuffer, one, callbackData1, callbackData2,
                        paletteBlock);
}

int32_t HOST_CALL SaveSession::onRow(BitmapHandle* bitmap, BitmapHandle* saveBitmap, uint8_t* rowBuffer,
                                     int32_t row, int32_t one, uint32_t flags, uint32_t callbackData1,
                                     uint32_t callbackData2, uint8_t* paletteBlock) {
  SaveSession* session = find(bitmap);
  if (session == nullptr) return STATUS_BAD_PARAMETER;
  return session->deliverRow(saveBitmap, rowBuffer, row, one, flags, callbackData1, callbackData2,
                             paletteBlock);
}

int32_t HOST_CALL SaveSession::onEnd(BitmapHandle* bitmap, BitmapHandle** saveBitmap, uint32_t* flagsCopy,
                                     uint8_t** rowBuffer, uint8_t** paletteBlock) {
  (void)flagsCopy;
  SaveSession* session = find(bitmap);
  if (session == nullptr) return STATUS_BAD_PARAMETER;
  session->end(saveBitmap, rowBuffer, paletteBlock);
  return STATUS_OK;
}

// Picks the palette in order: the caller's, the source's own where it applies, then black and
// white or a grey ramp. All 256 entries are written, and in the black and white case those from 2
// up stay zero.
void SaveSession::outputPalette(int32_t bitsPerPixel, PaletteEntry* entries) const {
  std::memset(entries, 0, sizeof(PaletteEntry) * PALETTE_SIZE);
  if (!palette_.empty()) {
    std::memcpy(entries, palette_.data(), sizeof(PaletteEntry) * PALETTE_SIZE);
    return;
  }
  // The source's own palette describes its indices: it serves an 8-bit save
  // and a 1-bit save of a 1-bit source, never a thresholded one.
  const bool indicesKept =
      source_ != nullptr && source_->bitsPerPixel <= 8 && (bitsPerPixel == 8 || source_->bitsPerPixel == 1);
  // An 8-bit source saved at 1 bit does not get its own palette, since the pixels are thresholded;
  // a 1-bit source saved at 8 bits does, since its indices 0 and 1 carry over.
  const PaletteEntry* own = indicesKept ? bitmapPalette(source_) : nullptr;
  if (own != nullptr) {
    std::memcpy(entries, own, sizeof(PaletteEntry) * PALETTE_SIZE);
    return;
  }
  if (bitsPerPixel == 1) {
    // Black and white, the usual two-colour palette: entry 0 black.
    entries[1] = PaletteEntry{255, 255, 255, 0};
    return;
  }
  for (int i = 0; i < PALETTE_SIZE; ++i) {
    const uint8_t v = static_cast<uint8_t>(i);
    entries[i] = PaletteEntry{v, v, v, 0};
  }
}

std::vector<uint8_t> SaveSession::paletteBlockFor(int32_t bitsPerPixel) const {
  std::vector<uint8_t> block(PALETTE_BLOCK_HEADER_BYTES + sizeof(PaletteEntry) * PALETTE_SIZE, 0);
  PaletteEntry entries[PALETTE_SIZE];
  outputPalette(bitsPerPixel, entries);
  std::memcpy(block.data() + PALETTE_BLOCK_HEADER_BYTES, entries, sizeof entries);
  return block;
}

int32_t SaveSession::start(BitmapHandle** saveBitmap, int32_t bitsPerPixel, uint32_t* flagsCopy,
                           uint8_t** rowBuffer, int32_t one, uint32_t callbackData1, uint32_t callbackData2,
                           uint8_t** paletteBlock) {
  // The call is recorded before anything is checked, so refused starts show in the record too.
  ++record_.startCalls;
  record_.startBitsPerPixel = bitsPerPixel;
  record_.startConstant = one;
  record_.startFlagsCopy = flagsCopy != nullptr ? *flagsCopy : 0;
  record_.startData1 = callbackData1;
  record_.startData2 = callbackData2;
  // A preset result below STATUS_OK returns with no pointer handed out, while a higher one goes
  // through the whole setup and is returned at its end.
  if (startResult_ < STATUS_OK) return startResult_;
  if (source_ == nullptr || saveBitmap == nullptr || rowBuffer == nullptr || paletteBlock == nullptr) {
    return STATUS_BAD_PARAMETER;
  }
  const int32_t sourceDepth = source_->bitsPerPixel;
  if (sourceDepth != 1 && sourceDepth != 8 && sourceDepth != 24 && sourceDepth != 32) {
    return STATUS_BAD_BITS_PER_PIXEL;
  }
  // A source may have 32 bits, but the output may not, so convertRow has three target depths.
  if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) return STATUS_BAD_BITS_PER_PIXEL;

  depth_ = bitsPerPixel;
  describeBitmap(&saveBitmap_, source_->width, source_->height, bitsPerPixel);
  saveBitmap_.xResolution = source_->xResolution;
  saveBitmap_.yResolution = source_->yResolution;
  // The overrides come after describeBitmap so that they win. They change what the module is told,
  // not how rows are converted.
  if (overrideHeight_) saveBitmap_.height = saveHeight_;
  if (overrideBytesPerLine_) saveBitmap_.bytesPerLine = saveBytesPerLine_;

  const int32_t realBytes = bytesPerLineFor(source_->width, bitsPerPixel);
  // The buffer takes the larger of the stated and the real row length: if a row needs 32 bytes and
  // the override says 8, it still has 32, so convertRow stays inside it. One byte is the least, so
  // that an empty bitmap also has a buffer.
  const int32_t bufferBytes = saveBitmap_.bytesPerLine > realBytes ? saveBitmap_.bytesPerLine : realBytes;
  rowBuffer_.assign(static_cast<size_t>(bufferBytes > 0 ? bufferBytes : 1), 0);
  paletteBlock_ = paletteBlockFor(bitsPerPixel);
  // Conversion uses this copy, so colours are matched the same way whether or not the module is
  // given the palette block.
  std::memcpy(outPalette_, paletteBlock_.data() + PALETTE_BLOCK_HEADER_BYTES, sizeof outPalette_);
  // Cached indices belong to the previous save's palette.
  nearestCache_.clear();
  started_ = true;

  *saveBitmap = &saveBitmap_;
  *rowBuffer = rowBuffer_.data();
  *paletteBlock = withholdPalette_ ? nullptr : paletteBlock_.data();
  return startResult_;
}

// Gives one pixel as red, green and blue whatever the source depth, so that convertRow needs no
// case for each pair of depths.
void SaveSession::sourceColor(const uint8_t* row, int32_t x, uint8_t rgb[3]) const {
  switch (source_->bitsPerPixel) {
    case 1:
    case 8: {
      // The leftmost pixel is the highest bit: x = 10 reads byte 1 and shifts it right by 7 - 2 =
      // 5.
      const uint32_t index = source_->bitsPerPixel == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1u : row[x];
      const PaletteEntry* own = bitmapPalette(source_);
      if (own != nullptr) {
        rgb[0] = own[index].red;
        rgb[1] = own[index].green;
        rgb[2] = own[index].blue;
      } else if (source_->bitsPerPixel == 1) {
        rgb[0] = rgb[1] = rgb[2] = index != 0 ? 255 : 0;
      } else {
        rgb[0] = rgb[1] = rgb[2] = static_cast<uint8_t>(index);
      }
      break;
    }
    case 24:
      rgb[0] = row[3 * x];
      rgb[1] = row[3 * x + 1];
      rgb[2] = row[3 * x + 2];
      break;
    // Start lets through no other depth than 32 here; the fourth byte, alpha, is ignored.
    default:
      rgb[0] = row[4 * x];
      rgb[1] = row[4 * x + 1];
      rgb[2] = row[4 * x + 2];
      break;
  }
}

uint8_t SaveSession::nearestIndex(const uint8_t rgb[3]) {
  // The three bytes make one distinct key per colour: (1, 2, 3) becomes 0x010203.
  const uint32_t key = (static_cast<uint32_t>(rgb[0]) << 16) | (static_cast<uint32_t>(rgb[1]) << 8) | rgb[2];
  const auto found = nearestCache_.find(key);
  if (found != nearestCache_.end()) return found->second;
  uint32_t best = 0;
  uint32_t bestDistance = UINT32_MAX;
  for (uint32_t i = 0; i < PALETTE_SIZE; ++i) {
    const int32_t dr = static_cast<int32_t>(outPalette_[i].red) - rgb[0];
    const int32_t dg = static_cast<int32_t>(outPalette_[i].green) - rgb[1];
    const int32_t db = static_cast<int32_t>(outPalette_[i].blue) - rgb[2];
    const uint32_t distance = static_cast<uint32_t>(dr * dr + dg * dg + db * db);
    // The strict comparison keeps the lowest index when two entries are equally near. The largest
    // distance, 3 * 255 * 255 = 195075, fits easily.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
      if (distance == 0) break;
    }
  }
  nearestCache_.emplace(key, static_cast<uint8_t>(best));
  return static_cast<uint8_t>(best);
}

void SaveSession::convertRow(const uint8_t* source, uint8_t* out) {
  const int32_t width = source_->width;
  const int32_t sourceDepth = source_->bitsPerPixel;
  // At equal depth the packed bytes are copied as they are. Indices are not remapped, so a palette
  // given by the caller recolours an 8-bit source rather than being searched for near colours.
  if (depth_ == sourceDepth && depth_ != 32) {
    // Adding 7 rounds up to whole bytes: 10 pixels at 1 bit take 17 / 8 = 2 bytes.
    std::memcpy(out, source, static_cast<size_t>((static_cast<int64_t>(width) * depth_ + 7) / 8));
    return;
  }
  uint8_t rgb[3];
  if (depth_ == 24) {
    for (int32_t x = 0; x < width; ++x) {
      sourceColor(source, x, rgb);
      out[3 * x] = rgb[0];
      out[3 * x + 1] = rgb[1];
      out[3 * x + 2] = rgb[2];
    }
  } else if (depth_ == 8) {
    for (int32_t x = 0; x < width; ++x) {
      if (sourceDepth == 1) {
        // The bit itself becomes the index 0 or 1, with no search by colour.
        out[x] = static_cast<uint8_t>((source[x >> 3] >> (7 - (x & 7))) & 1u);
      } else {
        sourceColor(source, x, rgb);
        out[x] = nearestIndex(rgb);
      }
    }
  } else {
    // Two colours: each pixel takes the palette entry (0 or 1) on its side
    // of the middle grey.
    const uint8_t entry0[3] = {outPalette_[0].red, outPalette_[0].green, outPalette_[0].blue};
    const uint8_t entry1[3] = {outPalette_[1].red, outPalette_[1].green, outPalette_[1].blue};
    // Either palette order works because the lighter entry is found first; if both are equally
    // light, entry 1 counts as the lighter.
    const bool oneIsLighter = luminance(entry1) >= luminance(entry0);
    // The loop can set bits but does not clear them, so the previous row must be wiped first.
    std::memset(out, 0, static_cast<size_t>((static_cast<int64_t>(width) + 7) / 8));
    for (int32_t x = 0; x < width; ++x) {
      sourceColor(source, x, rgb);
      const bool light = luminance(rgb) >= 128;
      // With entry 0 black and entry 1 white, a pixel of luminance 128 or more sets its bit; at x
      // = 10 that is 0x80 >> 2 = 0x20 in byte 1. With the entries swapped, the dark pixels set
      // theirs.
      if (light == oneIsLighter) out[x >> 3] = static_cast<uint8_t>(out[x >> 3] | (0x80u >> (x & 7)));
    }
  }
}

int32_t SaveSession::deliverRow(BitmapHandle* saveBitmap, uint8_t* rowBuffer, int32_t row, int32_t one,
                                uint32_t flags, uint32_t callbackData1, uint32_t callbackData2,
                                uint8_t* paletteBlock) {
  ++record_.rowCalls;
  record_.rows.push_back(row);
  record_.rowFlags.push_back(flags);
  const uint8_t* expectedPalette = withholdPalette_ ? nullptr : paletteBlock_.data();
  // A mismatch is noted in the record but does not by itself refuse the row.
  if (!started_ || saveBitmap != &saveBitmap_ || rowBuffer != rowBuffer_.data() ||
      paletteBlock != expectedPalette || one != 1 || callbackData1 != record_.startData1 ||
      callbackData2 != record_.startData2) {
    record_.rowsConsistent = false;
  }
  // endCalls carries over from one save to the next, so a session used again needs clearRecord
  // first, or its rows would count as coming after the end.
  if (record_.endCalls != 0) record_.endAfterRows = false;
  // This compares with the number of requests, not with the row number, and comes before the range
  // check; 0 turns it off.
  if (failRow_ != 0 && record_.rowCalls == failRow_) return failRowValue_;
  // started_ is tested first because it also guarantees a source: start refuses a null one before
  // setting it.
  if (!started_ || rowBuffer == nullptr || row < 0 || row >= source_->height) return STATUS_BAD_PARAMETER;
  if (source_->width > 0) {
    const uint8_t* sourceRow = bitmapRow(source_, row);
    if (sourceRow == nullptr) return STATUS_BAD_PARAMETER;
    // The row goes into the session's own buffer, not through the module's pointer, which is just
    // compared above.
    convertRow(sourceRow, rowBuffer_.data());
  }
  if (observer_) observer_(record_.rowCalls);
  return STATUS_OK;
}

void SaveSession::end(BitmapHandle** saveBitmap, uint8_t** rowBuffer, uint8_t** paletteBlock) {
  ++record_.endCalls;
  // The comparisons have to come before the buffers are cleared below, which changes the addresses
  // they rely on.
  const uint8_t* expectedPalette = withholdPalette_ ? nullptr : paletteBlock_.data();
  record_.endConsistent = started_ && saveBitmap != nullptr && *saveBitmap == &saveBitmap_ &&
                          rowBuffer != nullptr && *rowBuffer == rowBuffer_.data() &&
                          paletteBlock != nullptr && *paletteBlock == expectedPalette;
  if (!started_) {
    // The module had not been handed anything: it must pass back nulls.
    record_.endConsistent = saveBitmap != nullptr && *saveBitmap == nullptr && rowBuffer != nullptr &&
                            *rowBuffer == nullptr && paletteBlock != nullptr && *paletteBlock == nullptr;
  }
  started_ = false;
  rowBuffer_.clear();
  rowBuffer_.shrink_to_fit();
  paletteBlock_.clear();
  paletteBlock_.shrink_to_fit();
  nearestCache_.clear();
  // The module's pointers are set to null because the row buffer and palette block they referred
  // to have been given up.
  if (saveBitmap != nullptr) *saveBitmap = nullptr;
  if (rowBuffer != nullptr) *rowBuffer = nullptr;
  if (paletteBlock != nullptr) *paletteBlock = nullptr;
}

}  // namespace hostkit
