// How the composite image of a file reaches a destination: the pixel step,
// the channels placed, the placement rule, the colour conversion and the
// sizes of every buffer, decided once before the first row.
#pragma once

#include <cstdint>

#include "Common/Format/PsdHeader.h"
#include "Common/Psd/MergedTransparency.h"
#include "host/HostTypes.h"

namespace psd {

// How one channel row of the file goes into the pixel row, in the order in
// which the rules are tried.
enum class PlacementRule : int32_t {
  // CMYK or Lab at depth 16: 16-bit samples reduced to bytes (v * 255 / 65535)
  // through a per-row scratch buffer, then spread at the pixel step.
  ReduceSixteen,
  // Pixel step 2 (16-bit destination): channel 0's bytes as they stand.
  CopyFirstChannel,
  // Depth 16: each 2-byte sample to bytes 2c and 2c + 1 of its pixel.
  SpreadSixteen,
  // Everything else: byte i of channel c to c + i * step.
  SpreadBytes,
};

enum class Conversion : int32_t {
  None,
  // 24 bits per pixel: the pixel row is the converter's input as it stands
  // (4 bytes a pixel for CMYK, 3 for Lab) and receives its 3-byte RGB.
  InPlace,
  // 32 bits per pixel: the colour bytes are gathered into the converter's
  // layout, and the RGB comes back as red, green, blue plus the byte of the
  // channel behind the colour channels (transparency), or 0 without one.
  WithFourthByte,
};

struct CompositePlan {
  int32_t pixelStep = 0;
  int32_t usedChannels = 0;  // channels 0 .. usedChannels - 1 are read and placed
  PlacementRule rule = PlacementRule::SpreadBytes;
  Conversion conversion = Conversion::None;
  bool invert = false;              // CMYK: bytes v become 255 - v before conversion
  int32_t converterInputBytes = 0;  // 4 for CMYK, 3 for Lab
  bool hasFourthByte = false;       // WithFourthByte: the file has the channel behind the colours
  bool clearBeforePlacing = false;  // the conversion rewrites bytes the placement leaves alone
  // Depth 1 into a wider destination: the padding bits of the file row's
  // last byte would show as pixels; they are cleared with this mask (0xFF:
  // nothing to clear).
  uint8_t lastByteMask = 0xFF;
  bool compressed = false;  // PackBits
  // ZIP (compression 2) or ZIP with prediction (3): every stored channel's
  // rows, one after another, in one zlib stream; rows decoded like raw rows.
  bool zip = false;
  bool prediction = false;
  uint32_t fileRowBytes = 0;            // R = (depth * width + 7) / 8
  uint32_t samplesPerRow = 0;           // bytes (depth 1 and 8) or 2-byte samples (depth 16) of a file row
  uint32_t rowsFromFile = 0;            // destination rows that hold file rows: min(height, file height)
  uint32_t packedBufferBytes = 0;       // compressed: room for one row's packed bytes
  uint32_t sixteenBitScratchBytes = 0;  // compressed depth 16: one expanded row
  uint32_t channelRowBytes = 0;         // uncompressed: one channel row
  uint32_t pixelRowBytes = 0;
  uint32_t reduceScratchBytes = 0;      // ReduceSixteen, allocated per row
  uint32_t conversionScratchBytes = 0;  // allocated per row

  // 32 bits per pixel: the channel slot behind the colour channels (the
  // transparency) and the stored channel that fills it, when that is not
  // the first extra channel (-1: the slot's own).
  int32_t transparencySlot = -1;
  int32_t transparencySource = -1;
  // 32 bits per pixel: the fourth byte is 255 (the extra channels are
  // saved selections).
  bool opaqueFourthByte = false;
  // 32 bits per pixel, grey and duotone with extra channels: the grey
  // sample to red, green and blue, the transparency to the fourth byte.
  bool greyToRgb = false;
};

// The stored channel that fills channel slot c of the plan.
inline int32_t storedChannelOf(const CompositePlan& plan, int32_t c) {
  return c == plan.transparencySlot && plan.transparencySource >= 0 ? plan.transparencySource : c;
}

// The pixel step: (bitsPerPixel + 7) / 8, plus 1 for CMYK files.
int32_t pixelStepFor(const PsdHeader& header, int32_t bitsPerPixel);

// Decides the composite load of a file into bitmap, compression being the
// image data's compression word and imageData the position behind it.
// Returns STATUS_OK and fills plan, or the status that refuses the load
// before any row:
// - STATUS_BAD_COMPRESSION: a compression word other than 0 (raw), 1
//   (PackBits), 2 (ZIP) and 3 (ZIP with prediction);
// - STATUS_UNSUPPORTED_FORMAT: a depth other than 1, 8 and 16 (CMYK and Lab:
//   8 and 16);
// - STATUS_DESTINATION_TOO_SMALL: destination samples narrower than the
//   file's (8-bit samples into 1 or 4 bits, 16-bit samples into 8-bit ones,
//   converted RGB into fewer than 24 bits or into 48, which
//   would need 16-bit RGB), or a negative width;
// - STATUS_IMAGE_TOO_LARGE: a file wider than 300,000 pixels, or a buffer
//   size or file position that does not fit 32 bits;
// - STATUS_READ_FAILED: the image data position is unknown (negative).
int32_t planComposite(const PsdHeader& header, const BitmapHandle& bitmap, uint16_t compression,
                      int32_t imageData, CompositePlan* plan);

// At 32 bits per pixel, applies the file's choice of transparency to a plan
// planComposite made: the transparency from another stored channel, a
// fourth byte of 255 for saved selections, grey as RGB. STATUS_OK, or
// STATUS_IMAGE_TOO_LARGE when the chosen channel lies beyond the 32-bit file
// range.
int32_t applyTransparency(const PsdHeader& header, const BitmapHandle& bitmap, int32_t imageData,
                          const CompositeTransparency& transparency, CompositePlan* plan);

}  // namespace psd
