// Planning a composite load: which destinations can take a file's rows, and
// how large every buffer is. All sizes are worked out in 64-bit arithmetic
// and refused when they do not fit the 32-bit sizes and positions of the
// host's services.
#include "Common/Psd/CompositePlan.h"
#include "Common/Format/FormatConstants.h"

#include <algorithm>

#include "Common/Support/Sizes.h"

namespace psd {
namespace {

// The widest image the format allows (its large-document variant; ordinary
// documents stop at 30,000). A wider header is refused before its rows are
// sized, so a few hostile bytes cannot make the load allocate row buffers of
// hundreds of megabytes.
constexpr uint64_t MAX_IMAGE_SIDE = 300000;

bool isGrey(int16_t colorMode) {
  return colorMode == COLOR_MODE_GRAYSCALE || colorMode == COLOR_MODE_DUOTONE;
}

bool isConverted(int16_t colorMode) { return colorMode == COLOR_MODE_CMYK || colorMode == COLOR_MODE_LAB; }

// Which destination depths take the file's rows. Samples are placed, not
// rescaled, so a destination whose samples are narrower than the file's
// cannot take them: 8-bit samples into 1 or 4 bits, 16-bit samples into 8-bit
// ones, and the converter's 8-bit RGB (CMYK and Lab) into fewer than 24 bits.
// Wider destinations take the rows by the placement rules (an 8-bit file at
// 16 or 48 bits, a 16-bit grey file at 24 or 32, a 1-bit file's bytes at any
// depth). CMYK and Lab at 48 bits would need 16-bit RGB, which the converter
// does not make.
int32_t checkDepths(const PsdHeader& header, int32_t bitsPerPixel) {
  const int32_t depth = header.depth;
  if (depth != 1 && depth != 8 && depth != 16) return STATUS_UNSUPPORTED_FORMAT;
  if (isConverted(header.colorMode)) {
    if (depth == 1) return STATUS_UNSUPPORTED_FORMAT;
    if (bitsPerPixel == 24 || bitsPerPixel == 32) return STATUS_OK;
    return STATUS_DESTINATION_TOO_SMALL;
  }
  switch (depth) {
    case 1:
      return STATUS_OK;
    case 8:
      return bitsPerPixel < 8 ? STATUS_DESTINATION_TOO_SMALL : STATUS_OK;
    default:  // 16
      // Grey (and duotone) samples fit any destination of 16 bits or more;
      // colour files need 48 bits for their three 16-bit samples.
      if (bitsPerPixel == 16 || bitsPerPixel == 48) return STATUS_OK;
      if (isGrey(header.colorMode) && bitsPerPixel > 16) return STATUS_OK;
      return STATUS_DESTINATION_TOO_SMALL;
  }
}

bool fitsU32(uint64_t v) { return v <= 0xFFFFFFFFull; }

}  // namespace

int32_t pixelStepFor(const PsdHeader& header, int32_t bitsPerPixel) {
  return (bitsPerPixel + 7) / 8 + (header.colorMode == COLOR_MODE_CMYK ? 1 : 0);
}

int32_t planComposite(const PsdHeader& header, const BitmapHandle& bitmap, uint16_t compression,
                      int32_t imageData, CompositePlan* plan) {
  *plan = CompositePlan();
  // Raw, PackBits, ZIP and ZIP with prediction; any other word names no
  // compression the format has.
  if (compression > 3) return STATUS_BAD_COMPRESSION;
  int32_t status = checkDepths(header, bitmap.bitsPerPixel);
  if (status != STATUS_OK) return status;
  if (bitmap.width < 0) return STATUS_DESTINATION_TOO_SMALL;
  if (imageData < 0) return STATUS_READ_FAILED;

  const bool converted = isConverted(header.colorMode);
  const uint64_t depth = static_cast<uint64_t>(header.depth);
  const uint64_t width = header.width;
  const uint64_t height = header.height;
  const uint64_t destinationWidth = static_cast<uint64_t>(bitmap.width);
  const uint64_t bytesPerLine = bitmap.bytesPerLine > 0 ? static_cast<uint64_t>(bitmap.bytesPerLine) : 0;
  const uint64_t channels = header.channels > 0 ? static_cast<uint64_t>(header.channels) : 0;
  const uint64_t storedChannels =
      header.storedChannels > 0 ? static_cast<uint64_t>(header.storedChannels) : 0;

  const int32_t step = pixelStepFor(header, bitmap.bitsPerPixel);
  plan->pixelStep = step;
  plan->compressed = compression == 1;
  plan->zip = compression == 2 || compression == 3;
  plan->prediction = compression == 3;

  if (converted && header.depth == 16) {
    plan->rule = PlacementRule::ReduceSixteen;
  } else if (step == 2 && !(plan->compressed && header.depth != 16)) {
    // Packed rows of a depth other than 16 are expanded at the pixel step
    // by every used channel instead.
    plan->rule = PlacementRule::CopyFirstChannel;
  } else if (header.depth == 16) {
    plan->rule = PlacementRule::SpreadSixteen;
  } else {
    plan->rule = PlacementRule::SpreadBytes;
  }

  // Channels c < channels and c < pixel step, as long as the channel's
  // sample lies inside its pixel: 2-byte samples take two bytes of it, so a
  // 16-bit file with transparency at 48 bits gets red, green and blue, and
  // its fourth channel, which would overwrite the next pixel, is not read.
  uint64_t slots = static_cast<uint64_t>(step);
  if (plan->rule == PlacementRule::CopyFirstChannel) slots = 1;
  if (plan->rule == PlacementRule::SpreadSixteen) slots = static_cast<uint64_t>(step / 2);
  plan->usedChannels = static_cast<int32_t>(std::min(channels, slots));

  if (converted) {
    plan->invert = header.colorMode == COLOR_MODE_CMYK;
    plan->converterInputBytes = header.colorMode == COLOR_MODE_CMYK ? 4 : 3;
    plan->conversion = bitmap.bitsPerPixel == 24 ? Conversion::InPlace : Conversion::WithFourthByte;
    plan->hasFourthByte =
        plan->conversion == Conversion::WithFourthByte && plan->usedChannels > plan->converterInputBytes;
    // The conversion writes the whole pixel row; bytes of colour channels
    // the file lacks, and pixels beyond the file's width, would otherwise
    // hold what the previous row's conversion left there.
    plan->clearBeforePlacing = plan->usedChannels < plan->converterInputBytes || destinationWidth > width;
  }

  if (width > MAX_IMAGE_SIDE) return STATUS_IMAGE_TOO_LARGE;
  // A large document's height has the same bound; an ordinary document's
  // rows are bounded by the file positions below.
  if (header.isLargeDocument() && height > MAX_IMAGE_SIDE) return STATUS_IMAGE_TOO_LARGE;
  const uint64_t fileRow = rowBytes(depth, width);
  plan->fileRowBytes = static_cast<uint32_t>(fileRow);
  if (header.depth == 1 && destinationWidth > width && width % 8 != 0) {
    plan->lastByteMask = static_cast<uint8_t>(0xFF << (8 - width % 8));
  }
  const uint64_t samples = header.depth == 16 ? fileRow / 2 : fileRow;
  plan->samplesPerRow = static_cast<uint32_t>(samples);
  const uint64_t destinationHeight = bitmap.height > 0 ? static_cast<uint64_t>(bitmap.height) : 0;
  plan->rowsFromFile = static_cast<uint32_t>(std::min(destinationHeight, height));

  // The pixel row holds its nominal size (the row's bytes for CMYK and Lab
  // at depth 16 and for CMYK, bytesPerLine otherwise) and, beyond it, every
  // store the placement and the conversion make and the bytesPerLine bytes
  // the host reads: a destination narrower than the file thus receives the left part
  // of each row, and no store leaves the buffer whatever the header says.
  uint64_t nominal = bytesPerLine;
  if (converted && header.depth == 16) {
    nominal = channels * destinationWidth;
  } else if (header.colorMode == COLOR_MODE_CMYK) {
    nominal = (depth * destinationWidth * channels + 7) / 8;
  }
  const uint64_t placement =
      plan->rule == PlacementRule::CopyFirstChannel ? fileRow : samples * static_cast<uint64_t>(step);
  uint64_t pixelRow = std::max({nominal, bytesPerLine, placement, uint64_t{1}});
  if (plan->conversion != Conversion::None) {
    // The conversion reads a pixel step of bytes for every destination
    // pixel and writes 3 (24 bits) or 4 (32 bits) back.
    pixelRow = std::max(pixelRow, static_cast<uint64_t>(step) * destinationWidth);
  }
  if (!fitsU32(pixelRow)) return STATUS_IMAGE_TOO_LARGE;
  plan->pixelRowBytes = static_cast<uint32_t>(pixelRow);

  if (plan->compressed) {
    // A packed row never holds more than a 16-bit count of bytes, so the
    // buffer of (2 * depth * width + 7) / 8 bytes need not grow beyond that.
    // It holds at least the longest packing of a row (a literal header for
    // every 128 bytes): at 1 bit a row of up to 4 pixels packs to 2 bytes,
    // more than the (2 * width + 7) / 8 = 1 byte.
    const uint64_t longestPacking = fileRow + (fileRow + 127) / 128;
    // A large document counts its rows' bytes in 32 bits: its buffer holds
    // the longest packing, which the limit on the width keeps small.
    const uint64_t wanted = std::max({rowBytes(2 * depth, width), longestPacking, uint64_t{1}});
    const uint64_t packed =
        header.isLargeDocument() ? wanted : std::min(wanted, static_cast<uint64_t>(MAX_PACKED_ROW_BYTES));
    plan->packedBufferBytes = static_cast<uint32_t>(packed);
    if (header.depth == 16)
      plan->sixteenBitScratchBytes = static_cast<uint32_t>(std::max(fileRow, uint64_t{1}));
  } else {
    plan->channelRowBytes = static_cast<uint32_t>(std::max(fileRow, uint64_t{1}));
  }
  if (plan->rule == PlacementRule::ReduceSixteen) {
    plan->reduceScratchBytes = static_cast<uint32_t>(std::max(samples, uint64_t{1}));
  }
  if (plan->conversion == Conversion::InPlace) {
    plan->conversionScratchBytes = plan->pixelRowBytes;
  } else if (plan->conversion == Conversion::WithFourthByte) {
    // The gathered input, then room for the output: the converter's output
    // is 3 bytes a pixel, a recording converter's a copy of its input.
    const uint64_t scratch =
        std::max(2 * static_cast<uint64_t>(plan->converterInputBytes) * destinationWidth, uint64_t{1});
    if (!fitsU32(scratch)) return STATUS_IMAGE_TOO_LARGE;
    plan->conversionScratchBytes = static_cast<uint32_t>(scratch);
  }

  // File positions are signed 32-bit: the regions the load walks must lie
  // below 2^31, else a cursor or a seek offset would wrap around.
  const uint64_t start = static_cast<uint64_t>(imageData);
  const uint64_t limit = static_cast<uint64_t>(MAX_FILE_POSITION);
  if (plan->zip) {
    // The stream is read from its start on, bounded by the file's end; its
    // rows (every stored channel's) are counted in 32 bits.
    if (!fitsU32(height * storedChannels)) return STATUS_IMAGE_TOO_LARGE;
  } else if (plan->compressed) {
    const uint64_t countBytes = static_cast<uint64_t>(header.rowCountBytes());
    if (channels > 0 && start + countBytes * height * storedChannels > limit) return STATUS_IMAGE_TOO_LARGE;
  } else if (plan->usedChannels > 0 && plan->rowsFromFile > 0) {
    if (fileRow != 0 && height > limit / fileRow) return STATUS_IMAGE_TOO_LARGE;
    if (start + static_cast<uint64_t>(plan->usedChannels) * height * fileRow > limit) {
      return STATUS_IMAGE_TOO_LARGE;
    }
  }
  return STATUS_OK;
}

int32_t applyTransparency(const PsdHeader& header, const BitmapHandle& bitmap, int32_t imageData,
                          const CompositeTransparency& transparency, CompositePlan* plan) {
  // 1-bit rows are delivered as their bytes stand.
  if (bitmap.bitsPerPixel != 32 || header.depth == 1) return STATUS_OK;
  const int16_t mode = header.colorMode;
  const bool grey = isGrey(mode);
  if (!grey && mode != COLOR_MODE_RGB && !isConverted(mode)) return STATUS_OK;
  const int32_t colour = colorChannelsOf(mode);
  // Without extra channels a file is placed as it always was.
  if (header.storedChannels <= colour) return STATUS_OK;
  plan->greyToRgb = grey;
  // The colour channels and one transparency fill a 32-bit pixel.
  if (plan->usedChannels > colour + 1) plan->usedChannels = colour + 1;
  if (transparency.selectionsOnly) {
    // Only the colour channels are read; the picture is opaque.
    if (plan->usedChannels > colour) plan->usedChannels = colour;
    plan->hasFourthByte = false;
    plan->opaqueFourthByte = true;
    return STATUS_OK;
  }
  if (transparency.channel < colour) return STATUS_OK;
  if (mode == COLOR_MODE_CMYK && plan->usedChannels == colour) {
    // The channel clamp leaves a CMYK file with transparency at its four
    // colours; the transparency fills the fifth slot.
    plan->usedChannels = colour + 1;
    plan->hasFourthByte = plan->conversion == Conversion::WithFourthByte;
  }
  if (plan->usedChannels <= colour) return STATUS_OK;
  plan->transparencySlot = colour;
  plan->transparencySource = transparency.channel;
  if (!plan->compressed && !plan->zip) {
    // The raw rows of the chosen channel lie below 2^31 too.
    const uint64_t end =
        static_cast<uint64_t>(imageData) +
        (static_cast<uint64_t>(transparency.channel) + 1) * header.height * plan->fileRowBytes;
    if (end > static_cast<uint64_t>(MAX_FILE_POSITION)) return STATUS_IMAGE_TOO_LARGE;
  }
  return STATUS_OK;
}

}  // namespace psd
