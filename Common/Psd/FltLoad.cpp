// fltLoad: opens the file, sets up the destination and the colour converter,
// then runs the composite path or the layer path. One owner holds what the
// call opened and releases it, on every exit, in the order the exit calls
// for.
#include "Common/Compose/ComposedPicture.h"
#include "Common/Format/PsdHeader.h"
#include "Common/Layer/LayerLoader.h"
#include "Common/Psd/CompositeLoader.h"
#include "Common/Psd/ConverterSetup.h"
#include "Common/Psd/InputAccess.h"
#include "Common/Support/HostBlock.h"
#include "host/FilterRecords.h"

namespace psd {
namespace {

// The exits of a load that opened its file.
enum class LoadExit : uint32_t {
  HeaderFailed,     // the header or the section walk
  PaletteFailed,    // the destination's palette
  ConverterFailed,  // the converter or its blocks
  CompositeEnded,   // the composite path, delivered or not
  LayerBeforePicture,
  LayerPictureFailed,
  LayerRowFailed,
  LayerDelivered,
  Count_
};

// What a load holds across its steps.
enum class Held : uint8_t {
  File,
  Converter,    // its parameter blocks, then the converter
  Destination,  // hostBitmapFree of the destination's storage
  CompositeBuffers,
  ComposedPicture,  // the layer records, row buffers and compositor of a composed picture
  LayerRecords,
  LayerWorking,  // the working handle: released and freed, then its block
  LayerRow,
  None
};

constexpr uint32_t MAX_RELEASES = 7;
using ReleaseOrder = Held[MAX_RELEASES];

// Each exit's release order, one row per exit in LoadExit's order. What a
// row leaves out stays with the host (the destination of a delivered layer)
// or was never opened by that exit.
constexpr Held N = Held::None;
constexpr ReleaseOrder RELEASE_ORDER[static_cast<uint32_t>(LoadExit::Count_)] = {
    // HeaderFailed
    {Held::File, N, N, N, N, N, N},
    // PaletteFailed
    {Held::File, Held::Destination, N, N, N, N, N},
    // ConverterFailed: the destination's storage stays.
    {Held::Converter, Held::File, N, N, N, N, N},
    // CompositeEnded
    {Held::Converter, Held::File, Held::Destination, Held::CompositeBuffers, Held::ComposedPicture, N, N},
    // LayerBeforePicture
    {Held::File, Held::Converter, Held::LayerRecords, Held::LayerWorking, N, N, N},
    // LayerPictureFailed: the row buffer is the last step that can fail.
    {Held::File, Held::Destination, Held::LayerRecords, Held::LayerWorking, Held::Converter, N, N},
    // LayerRowFailed
    {Held::LayerRecords, Held::LayerWorking, Held::Converter, Held::File, Held::Destination, Held::LayerRow,
     N},
    // LayerDelivered: the destination stays with the host.
    {Held::LayerRecords, Held::LayerWorking, Held::File, Held::LayerRow, Held::Converter, N, N},
};

LoadExit layerLoadExit(LayerExit exit) {
  switch (exit) {
    case LayerExit::BeforePicture:
      return LoadExit::LayerBeforePicture;
    case LayerExit::PictureFailed:
      return LoadExit::LayerPictureFailed;
    case LayerExit::RowFailed:
      return LoadExit::LayerRowFailed;
    default:
      return LoadExit::LayerDelivered;
  }
}

// One fltLoad from the open on: the file, the converter, the destination,
// the composite buffers and the layer path's blocks.
class LoadCall {
 public:
  LoadCall(LoadRequest* request, HostFile file) : request_(request), file_(file) {}
  LoadCall(const LoadCall&) = delete;
  LoadCall& operator=(const LoadCall&) = delete;

  int32_t run() {
    BitmapHandle* bitmap = request_->bitmap;
    PsdHeader header{};
    int32_t status = readFileHeader(file_.get(), &header);
    // Nonsense channel counts, depths and colour modes are refused before
    // anything behind the header is read.
    if (status == STATUS_OK) status = checkHeaderFields(header);
    ImageDataStart start{};
    if (status == STATUS_OK) status = walkSections(file_.get(), header, nullptr, &start);
    if (status != STATUS_OK) return finish(LoadExit::HeaderFailed, status);

    bitmap->orientation = ORIENTATION_TOP_DOWN;
    bitmap->colorOrder = 0;
    bitmap->colorCount = 0;
    status = setUpPalette(file_.get(), header, bitmap);
    if (status != STATUS_OK) return finish(LoadExit::PaletteFailed, status);
    if (bitmap->bitsPerPixel == 16) {
      bitmap->lowBit = 0;
      bitmap->highBit = 15;
      bitmap->minValue = 0;
      bitmap->maxValue = 65535;
    }

    if (header.colorMode == COLOR_MODE_CMYK || header.colorMode == COLOR_MODE_LAB) {
      status = converter_.create(header);
      if (status != STATUS_OK) return finish(LoadExit::ConverterFailed, status);
    }

    if (request_->layerInfo != nullptr) {
      LayerExit exit = LayerExit::BeforePicture;
      status = loadLayerPath(request_, file_.get(), header, &layer_, &exit);
      return finish(layerLoadExit(exit), status);
    }
    // A file that stores no real composite shows its layers composed.
    bool composing = false;
    status = composed_.open(file_.get(), header, &composing);
    if (status == STATUS_OK) {
      status = loadComposite(request_, file_.get(), header, start, converter_.converter(), &buffers_,
                             composing ? &composed_ : nullptr);
    }
    return finish(LoadExit::CompositeEnded, status);
  }

 private:
  // Releases what the exit's row names, in its order, and returns status.
  int32_t finish(LoadExit exit, int32_t status) {
    for (const Held held : RELEASE_ORDER[static_cast<uint32_t>(exit)]) release(held);
    return status;
  }

  void release(Held held) {
    switch (held) {
      case Held::File:
        file_.close();
        break;
      case Held::Converter:
        converter_.release();
        break;
      case Held::Destination:
        hostBitmapFree(request_->bitmap);
        break;
      case Held::CompositeBuffers:
        buffers_.release();
        break;
      case Held::ComposedPicture:
        composed_.release();
        break;
      case Held::LayerRecords:
        layer_.releaseRecords();
        break;
      case Held::LayerWorking:
        layer_.releaseWorking();
        break;
      case Held::LayerRow:
        layer_.releaseRow();
        break;
      case Held::None:
        break;
    }
  }

  LoadRequest* request_;
  OpenFile file_;
  ConverterSetup converter_;
  CompositeBuffers buffers_;
  ComposedPicture composed_;
  LayerPathBlocks layer_;
};

}  // namespace
}  // namespace psd

using namespace psd;

extern "C" FILTER_API int32_t HOST_CALL fltLoad(LoadRequest* request) {
  if (request == nullptr || request->bitmap == nullptr) return STATUS_BAD_PARAMETER;
  // Before anything else: no file-system call for a depth that no load
  // accepts.
  if (!isAcceptedDepth(request->bitmap->bitsPerPixel)) return STATUS_BAD_BITS_PER_PIXEL;
  if (request->fileName == nullptr) return STATUS_NO_FILE_NAME;
  // Every load that gets further may deliver rows.
  if (request->rowCallback == nullptr) return STATUS_BAD_PARAMETER;

  // The name buffer, the drive query, the open in place or the temporary
  // copy.
  HostFile opened = INVALID_HOST_FILE;
  const int32_t status = openInput(request->fileName, &opened);
  if (status != STATUS_OK) return status;
  return LoadCall(request, opened).run();
}
