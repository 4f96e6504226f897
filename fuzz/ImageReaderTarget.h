// The body of the fuzz targets for the command-line tool's image readers
// (the inputs of `psdfilter save`): png_fuzz, pnm_fuzz, jpeg_fuzz and
// tiff_fuzz. Each target takes only the inputs that the reader of its
// format gets, so that its corpus stays on that reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace psdfuzz {

enum class ImageFormat { Png, Netpbm, Jpeg, Tiff, Unknown };

// The reader that readImage hands the bytes to, by their signature (PNM
// and PAM together: Netpbm).
ImageFormat imageFormatOf(const uint8_t* data, size_t size);

// readImage of the bytes as a file, under the tool's resource limits
// (lowered to 2 Mi pixels and 1 GiB), twice as `save` reads its images:
// once with a 24-bit bitmap the reader may fill directly (the document
// image of a 24-bit save), once into samples (an 8-bit save's document, a
// layer image). Returns what went
// wrong (empty when every invariant held): the two reads disagree, an image
// whose size breaks the limits or does not match its samples, a bitmap or
// host block left behind.
std::string runImageReaderTarget(const uint8_t* data, size_t size);

}  // namespace psdfuzz
