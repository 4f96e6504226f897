// The channel image data of the layer section as the layer loader reads
// them: the requested layer's channel information, and the decoding of each
// of its channels, within that channel's stored data length, into the
// layer's 8-bit planes.
//
// Every length, count and rectangle here comes from the file. Positions are
// tracked in 64-bit arithmetic against the end of the file and the end of the
// channel: a position behind either is a short read, found before anything
// is sized by it.
#pragma once

#include <cstdint>

#include "Common/Layer/LayerDirectory.h"
#include "Common/Support/BoundedReader.h"
#include "host/HostKernel.h"

namespace psd {

// Compression words of layer channel data.
constexpr uint16_t LAYER_COMPRESSION_RAW = 0;
constexpr uint16_t LAYER_COMPRESSION_PACKBITS = 1;
constexpr uint16_t LAYER_COMPRESSION_ZIP = 2;
constexpr uint16_t LAYER_COMPRESSION_ZIP_PREDICTION = 3;

// A packed layer row's byte count is a signed 16-bit number: no valid row is
// longer than this (the large-document variant counts rows in 4 bytes).
constexpr int32_t MAX_LAYER_PACKED_ROW_BYTES = 32767;

// PackBits makes at most 128 bytes of two stored bytes (a run of 128), so a
// packed channel expands to at most this many times its stored bytes.
constexpr uint64_t PACKED_EXPANSION_LIMIT = 64;

// How the samples of the layer data are stored.
struct ChannelFormat {
  int16_t depth = 8;   // bits a sample: 8, 16 or 32 (float)
  bool large = false;  // 4-byte packed row counts
};

// Reads the channel information of a layer record (count entries at the
// record's position + 18) into entries. Short read: STATUS_READ_FAILED.
int32_t readChannelInfo(BoundedReader* reader, const LayerRecord& record, bool large, ChannelInfo* entries);

// One plane of the requested layer, the size of the layer rectangle.
struct PlaneTarget {
  BitmapHandle* plane;
  int64_t width;
  int64_t height;
};

// Decodes one channel of the requested layer: the reader stands at its
// first byte and ends where its stored data length ends, so the decoding
// never reads another channel's data. The samples go, reduced to 8 bits,
// into the top-left corner of the plane; the part of a channel rectangle
// that lies beyond the plane (a mask larger than the layer) is read and
// dropped. A channel -3, a channel without data (a stored length below that
// of a compression word) and a channel of an inverted rectangle leave the
// plane as it was.
int32_t decodeChannel(BoundedReader* reader, const LayerRecord& record, const ChannelInfo& channel,
                      const PlaneTarget& target, const ChannelFormat& format = ChannelFormat{});

// A zlib stream inflates to at most about 1,032 times its size.
constexpr uint64_t ZIP_EXPANSION_LIMIT = 1032;

// Whether the channel's stored bytes can fill its samples, for a channel of
// the given compression word: STATUS_OK, or STATUS_IMAGE_TOO_LARGE for a
// rectangle whose samples need more than PackBits (or zlib) can make of the
// channel's stored data length, STATUS_BAD_COMPRESSION for a compression
// word no decoder knows, STATUS_READ_FAILED for raw rows the channel does
// not hold and for samples that the bytesInFile of its data which lie in the
// file (from its first byte to the end of the file) cannot fill; checked
// before any plane is made.
int32_t checkChannelBound(const LayerRecord& record, const ChannelInfo& channel, uint16_t compression,
                          const ChannelFormat& format, uint64_t bytesInFile);

}  // namespace psd
