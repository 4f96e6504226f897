// The layer path of fltLoad.
#pragma once

#include <cstdint>

#include "Common/Format/PsdHeader.h"
#include "Common/Layer/LayerDirectory.h"
#include "Common/Support/HostBlock.h"
#include "host/FilterRecords.h"

namespace psd {

// Decodes layer `index` into destination (an uninitialised, zero-filled
// handle) and the LayerInfo's alpha bitmap and blend settings: every channel
// becomes an 8-bit plane of the layer rectangle, white where its data do not
// reach, and the planes go to the host by colour mode. On success the file
// position is the one found at the call.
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

// Runs the layer path after fltLoad's set-up, holding what must outlive it
// in blocks, and sets *exit to the way it ended.
int32_t loadLayerPath(LoadRequest* request, HostFile file, const PsdHeader& header, LayerPathBlocks* blocks,
                      LayerExit* exit);

}  // namespace psd
