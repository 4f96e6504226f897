// fltInfo: tells the host what a PSD file holds. The only entry point that
// validates a file: signature, version, channel count, depth and colour
// mode.
#include <cstddef>

#include "Common/Format/FormatConstants.h"
#include "Common/Format/PsdHeader.h"
#include "Common/Layer/LayerDirectory.h"
#include "host/FilterRecords.h"

namespace psd {
namespace {

constexpr int32_t FIXED_VALUE = 1;
constexpr int32_t SIXTEEN_BIT_CODE = 2;
constexpr const char16_t* RUN_LENGTH_TEXT = u"Run Length";

// Copies a terminated text into a buffer of capacity characters. A text that
// does not fit leaves the buffer empty rather than cut.
void copyText(char16_t* destination, size_t capacity, const char16_t* source) {
  size_t length = 0;
  while (source[length] != 0) ++length;
  if (length >= capacity) {
    destination[0] = 0;
    return;
  }
  for (size_t i = 0; i <= length; ++i) destination[i] = source[i];
}

// Bits per pixel by colour mode, from the clamped channel count. CMYK is the
// only mode whose depth and channels are checked.
int32_t bitsPerPixelFor(const PsdHeader& header, int32_t* bitsPerPixel) {
  const int32_t channels = header.channels;
  const int32_t depth = header.depth;
  switch (header.colorMode) {
    case COLOR_MODE_GRAYSCALE:
    case COLOR_MODE_DUOTONE:
    case COLOR_MODE_MULTICHANNEL:
      // 32-bit float samples are delivered reduced to 16 bits; a
      // multichannel file delivers its first channel as grey.
      *bitsPerPixel = depth == 16 || depth == 32 ? 16 : 8;
      return STATUS_OK;
    case COLOR_MODE_CMYK:
      // Channels behind the colours and a transparency (spot plates) are
      // not read.
      if ((depth != 8 && depth != 16) || channels < 4) return STATUS_UNSUPPORTED_FORMAT;
      *bitsPerPixel = 24;
      return STATUS_OK;
    case COLOR_MODE_LAB:
      // Lab samples are reduced to 8 bits whatever the depth.
      *bitsPerPixel = channels * 8;
      return STATUS_OK;
    case COLOR_MODE_RGB:
      // 32-bit float samples are delivered reduced to 16 bits.
      *bitsPerPixel = channels * (depth == 32 ? 16 : depth);
      return STATUS_OK;
    default:
      // Bitmap, indexed and every unknown mode.
      *bitsPerPixel = channels * depth;
      return STATUS_OK;
  }
}

int32_t colorSpaceFor(int16_t colorMode) {
  if (colorMode == COLOR_MODE_CMYK) return COLOR_SPACE_CMYK;
  if (colorMode == COLOR_MODE_LAB) return COLOR_SPACE_LAB;
  return COLOR_SPACE_OTHER;
}

}  // namespace
}  // namespace psd

extern "C" FILTER_API int32_t HOST_CALL fltInfo(InfoRequest* request) {
  using namespace psd;
  // A host that passes no record gets a status, not a crash.
  if (request == nullptr || request->fileInfo == nullptr) return STATUS_BAD_PARAMETER;
  const HostFile file = request->file;
  FileInfo* info = request->fileInfo;

  PsdHeader header;
  int32_t status = readFileHeader(file, &header);
  if (status != STATUS_OK) return status;

  // The signature is checked byte by byte before the version is looked at.
  for (int i = 0; i < 4; ++i) {
    if (header.signature[i] != FILE_SIGNATURE[i]) return STATUS_BAD_FORMAT;
  }
  if (header.version != VERSION_PSD && header.version != VERSION_PSB) return STATUS_BAD_FORMAT;
  status = checkHeaderFields(header);
  if (status != STATUS_OK) return status;

  info->format = FORMAT_CODE_PSD;
  info->width = static_cast<int32_t>(header.width);
  info->height = static_cast<int32_t>(header.height);

  int32_t bitsPerPixel = 0;
  status = bitsPerPixelFor(header, &bitsPerPixel);
  if (status != STATUS_OK) return status;
  info->bitsPerPixel = bitsPerPixel;
  info->imageSize = imageSizeFor(bitsPerPixel, header.width, header.height);
  info->firstFixedValue = FIXED_VALUE;
  info->sixteenBitCode = bitsPerPixel == 16 ? SIXTEEN_BIT_CODE : 0;
  info->colorSpace = colorSpaceFor(header.colorMode);

  // The resources walk sets the resolutions when the file has a ResolutionInfo.
  ImageDataStart start{};
  status = walkSections(file, header, info, &start);
  if (status != STATUS_OK) return status;

  // Every compression other than 0 is read as PackBits.
  if (start.compression != 0) copyText(info->compression, COMPRESSION_TEXT_LENGTH, RUN_LENGTH_TEXT);
  info->secondFixedValue = FIXED_VALUE;

  return reportLayers(file, info, request->loadOptions);
}
