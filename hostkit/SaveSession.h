// A reusable host-side driver for fltSave: it answers the module's start,
// row and end callbacks from a source bitmap, converting each row to the
// requested depth, and records what the module asked for. The command-line
// tool, the tests and the benchmarks save through it.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"

namespace hostkit {

// What the module asked of one session.
struct SaveRecord {
  int32_t startCalls = 0;
  int32_t rowCalls = 0;
  int32_t endCalls = 0;
  int32_t startBitsPerPixel = 0;  // the depth passed to the start callback
  int32_t startConstant = 0;      // the constant the start callback received
  uint32_t startFlagsCopy = 0;    // *flagsCopy as the start callback saw it
  uint32_t startData1 = 0;
  uint32_t startData2 = 0;
  std::vector<int32_t> rows;       // row numbers, in the order asked
  std::vector<uint32_t> rowFlags;  // the flags word of every row request
  // Every row request handed back the row buffer, the row description and
  // the palette block that the start callback gave, with the constant 1 and
  // both callback data words unchanged.
  bool rowsConsistent = true;
  // The end callback got back the three pointers the start callback gave.
  bool endConsistent = false;
  // The end callback came after the last row request.
  bool endAfterRows = true;
};

class HOSTKIT_API SaveSession {
 public:
  // Callback data words that prepare() puts into the request.
  static constexpr uint32_t CALLBACK_DATA_1 = 0x5A17E001u;
  static constexpr uint32_t CALLBACK_DATA_2 = 0x5A17E002u;

  // source: a bitmap with storage of 1, 8, 24 or 32 bits per pixel; it stays
  // the caller's and must outlive the session. 24-bit pixels are red, green,
  // blue; 32-bit pixels red, green, blue, alpha. palette: 256 entries used
  // for 1- and 8-bit saves, or null: then the source's palette where its
  // indices are kept (8-bit saves, 1-bit saves of 1-bit sources), else a
  // grey ramp (8 bits) or black and white, entry 0 black (1 bit). Rows saved
  // at 1 bit from deeper sources are thresholded at mid-grey; rows saved at
  // 8 bits from 24- or 32-bit sources take the nearest palette entry.
  SaveSession(const BitmapHandle* source, const PaletteEntry* palette = nullptr);
  ~SaveSession();
  SaveSession(const SaveSession&) = delete;
  SaveSession& operator=(const SaveSession&) = delete;

  // Fills a request for a save at bitsPerPixel to fileName (which must
  // outlive the call): the bitmap, the three callbacks and the callback data
  // words; no layers, flags 0.
  void prepare(SaveRequest* request, const char16_t* fileName, int32_t bitsPerPixel) const;

  // The bitmap pointer a request carries for this session.
  BitmapHandle* requestBitmap() const;

  const SaveRecord& record() const { return record_; }
  void clearRecord() { record_ = SaveRecord(); }

  // Test knobs. The start callback returns startResult (still handing back
  // its description when the value is 1 or more).
  void setStartResult(int32_t value) { startResult_ = value; }
  // Row request number n (counted from 1) returns value and delivers nothing.
  void failRowRequest(int32_t n, int32_t value) {
    failRow_ = n;
    failRowValue_ = value;
  }
  // The row description handed back says height rows (a host that breaks
  // the rule that it matches the source), or bytesPerLine bytes a row.
  void overrideSaveHeight(int32_t height) {
    overrideHeight_ = true;
    saveHeight_ = height;
  }
  void overrideBytesPerLine(int32_t bytes) {
    overrideBytesPerLine_ = true;
    saveBytesPerLine_ = bytes;
  }
  // The start callback hands back no palette block.
  void withholdPalette() { withholdPalette_ = true; }
  // Called after every row delivered, with the number delivered so far.
  void setRowObserver(std::function<void(int64_t)> observer) { observer_ = std::move(observer); }

  // The palette block the start callback hands out (8 leading bytes, then
  // 256 entries), for a save at bitsPerPixel.
  std::vector<uint8_t> paletteBlockFor(int32_t bitsPerPixel) const;

 private:
  struct SessionBitmap {
    BitmapHandle handle;  // first member: the request's bitmap pointer is the record's
    SaveSession* owner;
    uint32_t magic;
  };

  static SaveSession* find(const BitmapHandle* bitmap);
  static int32_t HOST_CALL onStart(BitmapHandle* bitmap, BitmapHandle** saveBitmap, int32_t bitsPerPixel,
                                   uint32_t* flagsCopy, uint8_t** rowBuffer, int32_t one,
                                   uint32_t callbackData1, uint32_t callbackData2, uint8_t** paletteBlock);
  static int32_t HOST_CALL onRow(BitmapHandle* bitmap, BitmapHandle* saveBitmap, uint8_t* rowBuffer,
                                 int32_t row, int32_t one, uint32_t flags, uint32_t callbackData1,
                                 uint32_t callbackData2, uint8_t* paletteBlock);
  static int32_t HOST_CALL onEnd(BitmapHandle* bitmap, BitmapHandle** saveBitmap, uint32_t* flagsCopy,
                                 uint8_t** rowBuffer, uint8_t** paletteBlock);

  int32_t start(BitmapHandle** saveBitmap, int32_t bitsPerPixel, uint32_t* flagsCopy, uint8_t** rowBuffer,
                int32_t one, uint32_t callbackData1, uint32_t callbackData2, uint8_t** paletteBlock);
  int32_t deliverRow(BitmapHandle* saveBitmap, uint8_t* rowBuffer, int32_t row, int32_t one, uint32_t flags,
                     uint32_t callbackData1, uint32_t callbackData2, uint8_t* paletteBlock);
  void end(BitmapHandle** saveBitmap, uint8_t** rowBuffer, uint8_t** paletteBlock);

  void outputPalette(int32_t bitsPerPixel, PaletteEntry* entries) const;
  void sourceColor(const uint8_t* row, int32_t x, uint8_t rgb[3]) const;
  uint8_t nearestIndex(const uint8_t rgb[3]);
  void convertRow(const uint8_t* source, uint8_t* out);

  const BitmapHandle* source_;
  std::vector<PaletteEntry> palette_;  // given by the caller, or empty
  SessionBitmap view_;

  // Live between the start and the end callback.
  bool started_ = false;
  int32_t depth_ = 0;
  BitmapHandle saveBitmap_{};
  std::vector<uint8_t> rowBuffer_;
  std::vector<uint8_t> paletteBlock_;
  PaletteEntry outPalette_[256] = {};
  std::unordered_map<uint32_t, uint8_t> nearestCache_;  // colour -> nearest palette index

  int32_t startResult_ = STATUS_OK;
  int32_t failRow_ = 0;
  int32_t failRowValue_ = STATUS_FAILURE;
  bool overrideHeight_ = false;
  int32_t saveHeight_ = 0;
  bool overrideBytesPerLine_ = false;
  int32_t saveBytesPerLine_ = 0;
  bool withholdPalette_ = false;
  std::function<void(int64_t)> observer_;
  SaveRecord record_;
};

}  // namespace hostkit
