// The layer path of fltLoad.
#pragma once

#include <cstdint>

#include "Common/Layer/LayerDirectory.h"
#include "Common/Psd/PsdHeader.h"
#include "host/FilterRecords.h"

namespace psd {

struct ChannelInfo {
  int16_t id;
  uint32_t dataLength;
};

// Decodes layer `index` into destination (an uninitialised, zero-filled
// handle) and the LayerInfo's alpha bitmap and blend settings.
int32_t loadLayer(LayerInfo* layerInfo, HostFile file, BitmapHandle* destination,
                  const LayerDirectory& directory, uint32_t index, int16_t colorMode);

// Runs the layer path after fltLoad's set-up. Returns the load's status.
// *destinationFreeDue tells the caller to call hostBitmapFree(request->bitmap)
// (the exits from loadLayer on, except success). The caller closes the file
// and frees the converter and its blocks afterwards.
int32_t loadLayerPath(LoadRequest* request, HostFile file, const PsdHeader& header,
                      bool* destinationFreeDue);

}  // namespace psd
