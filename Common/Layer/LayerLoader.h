// The layer path of fltLoad.
#pragma once

#include <cstdint>

#include "Common/Format/PsdHeader.h"
#include "Common/Layer/LayerDirectory.h"
#include "Common/Support/HostBlock.h"
#include "host/FilterRecords.h"

namespace psd {

// Decodes layer `index` into destination (an uninitialised, zero-filled
// handle) and the LayerInfo's alpha bitmap and blend settings.
//
// Every channel becomes an 8-bit plane of the layer rectangle, white where
// its data do not reach; the planes go to the host by colour mode
// (grayscale: channel 0 copied; RGB: 0, 1, 2 combined; CMYK: 0 to 3 inverted
// and combined as yellow, magenta, cyan, black), channel -1 to the alpha
// bitmap (when set). The user mask (-2) is sized by the mask rectangle, the
// real user mask (-3) is moved over by its stored data length; neither is
// delivered. On success the file position is the one found at the call.
//
// Results: STATUS_OK; STATUS_NO_MEMORY (an allocation, or a short read of a
// row's packed bytes); STATUS_READ_FAILED (a short read of the channel
// information, blend block, mask block, extra data length, a compression
// word, a byte count passed over or an uncompressed row; data that run
// past the end of the file); STATUS_BAD_FORMAT (a compression other than 0
// and 1 in an earlier layer, a short byte-count table of the requested
// layer, a colour mode other than grayscale, RGB and CMYK, a rectangle with
// right < left or bottom < top, a layer without a colour channel of its
// mode); STATUS_BAD_COMPRESSION (a compression other than 0 and 1 in the
// requested layer); STATUS_PACKED_ROW_TOO_LONG (a byte count that is
// negative, or above three times the row length); STATUS_IMAGE_TOO_LARGE (a
// layer wider or taller than INT32_MAX, or planes larger than the rest of the
// file could fill); any failure of the host's bitmap, copy, invert and
// combine services, passed on.
int32_t loadLayer(LayerInfo* layerInfo, HostFile file, BitmapHandle* destination,
                  const LayerDirectory& directory, uint32_t index, int16_t colorMode);

// What the layer path holds until the load ends: the working handle of the
// layer's picture, the directory's records and the row buffer. The owner of
// the load releases them with everything else it holds.
struct LayerPathBlocks {
  HostBlock<BitmapHandle> working{TAG_LAYER};
  HostBlock<LayerRecord> records{TAG_LAYER};
  HostBlock<uint8_t> row{TAG_LAYER};
  // Set once loadLayer has been handed the working handle: before that the
  // handle is an empty block that is only freed.
  bool pictureBegun = false;

  void releaseRecords() { records.release(__LINE__); }
  void releaseRow() { row.release(__LINE__); }
  void releaseWorking() {
    if (!working) return;
    if (pictureBegun) {
      hostBitmapRelease(working.get());
      hostBitmapFree(working.get());
    }
    working.release(__LINE__);
  }
};

// How the layer path ended; each exit releases in its own order.
enum class LayerExit {
  BeforePicture,  // nothing begun for the host yet
  PictureFailed,  // loadLayer, the conversion or the row buffer failed
  RowFailed,      // a short row or the row callback failing
  Delivered,
};

// Runs the layer path after fltLoad's set-up, into blocks, and sets *exit.
// Before loadLayer: STATUS_BAD_PARAMETER (LayerInfo size member not 542, or
// a file without layers), STATUS_LAYER_OUT_OF_RANGE, the directory's
// status, STATUS_OK without a row for a layer whose width or height is 0,
// STATUS_BAD_FORMAT or STATUS_IMAGE_TOO_LARGE for a rectangle loadLayer
// refuses, STATUS_DESTINATION_TOO_SMALL for a destination lower than the
// layer. After it: the conversion's failure, STATUS_NO_MEMORY for the row
// buffer, STATUS_FAILURE for a short row, the row callback's result.
int32_t loadLayerPath(LoadRequest* request, HostFile file, const PsdHeader& header, LayerPathBlocks* blocks,
                      LayerExit* exit);

}  // namespace psd
