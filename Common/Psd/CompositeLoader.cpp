// The composite image of fltLoad, row by row.
#include "Common/Psd/CompositeLoader.h"

#include <algorithm>
#include <cstring>

#include "Common/Format/FormatConstants.h"
#include "Common/Format/PackBits.h"
#include "Common/Format/PsdHeader.h"
#include "Common/Psd/CompositePlan.h"
#include "Common/Psd/MergedTransparency.h"
#include "Common/Psd/Placement.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/FloatReduction.h"
#include "Common/Support/HostBlock.h"
#include "Common/Support/Sizes.h"
#include "Common/Support/ZipChannel.h"
#include "host/FilterRecords.h"
#include "host/HostColor.h"

namespace psd {
namespace {

constexpr int32_t PALETTE_OFFSET = FILE_HEADER_BYTES;  // the colour-mode data
constexpr int32_t PALETTE_BYTES = 3 * PALETTE_ENTRIES;
// After the channel clamp a file has at most 5 channels.
constexpr int32_t MAX_CHANNELS = 5;

// The ZIP stream as one channel's decoder reads it: from its own position,
// whatever the others left the file at.
struct ZipFileInput {
  HostFile file = INVALID_HOST_FILE;
  int32_t position = 0;

  static int32_t read(void* context, uint8_t* into, uint32_t count) {
    ZipFileInput* input = static_cast<ZipFileInput*>(context);
    if (count > static_cast<uint32_t>(MAX_FILE_POSITION - input->position)) return STATUS_READ_FAILED;
    hostFileSeek(input->file, input->position, HOST_SEEK_SET);
    const int32_t status = readExact(input->file, into, static_cast<int32_t>(count));
    if (status != STATUS_OK) return status;
    input->position += static_cast<int32_t>(count);
    return STATUS_OK;
  }
};

// The composite image, row by row.
class CompositeLoad {
 public:
  CompositeLoad(LoadRequest* request, HostFile file, const PsdHeader& header, const ImageDataStart& start,
                HostColorConverter converter, CompositeBuffers* buffers, ComposedPicture* composed,
                int32_t sourceDepth, bool firstChannelOnly)
      : request_(request),
        bitmap_(request->bitmap),
        file_(file),
        header_(header),
        start_(start),
        converter_(converter),
        buffers_(buffers),
        composed_(composed),
        float_(sourceDepth == 32),
        firstChannelOnly_(firstChannelOnly) {}

  int32_t run() {
    int32_t status = planComposite(header_, *bitmap_, start_.compression, start_.position, &plan_);
    if (status != STATUS_OK) return status;
    // A multichannel file's later channels are no transparency.
    if (bitmap_->bitsPerPixel == 32 && !firstChannelOnly_) {
      // A composed picture's extra channel is its transparency, whatever
      // the file's own extra channels are.
      const CompositeTransparency transparency =
          composed_ != nullptr ? CompositeTransparency{composed_->colourChannels(), false}
                               : findCompositeTransparency(file_, header_);
      status = applyTransparency(header_, *bitmap_, start_.position, transparency, &plan_);
      if (status != STATUS_OK) return status;
    } else if (composed_ != nullptr && plan_.usedChannels > composed_->colourChannels()) {
      // Only a 32-bit destination holds the composition's transparency;
      // elsewhere a grey picture's samples would place it in the bytes
      // beside the grey, where it is no colour. The picture is flattened.
      plan_.usedChannels = composed_->colourChannels();
    }
    choosePlanarRows();
    status = allocateBuffers();
    if (status != STATUS_OK) return status;
    if (float_) {
      status = prepareFloatRows();
      if (status != STATUS_OK) return status;
    }
    if (plan_.compressed) {
      status = findCursors();
      if (status != STATUS_OK) return status;
    }
    // Without room for the transparency the composition is flattened over
    // white.
    backdrop_ = composed_ != nullptr && plan_.usedChannels > composed_->colourChannels()
                    ? Backdrop::Transparent
                    : Backdrop::White;
    if (plan_.zip) {
      status = startZipChannels();
      if (status != STATUS_OK) return status;
    }
    spreadBytes_ = spreadBytesFor(plan_.pixelStep);
    spreadSixteen_ = spreadSixteenFor(plan_.pixelStep);

    uint8_t* row = buffers_->pixelRow.get();
    const int32_t height = bitmap_->height;
    for (int32_t r = 0; r < height; ++r) {
      const bool fromFile = static_cast<uint32_t>(r) < plan_.rowsFromFile && plan_.usedChannels > 0;
      // Rows below the file's last row hold no samples, like the pixels
      // beyond its width: they are never read from another channel's data.
      if (!fromFile || plan_.clearBeforePlacing) std::memset(row, 0, plan_.pixelRowBytes);
      if (fromFile) {
        status = placeRow(static_cast<uint32_t>(r), row);
        if (status != STATUS_OK) return status;
        if (plan_.lastByteMask != 0xFF) clearPaddingBits(row);
        if (plan_.greyToRgb || (plan_.opaqueFourthByte && plan_.conversion == Conversion::None)) {
          finishFourBytePixels(row);
        }
      }
      if (plan_.conversion != Conversion::None) {
        status = convertRow(row);
        if (status != STATUS_OK) return status;
      }
      status = request_->rowCallback(request_->callbackData, bitmap_, row, rowFlagsFor(r, height), r, 1,
                                     request_->flags);
      if (status != STATUS_OK) return status;
    }
    return STATUS_OK;
  }

 private:
  int32_t allocateBuffers() {
    if (plan_.compressed) {
      if (!buffers_->packedRow.allocate(plan_.packedBufferBytes, __LINE__)) return STATUS_NO_MEMORY;
      // Planar rows expand into their planes instead of the scratch row.
      if (plan_.sixteenBitScratchBytes != 0 && interleave_ == nullptr &&
          !buffers_->sixteenBitRow.allocate(plan_.sixteenBitScratchBytes, __LINE__)) {
        return STATUS_NO_MEMORY;
      }
    } else if (interleave_ == nullptr && !buffers_->channelRow.allocate(plan_.channelRowBytes, __LINE__)) {
      return STATUS_NO_MEMORY;
    }
    if (interleave_ != nullptr) {
      // One row of every used channel: at most 5 rows of 600,000 bytes.
      const uint64_t planeBytes = std::max<uint64_t>(plan_.fileRowBytes, 1);
      const uint64_t planes = planeBytes * static_cast<uint64_t>(plan_.usedChannels);
      if (planes > 0xFFFFFFFFull) return STATUS_IMAGE_TOO_LARGE;
      if (!buffers_->channelRow.allocate(static_cast<uint32_t>(planes), __LINE__)) return STATUS_NO_MEMORY;
      for (int32_t c = 0; c < plan_.usedChannels; ++c) {
        planes_[c] = buffers_->channelRow.get() + planeBytes * static_cast<uint64_t>(c);
      }
    }
    if (!buffers_->pixelRow.allocate(plan_.pixelRowBytes, __LINE__)) return STATUS_NO_MEMORY;
    return STATUS_OK;
  }

  // Where every used channel fills a whole pixel (8-bit samples, or 16-bit
  // ones, as many channels as the pixel step has samples), each channel's
  // row is read or expanded plainly into a plane of its own, and the planes
  // are then interleaved into the pixel row in one pass with the widest
  // instructions the processor has: much faster than storing each channel's
  // samples at the pixel step. The rows are still read channel 0 first, row
  // by row, and the pixel row ends up with the same bytes.
  void choosePlanarRows() {
    interleave_ = nullptr;
    if (composed_ != nullptr || float_ || plan_.usedChannels < 2) return;
    int32_t sampleBytes = 0;
    if (plan_.rule == PlacementRule::SpreadBytes && header_.depth == 8) sampleBytes = 1;
    if (plan_.rule == PlacementRule::SpreadSixteen && header_.depth == 16) sampleBytes = 2;
    if (sampleBytes == 0 || plan_.usedChannels * sampleBytes != plan_.pixelStep) return;
    interleave_ = interleaveFor(plan_.usedChannels, sampleBytes, cpuSimdLevel());
  }

  // One table cursor and one data cursor per channel slot. The byte-count
  // tables of every stored channel come first, also of channels never read,
  // so channel 0's packed rows start behind storedChannels tables; a later
  // channel's rows start behind the rows of every stored channel before it.
  int32_t findCursors() {
    const int32_t wanted = header_.channels > plan_.usedChannels ? header_.channels : plan_.usedChannels;
    const int32_t slots = wanted < MAX_CHANNELS ? wanted : MAX_CHANNELS;
    if (slots <= 0) return STATUS_OK;
    const int64_t start = start_.position;
    const int64_t height = header_.height;
    const int64_t countBytes = header_.rowCountBytes();
    int32_t lastStored = 0;
    for (int32_t c = 0; c < slots; ++c) {
      const int32_t stored = storedChannelOf(plan_, c);
      if (stored > lastStored) lastStored = stored;
    }
    int64_t data = start + countBytes * height * header_.storedChannels;
    for (int32_t k = 0; k <= lastStored; ++k) {
      for (int32_t c = 0; c < slots; ++c) {
        if (storedChannelOf(plan_, c) != k) continue;
        if (data > MAX_FILE_POSITION) {
          // Only a channel that is read needs a position that fits.
          if (c < plan_.usedChannels) return STATUS_IMAGE_TOO_LARGE;
          continue;
        }
        cursors_[c].table = static_cast<int32_t>(start + countBytes * height * k);
        cursors_[c].data = static_cast<int32_t>(data);
      }
      if (k == lastStored || data > MAX_FILE_POSITION) continue;
      uint64_t sum = 0;
      const int32_t status = sumByteCounts(static_cast<int32_t>(start + countBytes * height * k), &sum);
      if (status != STATUS_OK) return status;
      data += static_cast<int64_t>(sum);
    }
    return STATUS_OK;
  }

  // One decoder per used channel over the one stream that holds every
  // stored channel's rows; decoder c first decodes (and drops) the rows of
  // the channels in front of c, so that its next row is row 0 of channel c.
  int32_t startZipChannels() {
    const int32_t end = hostFileSeek(file_, 0, HOST_SEEK_END);
    if (end < 0) return STATUS_SEEK_FAILED;
    const uint64_t storedLength = end > start_.position ? static_cast<uint64_t>(end - start_.position) : 0;
    ZipChannelShape shape;
    shape.rows = header_.height * static_cast<uint32_t>(header_.storedChannels);
    shape.columns = header_.width;
    shape.depth = float_ ? 32u : static_cast<uint32_t>(header_.depth);
    shape.prediction = plan_.prediction;
    for (int32_t c = 0; c < plan_.usedChannels; ++c) {
      zipInputs_[c] = ZipFileInput{file_, start_.position};
      int32_t status = zip_[c].begin(shape, storedLength, &ZipFileInput::read, &zipInputs_[c]);
      if (status != STATUS_OK) return status;
      const uint64_t skipped =
          static_cast<uint64_t>(header_.height) * static_cast<uint64_t>(storedChannelOf(plan_, c));
      status = zip_[c].skipRows(skipped, float_ ? floatRow_.get() : buffers_->channelRow.get());
      if (status != STATUS_OK) return status;
    }
    return STATUS_OK;
  }

  // Adds up a channel's H byte counts as unsigned 16-bit numbers (32-bit
  // ones in a large document).
  int32_t sumByteCounts(int32_t table, uint64_t* sum) {
    hostFileSeek(file_, table, HOST_SEEK_SET);
    const uint32_t countBytes = static_cast<uint32_t>(header_.rowCountBytes());
    uint8_t bytes[4 * COUNT_CHUNK];
    uint64_t remaining = header_.height;
    while (remaining > 0) {
      const uint32_t n = remaining < COUNT_CHUNK ? static_cast<uint32_t>(remaining) : COUNT_CHUNK;
      const int32_t status = readExact(file_, bytes, static_cast<int32_t>(countBytes * n));
      if (status != STATUS_OK) return status;
      for (uint32_t i = 0; i < n; ++i) {
        *sum += countBytes == 4 ? loadU32(bytes + 4 * i) : loadU16(bytes + 2 * i);
      }
      remaining -= n;
    }
    return STATUS_OK;
  }

  // A 1-bit row's last byte carries padding bits that would show as pixels
  // in a wider destination: they are cleared where each used channel's last
  // byte was placed.
  void clearPaddingBits(uint8_t* row) const {
    const size_t last = plan_.fileRowBytes - 1;
    if (plan_.rule == PlacementRule::CopyFirstChannel) {
      row[last] &= plan_.lastByteMask;
      return;
    }
    const size_t step = static_cast<size_t>(plan_.pixelStep);
    for (int32_t c = 0; c < plan_.usedChannels; ++c)
      row[static_cast<size_t>(c) + last * step] &= plan_.lastByteMask;
  }

  // 32-bit pixels of the file's columns: grey to red, green and blue with
  // its transparency behind (16-bit samples by their high byte), and 255
  // as the fourth byte where the picture is opaque.
  void finishFourBytePixels(uint8_t* row) const {
    const uint32_t width = header_.width < static_cast<uint32_t>(bitmap_->width)
                               ? header_.width
                               : static_cast<uint32_t>(bitmap_->width);
    const bool sixteen = header_.depth == 16;
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* pixel = row + 4 * static_cast<size_t>(x);
      if (plan_.greyToRgb) {
        const uint8_t transparency = sixteen ? pixel[2] : pixel[1];
        pixel[1] = pixel[0];
        pixel[2] = pixel[0];
        pixel[3] = transparency;
      }
      if (plan_.opaqueFourthByte) pixel[3] = 255;
    }
  }

  // The used channels of row r, channel 0 first.
  int32_t placeRow(uint32_t r, uint8_t* row) {
    HostBlock<uint8_t> reduced(TAG_PSD);
    if (plan_.rule == PlacementRule::ReduceSixteen && !reduced.allocate(plan_.reduceScratchBytes, __LINE__)) {
      return STATUS_NO_MEMORY;
    }
    if (composed_ != nullptr) {
      const int32_t status = composed_->composeRow(static_cast<int32_t>(r));
      if (status != STATUS_OK) return status;
    }
    if (interleave_ != nullptr) {
      for (int32_t c = 0; c < plan_.usedChannels; ++c) {
        const uint8_t* channelRow = nullptr;
        const int32_t status = channelRowOf(c, r, row, &channelRow);
        if (status != STATUS_OK) return status;
      }
      interleave_(row, planes_, plan_.samplesPerRow);
      return STATUS_OK;
    }
    for (int32_t c = 0; c < plan_.usedChannels; ++c) {
      const uint8_t* channelRow = nullptr;
      if (composed_ != nullptr) {
        channelRow = composed_->channelRow(c, backdrop_);
      } else {
        const int32_t status = channelRowOf(c, r, row, &channelRow);
        if (status != STATUS_OK) return status;
      }
      if (channelRow != nullptr) place(c, channelRow, row, reduced.get());
    }
    return STATUS_OK;
  }

  // The row source: row r of channel c as the file stores it. Rows are asked
  // for in order, channel 0 to the last used channel of row 0, then of row 1
  // and so on. *channelRow points at the row for place(), or stays nullptr
  // where the row went into the pixel row as it stands (raw and ZIP rows the
  // pixel row holds unchanged; 1- and 8-bit PackBits rows, expanded at the
  // pixel step). Planar rows go into channel c's plane.
  int32_t channelRowOf(int32_t c, uint32_t r, uint8_t* row, const uint8_t** channelRow) {
    if (float_) return floatChannelRowOf(c, r, row, channelRow);
    const uint32_t rowBytes = plan_.fileRowBytes;
    // Where the channel row is the pixel row as it stands, it is read there
    // directly.
    const bool direct = plan_.rule == PlacementRule::CopyFirstChannel ||
                        (plan_.rule == PlacementRule::SpreadBytes && plan_.pixelStep == 1);
    if (plan_.compressed) {
      // The cursor advances by at most one row's count (a 16-bit one, or at
      // most the packed buffer in a large document).
      const int64_t longestRow = header_.isLargeDocument() ? plan_.packedBufferBytes : MAX_PACKED_ROW_BYTES;
      if (cursors_[c].data > MAX_FILE_POSITION - longestRow) return STATUS_IMAGE_TOO_LARGE;
      if (header_.depth == 16 || interleave_ != nullptr) {
        uint8_t* plain = interleave_ != nullptr ? planes_[c] : buffers_->sixteenBitRow.get();
        *channelRow = plain;
        return readPackedRow(file_, &cursors_[c], buffers_->packedRow.get(), plan_.packedBufferBytes, plain,
                             rowBytes, 1, header_.rowCountBytes());
      }
      // Expanded straight into the pixel row at the pixel step.
      return readPackedRow(file_, &cursors_[c], buffers_->packedRow.get(), plan_.packedBufferBytes, row + c,
                           rowBytes, plan_.pixelStep, header_.rowCountBytes());
    }
    uint8_t* target = direct ? row : interleave_ != nullptr ? planes_[c] : buffers_->channelRow.get();
    if (plan_.zip) {
      const int32_t status = zip_[c].nextRow(target);
      if (status != STATUS_OK) return status;
      if (!direct) *channelRow = target;
      return STATUS_OK;
    }
    // Channel 0 by its absolute position, each later channel one relative
    // seek on: from row r of one channel to row r of the next (a
    // transparency stored elsewhere by its absolute position).
    const int64_t stored = storedChannelOf(plan_, c);
    if (c == 0 || stored != storedChannelOf(plan_, c - 1) + 1) {
      const int64_t channelStart = static_cast<int64_t>(header_.height) * rowBytes * stored;
      hostFileSeek(file_,
                   static_cast<int32_t>(start_.position + channelStart + static_cast<int64_t>(r) * rowBytes),
                   HOST_SEEK_SET);
    } else {
      hostFileSeek(file_, static_cast<int32_t>((static_cast<int64_t>(header_.height) - 1) * rowBytes),
                   HOST_SEEK_CURRENT);
    }
    const int32_t status = readExact(file_, target, static_cast<int32_t>(rowBytes));
    if (status != STATUS_OK) return status;
    if (!direct) *channelRow = target;
    return STATUS_OK;
  }

  // 32-bit float files are planned as 16-bit ones: each channel row is read
  // at 4 bytes a sample and reduced to the 16-bit row the plan places.
  // Buffers for the 32-bit row (and its packed bytes), and the file range of
  // the raw rows read, which the 16-bit plan did not bound.
  int32_t prepareFloatRows() {
    const uint64_t width = header_.width;
    floatRowBytes_ = static_cast<uint32_t>(4 * width);
    if (!floatRow_.allocate(floatRowBytes_ > 0 ? floatRowBytes_ : 1, __LINE__)) return STATUS_NO_MEMORY;
    if (plan_.compressed) {
      const uint64_t row = 4 * width;
      const uint64_t wanted = std::max({8 * width, row + (row + 127) / 128, uint64_t{1}});
      const uint64_t packed =
          header_.isLargeDocument() ? wanted : std::min(wanted, static_cast<uint64_t>(MAX_PACKED_ROW_BYTES));
      floatPackedBytes_ = static_cast<uint32_t>(packed);
      if (!floatPacked_.allocate(floatPackedBytes_, __LINE__)) return STATUS_NO_MEMORY;
    } else if (!plan_.zip && plan_.usedChannels > 0 && plan_.rowsFromFile > 0) {
      int64_t lastStored = 0;
      for (int32_t c = 0; c < plan_.usedChannels; ++c) {
        lastStored = std::max<int64_t>(lastStored, storedChannelOf(plan_, c));
      }
      const uint64_t end = static_cast<uint64_t>(start_.position) +
                           static_cast<uint64_t>(lastStored + 1) * header_.height * row64(floatRowBytes_);
      if (end > static_cast<uint64_t>(MAX_FILE_POSITION)) return STATUS_IMAGE_TOO_LARGE;
    }
    return STATUS_OK;
  }

  static uint64_t row64(uint32_t v) { return v; }

  // Row r of channel c of a 32-bit float file, reduced to 16-bit samples
  // (most significant byte first): colour by the sRGB curve, transparency
  // and other extra channels linearly.
  int32_t floatChannelRowOf(int32_t c, uint32_t r, uint8_t* row, const uint8_t** channelRow) {
    const uint32_t rowBytes = floatRowBytes_;
    uint8_t* source = floatRow_.get();
    int32_t status = STATUS_OK;
    if (plan_.compressed) {
      const int64_t longestRow = header_.isLargeDocument() ? floatPackedBytes_ : MAX_PACKED_ROW_BYTES;
      if (cursors_[c].data > MAX_FILE_POSITION - longestRow) return STATUS_IMAGE_TOO_LARGE;
      status = readPackedRow(file_, &cursors_[c], floatPacked_.get(), floatPackedBytes_, source, rowBytes, 1,
                             header_.rowCountBytes());
    } else if (plan_.zip) {
      status = zip_[c].nextRow(source);
    } else {
      const int64_t stored = storedChannelOf(plan_, c);
      const int64_t channelStart = static_cast<int64_t>(header_.height) * rowBytes * stored;
      hostFileSeek(file_,
                   static_cast<int32_t>(start_.position + channelStart + static_cast<int64_t>(r) * rowBytes),
                   HOST_SEEK_SET);
      status = readExact(file_, source, static_cast<int32_t>(rowBytes));
    }
    if (status != STATUS_OK) return status;
    const bool direct = plan_.rule == PlacementRule::CopyFirstChannel;
    uint8_t* target = direct             ? row
                      : plan_.compressed ? buffers_->sixteenBitRow.get()
                                         : buffers_->channelRow.get();
    const FloatEncoding encoding = storedChannelOf(plan_, c) < colorChannelsOf(header_.colorMode)
                                       ? FloatEncoding::Srgb
                                       : FloatEncoding::Linear;
    floatRowTo16(source, header_.width, target, encoding);
    if (!direct) *channelRow = target;
    return STATUS_OK;
  }

  // The placement rules, the first that applies.
  void place(int32_t c, const uint8_t* channelRow, uint8_t* row, uint8_t* reduced) {
    switch (plan_.rule) {
      case PlacementRule::ReduceSixteen:
        reduceSixteen(channelRow, plan_.samplesPerRow, reduced);
        spreadBytes_(row + c, reduced, plan_.samplesPerRow);
        break;
      case PlacementRule::CopyFirstChannel:
        std::memcpy(row, channelRow, plan_.fileRowBytes);
        break;
      case PlacementRule::SpreadSixteen:
        spreadSixteen_(row + 2 * c, channelRow, plan_.samplesPerRow);
        break;
      case PlacementRule::SpreadBytes:
        spreadBytes_(row + c, channelRow, plan_.fileRowBytes);
        break;
    }
  }

  // CMYK rows inverted, then CMYK and Lab rows converted to RGB
  // through a scratch buffer allocated for the row.
  int32_t convertRow(uint8_t* row) {
    const int32_t width = bitmap_->width;
    HostBlock<uint8_t> scratch(TAG_PSD);
    if (!scratch.allocate(plan_.conversionScratchBytes, __LINE__)) return STATUS_NO_MEMORY;
    if (plan_.conversion == Conversion::InPlace) {
      // The pixel step is the converter's input size here.
      if (plan_.invert)
        invertBytes(row, static_cast<uint32_t>(plan_.converterInputBytes) * static_cast<uint32_t>(width));
      hostColorConvert(converter_, row, scratch.get(), width, 1, 0, 0);
      std::memcpy(row, scratch.get(), plan_.pixelRowBytes);
      return STATUS_OK;
    }
    if (plan_.converterInputBytes == 4) {
      convertWithFourthByte<4, 5>(row, scratch.get(), width);
    } else {
      convertWithFourthByte<3, 4>(row, scratch.get(), width);
    }
    return STATUS_OK;
  }

  // 32 bits per pixel: the pixel step (IN + 1) differs from the converter's
  // input size IN, so the colour bytes are gathered first; the RGB then goes
  // back as red, green, blue and the channel byte behind the colours. Front
  // to back is safe in place: pixel i's fourth byte (at STEP * i + IN) is
  // read before bytes 4i .. 4i + 3 are written, and those lie before every
  // later pixel's bytes.
  template <int32_t IN, int32_t STEP>
  void convertWithFourthByte(uint8_t* row, uint8_t* scratch, int32_t width) {
    const uint32_t count = static_cast<uint32_t>(width);
    uint8_t* input = scratch;
    uint8_t* output = scratch + static_cast<uint64_t>(IN) * count;
    for (uint32_t i = 0; i < count; ++i) {
      for (uint32_t k = 0; k < static_cast<uint32_t>(IN); ++k) input[IN * i + k] = row[STEP * i + k];
    }
    if (plan_.invert) invertBytes(input, IN * count);
    hostColorConvert(converter_, input, output, width, 1, 0, 0);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t fourth = plan_.hasFourthByte ? row[STEP * i + IN] : plan_.opaqueFourthByte ? 255 : 0;
      uint8_t* pixel = row + 4 * static_cast<uint64_t>(i);
      pixel[0] = output[3 * i];
      pixel[1] = output[3 * i + 1];
      pixel[2] = output[3 * i + 2];
      pixel[3] = fourth;
    }
  }

  LoadRequest* request_;
  BitmapHandle* bitmap_;
  HostFile file_;
  const PsdHeader& header_;
  const ImageDataStart& start_;
  HostColorConverter converter_;
  CompositeBuffers* buffers_;
  ComposedPicture* composed_;
  bool float_ = false;
  bool firstChannelOnly_ = false;
  HostBlock<uint8_t> floatRow_{TAG_PSD};
  HostBlock<uint8_t> floatPacked_{TAG_PSD};
  uint32_t floatRowBytes_ = 0;
  uint32_t floatPackedBytes_ = 0;
  Backdrop backdrop_ = Backdrop::White;
  CompositePlan plan_;
  PackedCursors cursors_[MAX_CHANNELS] = {};
  ZipFileInput zipInputs_[MAX_CHANNELS] = {};
  ZipChannelDecoder zip_[MAX_CHANNELS] = {ZipChannelDecoder(TAG_PSD), ZipChannelDecoder(TAG_PSD),
                                          ZipChannelDecoder(TAG_PSD), ZipChannelDecoder(TAG_PSD),
                                          ZipChannelDecoder(TAG_PSD)};
  SpreadFunction spreadBytes_ = nullptr;
  SpreadFunction spreadSixteen_ = nullptr;
  // Planar rows: the interleave of the planes, and each used channel's
  // plane inside the channel-row buffer.
  InterleaveFunction interleave_ = nullptr;
  uint8_t* planes_[MAX_CHANNELS] = {};
};

}  // namespace

bool isAcceptedDepth(int32_t bitsPerPixel) {
  switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
    case 48:
      return true;
    default:
      return false;
  }
}

int32_t setUpPalette(HostFile file, const PsdHeader& header, BitmapHandle* bitmap) {
  switch (header.colorMode) {
    case COLOR_MODE_INDEXED: {
      // The palette is the first 768 bytes of the colour-mode data at offset
      // 30: 256 red values, then 256 green, then 256 blue. Shorter data holds
      // no palette; the bytes behind it belong to the next section.
      if (header.colorModeDataLength < static_cast<uint32_t>(PALETTE_BYTES)) return STATUS_BAD_FORMAT;
      if (hostFileSeek(file, PALETTE_OFFSET, HOST_SEEK_SET) < 0) return STATUS_SEEK_FAILED;
      uint8_t bytes[PALETTE_BYTES];
      const int32_t status = readExact(file, bytes, PALETTE_BYTES);
      if (status != STATUS_OK) return status;
      PaletteEntry entries[PALETTE_ENTRIES];
      for (int32_t i = 0; i < PALETTE_ENTRIES; ++i) {
        entries[i] = PaletteEntry{bytes[2 * PALETTE_ENTRIES + i], bytes[PALETTE_ENTRIES + i], bytes[i], 0};
      }
      bitmap->colorCount = PALETTE_ENTRIES;
      hostBitmapSetPalette(bitmap, entries, PALETTE_ENTRIES);
      return STATUS_OK;
    }
    case COLOR_MODE_BITMAP: {
      // A set bit is black: entry 0 white, entry 1 black.
      const PaletteEntry entries[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
      bitmap->colorCount = 2;
      hostBitmapSetPalette(bitmap, entries, 2);
      return STATUS_OK;
    }
    case COLOR_MODE_GRAYSCALE:
    case COLOR_MODE_DUOTONE:
    case COLOR_MODE_MULTICHANNEL:
      if (bitmap->bitsPerPixel != 16) {
        bitmap->colorCount = PALETTE_ENTRIES;
        hostBitmapGrayPalette(bitmap);
      }
      return STATUS_OK;
    default:
      return STATUS_OK;
  }
}

int32_t loadComposite(LoadRequest* request, HostFile file, const PsdHeader& header,
                      const ImageDataStart& start, HostColorConverter converter, CompositeBuffers* buffers,
                      ComposedPicture* composed) {
  if (composed != nullptr) {
    // The composition stands for uncompressed image data of its own
    // channels; the plan places and converts its rows as it would the
    // file's.
    PsdHeader picture = header;
    picture.channels = static_cast<int16_t>(composed->channelCount());
    picture.storedChannels = picture.channels;
    picture.depth = static_cast<int16_t>(composed->rowDepth());
    const ImageDataStart raw{0, start.position};
    return CompositeLoad(request, file, picture, raw, converter, buffers, composed, 8, false).run();
  }
  // A 32-bit float file of grey or RGB is planned and placed as a 16-bit
  // one; its rows are reduced as they are read. A multichannel file is
  // placed as grey from its first channel.
  PsdHeader picture = header;
  const bool floatColour =
      header.depth == 32 && (header.colorMode == COLOR_MODE_GRAYSCALE ||
                             header.colorMode == COLOR_MODE_DUOTONE || header.colorMode == COLOR_MODE_RGB);
  if (floatColour) picture.depth = 16;
  const bool multichannel = header.colorMode == COLOR_MODE_MULTICHANNEL;
  if (multichannel) {
    picture.colorMode = COLOR_MODE_GRAYSCALE;
    picture.channels = 1;
  }
  return CompositeLoad(request, file, picture, start, converter, buffers, nullptr, floatColour ? 32 : 8,
                       multichannel)
      .run();
}

}  // namespace psd
