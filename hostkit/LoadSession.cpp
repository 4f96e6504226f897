// The host-side load driver: a destination and a row callback for fltLoad.
#include "hostkit/LoadSession.h"

#include <cstring>
#include <string>

namespace hostkit {
namespace {

// Drives one load at a time into a destination that the session owns, and checks each row as it
// arrives. The row callback is static and gets the session from the bitmap pointer: the handle
// sits at the start of a record that also holds this marker and the owner. Delivery then notes
// mismatches, refuses unusable rows, and passes the rest to the sink or copies them into the
// record. Rows, findings and the callback count build up over successive loads until they are
// cleared.
constexpr uint32_t SESSION_MAGIC = 0x4C4F4144u;  // "LOAD"

// With height 3, row 0 adds the first flag, row 1 neither and row 2 the last; with height 1, row 0
// carries both.
int32_t expectedFlags(int32_t index, int32_t height) {
  int32_t flags = ROW_FLAGS_ALWAYS;
  if (index == 0) flags |= ROW_FLAG_FIRST;
  if (index == height - 1) flags |= ROW_FLAG_LAST;
  return flags;
}

}  // namespace

LoadSession::LoadSession(int32_t width, int32_t height, int32_t bitsPerPixel) {
  std::memset(&destination_, 0, sizeof destination_);
  describeBitmap(&destination_.handle, width, height, bitsPerPixel);
  destination_.owner = this;
  destination_.magic = SESSION_MAGIC;
}

LoadSession::~LoadSession() {
  disposeBitmap(&destination_.handle);
  destination_.magic = 0;
}

BitmapHandle* LoadSession::bitmap() { return &destination_.handle; }
const BitmapHandle* LoadSession::bitmap() const { return &destination_.handle; }
const PaletteEntry* LoadSession::palette() const { return bitmapPalette(&destination_.handle); }

LoadRequest LoadSession::makeRequest(const char16_t* fileName, int32_t layerIndex, LayerInfo* layerInfo) {
  LoadRequest request;
  // Fields not assigned below reach the module as zero.
  std::memset(&request, 0, sizeof request);
  request.fileName = fileName;
  request.bitmap = &destination_.handle;
  request.rowCallback = &LoadSession::onRow;
  request.flags = REQUEST_FLAGS;
  request.callbackData = CALLBACK_DATA;
  request.layerIndex = layerIndex;
  request.layerInfo = layerInfo;
  return request;
}

int32_t LoadSession::run(FltLoadFunction load, const char16_t* fileName, int32_t layerIndex,
                         LayerInfo* layerInfo) {
  LoadRequest request = makeRequest(fileName, layerIndex, layerInfo);
  return load(&request);
}

void LoadSession::setSink(RowSink sink) { sink_ = std::move(sink); }

void LoadSession::stopAtRow(int32_t index, int32_t status) {
  stopIndex_ = index;
  stopStatus_ = status;
}

// The sink and the stop row stay in force for the next load.
void LoadSession::clear() {
  rows_.clear();
  problems_.clear();
  callbackCount_ = 0;
}

LoadSession* LoadSession::find(const BitmapHandle* bitmap) {
  if (bitmap == nullptr) return nullptr;
  // The request's bitmap is the first member of a SessionBitmap, so its
  // address is the record's.
  const SessionBitmap* record = reinterpret_cast<const SessionBitmap*>(bitmap);
  // The marker lies behind the handle, so the pointer must be to a session's own handle, not to a
  // copy of it. It is checked before the owner is used.
  if (record->magic != SESSION_MAGIC) return nullptr;
  return record->owner;
}

int32_t HOST_CALL LoadSession::onRow(uint32_t callbackData, BitmapHandle* bitmap, uint8_t* row,
                                     int32_t rowFlags, int32_t rowIndex, int32_t rowCount, int32_t flags) {
  LoadSession* session = find(bitmap);
  if (session == nullptr) return STATUS_BAD_PARAMETER;
  return session->deliver(callbackData, row, rowFlags, rowIndex, rowCount, flags);
}

int32_t LoadSession::deliver(uint32_t callbackData, uint8_t* row, int32_t rowFlags, int32_t rowIndex,
                             int32_t rowCount, int32_t flags) {
  ++callbackCount_;
  const BitmapHandle& bitmap = destination_.handle;
  // The findings' prefix is made only when there is a finding: a load
  // delivers thousands of rows, nearly always without one.
  auto where = [rowIndex] { return "row " + std::to_string(rowIndex) + ": "; };
  // This mismatch and the next two are only noted; the row is still delivered.
  if (callbackData != CALLBACK_DATA) problems_.push_back(where() + "callback data is not the request's");
  if (flags != REQUEST_FLAGS) problems_.push_back(where() + "flags are not the request's");
  if (rowCount != 1) problems_.push_back(where() + "rows passed " + std::to_string(rowCount) + ", not 1");
  // A row outside the destination is refused: a real host would have to
  // write it outside its bitmap.
  if (rowIndex < 0 || rowIndex >= bitmap.height) {
    problems_.push_back(where() + "index outside 0.." + std::to_string(bitmap.height - 1));
    return STATUS_FAILURE;
  }
  if (row == nullptr) {
    problems_.push_back(where() + "null row");
    return STATUS_FAILURE;
  }
  if (rowFlags != expectedFlags(rowIndex, bitmap.height)) {
    problems_.push_back(where() + "row flags " + std::to_string(rowFlags) + ", expected " +
                        std::to_string(expectedFlags(rowIndex, bitmap.height)));
  }

  int32_t status = STATUS_OK;
  if (sink_) {
    status = sink_(bitmap, row, rowIndex, rowFlags);
  } else {
    DeliveredRow delivered;
    delivered.index = rowIndex;
    delivered.flags = rowFlags;
    // The copy is needed because the row is valid only during the call. A bytesPerLine of zero or
    // less records the row with no bytes.
    if (bitmap.bytesPerLine > 0) delivered.bytes.assign(row, row + bitmap.bytesPerLine);
    rows_.push_back(std::move(delivered));
  }
  // The stop status replaces the sink's result. The initial stop index of -1 matches no row, since
  // negative indices were refused above.
  if (rowIndex == stopIndex_) return stopStatus_;
  return status;
}

}  // namespace hostkit
