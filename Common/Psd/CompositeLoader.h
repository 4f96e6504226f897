// The composite image of fltLoad: the destination's palette, the buffers
// the rows pass through, and the row-by-row assembly from the separately
// stored channel rows.
#pragma once

#include <cstdint>

#include "Common/Compose/ComposedPicture.h"
#include "Common/Format/PsdHeader.h"
#include "Common/Support/HostBlock.h"
#include "host/FilterRecords.h"
#include "host/HostColor.h"

namespace psd {

// The destination depths a load accepts at all.
bool isAcceptedDepth(int32_t bitsPerPixel);

// The destination's palette, by colour mode.
int32_t setUpPalette(HostFile file, const PsdHeader& header, BitmapHandle* bitmap);

// The file-row buffers and the pixel row, held until the end of the load,
// which frees them last.
struct CompositeBuffers {
  HostBlock<uint8_t> packedRow{TAG_PSD};
  HostBlock<uint8_t> sixteenBitRow{TAG_PSD};
  HostBlock<uint8_t> channelRow{TAG_PSD};
  HostBlock<uint8_t> pixelRow{TAG_PSD};

  void release() {
    packedRow.release(__LINE__);
    sixteenBitRow.release(__LINE__);
    channelRow.release(__LINE__);
    pixelRow.release(__LINE__);
  }
};

// Assembles the composite into request->bitmap and delivers its rows; the
// buffers stay with the caller, which releases them with everything else
// the load holds. With composed, the channel rows come from the layers'
// composition instead of the image data (colour channels, then its
// transparency where the destination has room for it).
int32_t loadComposite(LoadRequest* request, HostFile file, const PsdHeader& header,
                      const ImageDataStart& start, HostColorConverter converter, CompositeBuffers* buffers,
                      ComposedPicture* composed = nullptr);

}  // namespace psd
