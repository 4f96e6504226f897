// A reusable host-side driver for fltLoad: it prepares a destination bitmap
// and a row callback, and either records every row the module delivers or
// hands each one to a sink as it arrives. The command-line tool, the tests,
// the benchmarks and the fuzz targets load through it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"

namespace hostkit {

// One row as the callback received it.
struct DeliveredRow {
  int32_t index = 0;
  int32_t flags = 0;           // the row flags
  std::vector<uint8_t> bytes;  // a copy of bytesPerLine bytes
};

// Receives a row instead of the record; its result is the callback's (1 lets
// the load go on). The row is valid only during the call.
using RowSink =
    std::function<int32_t(const BitmapHandle& bitmap, const uint8_t* row, int32_t index, int32_t rowFlags)>;

class HOSTKIT_API LoadSession {
 public:
  // The callback data word that makeRequest() puts into the request.
  static constexpr uint32_t CALLBACK_DATA = 0x10AD5E55u;
  static constexpr int32_t REQUEST_FLAGS = 0x2A;

  // A destination of width x height pixels at bitsPerPixel, described with
  // hostkit::describeBitmap (no storage).
  LoadSession(int32_t width, int32_t height, int32_t bitsPerPixel);
  ~LoadSession();
  LoadSession(const LoadSession&) = delete;
  LoadSession& operator=(const LoadSession&) = delete;

  // The destination, for the request and for the host to read afterwards
  // (palette, orientation, the 16-bit fields). Tests may change its members
  // before a load.
  BitmapHandle* bitmap();
  const BitmapHandle* bitmap() const;
  // The palette the load set, or null.
  const PaletteEntry* palette() const;

  // A request for fileName (which must outlive the load): the destination,
  // the callback, CALLBACK_DATA and REQUEST_FLAGS; layerInfo may be null.
  LoadRequest makeRequest(const char16_t* fileName, int32_t layerIndex = 0, LayerInfo* layerInfo = nullptr);
  // makeRequest, then load(&request).
  int32_t run(FltLoadFunction load, const char16_t* fileName, int32_t layerIndex = 0,
              LayerInfo* layerInfo = nullptr);

  // Rows go to sink instead of the record (an empty function restores the
  // record).
  void setSink(RowSink sink);
  // The callback returns status when the row with this index arrives (after
  // recording or sinking it).
  void stopAtRow(int32_t index, int32_t status);

  const std::vector<DeliveredRow>& rows() const { return rows_; }
  int32_t callbackCount() const { return callbackCount_; }
  // What the callback found wrong, one text per finding: a row index outside
  // 0 .. height - 1 (the callback then refuses the row with STATUS_FAILURE and
  // records nothing of it), a null row, rows passed other than 1, row flags
  // that do not match the index, callback data or flags that are not the
  // request's.
  const std::vector<std::string>& problems() const { return problems_; }
  // Forgets rows, counts and problems for another load.
  void clear();

 private:
  struct SessionBitmap {
    BitmapHandle handle;  // first member: the request's bitmap pointer is the record's
    LoadSession* owner;
    uint32_t magic;
  };

  static LoadSession* find(const BitmapHandle* bitmap);
  static int32_t HOST_CALL onRow(uint32_t callbackData, BitmapHandle* bitmap, uint8_t* row, int32_t rowFlags,
                                 int32_t rowIndex, int32_t rowCount, int32_t flags);
  int32_t deliver(uint32_t callbackData, uint8_t* row, int32_t rowFlags, int32_t rowIndex, int32_t rowCount,
                  int32_t flags);

  SessionBitmap destination_;
  RowSink sink_;
  int32_t stopIndex_ = -1;
  int32_t stopStatus_ = STATUS_OK;
  std::vector<DeliveredRow> rows_;
  int32_t callbackCount_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace hostkit
