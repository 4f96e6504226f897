// The layer path of fltLoad: checks the request, reads the layer directory,
// decodes the requested layer into 8-bit planes that the host combines, and
// delivers the combined picture at the destination's depth row by row.
#include "Common/Layer/LayerLoader.h"
#include "Common/Format/FormatConstants.h"

#include <cstddef>
#include <cstring>

#include "Common/Layer/LayerChannelData.h"
#include "Common/Layer/LayerExtraData.h"
#include "Common/Psd/ConverterSetup.h"
#include "Common/Support/FileIo.h"
#include "Common/Support/HostBlock.h"
#include "Common/Support/Sizes.h"
#include "host/HostColor.h"

namespace psd {

namespace {

constexpr uint32_t BLEND_KEY_OFFSET = 4;
constexpr uint32_t OPACITY_OFFSET = 8;
constexpr uint32_t CLIPPING_OFFSET = 9;
// The layer mask data from its length field: length, rectangle, default
// colour, flags, padding.
constexpr uint32_t MASK_BLOCK_BYTES = 24;

// Planes that no channel of the layer's size fills with data hold only
// their fill: such planes are made up to this many pixels.
constexpr uint64_t EMPTY_PLANE_PIXELS_ALLOWED = uint64_t{1} << 24;
constexpr uint32_t COMPRESSION_WORD_BYTES = 2;

// Adds a stored length to a position without passing BEYOND_FILE_POSITIONS.
int64_t addLength(int64_t position, uint64_t length) {
  if (position >= BEYOND_FILE_POSITIONS || length >= static_cast<uint64_t>(BEYOND_FILE_POSITIONS - position))
    return BEYOND_FILE_POSITIONS;
  return position + static_cast<int64_t>(length);
}

// No plane is made that the file could not fill. Every plane has the size
// of the layer rectangle: every channel with data must be able to expand to
// its samples (its compression word is read for that), and unless a channel
// of the layer's own size has data, the planes are no larger than
// EMPTY_PLANE_PIXELS_ALLOWED.
int32_t checkPlaneBounds(BoundedReader* reader, const LayerRecord& record, const ChannelInfo* channels,
                         const ChannelFormat& format, int64_t width, int64_t height) {
  bool layerSizedData = false;
  // Data a channel does not hold (raw rows, or stored bytes past the end of
  // the file): a short read, unless the planes are refused first.
  int32_t shortData = STATUS_OK;
  int64_t channelAt = record.channelDataAt;
  for (uint32_t k = 0; k < record.channelCount; ++k) {
    const ChannelInfo& channel = channels[k];
    if (channel.id != CHANNEL_REAL_USER_MASK && channel.dataLength >= COMPRESSION_WORD_BYTES) {
      uint16_t compression = 0;
      int32_t status = reader->seekTo(channelAt);
      if (status == STATUS_OK) status = reader->readU16(&compression);
      if (status != STATUS_OK) return status;
      status = checkChannelBound(record, channel, compression, format,
                                 static_cast<uint64_t>(reader->end() - channelAt));
      if (status == STATUS_READ_FAILED) {
        shortData = status;
      } else if (status != STATUS_OK) {
        return status;
      } else {
        const ChannelExtent extent = channelExtent(record, channel.id);
        if (extent.width == width && extent.height == height) layerSizedData = true;
      }
    }
    channelAt = addLength(channelAt, channel.dataLength);
  }
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (!layerSizedData && pixels > EMPTY_PLANE_PIXELS_ALLOWED) return STATUS_IMAGE_TOO_LARGE;
  return shortData;
}

// What a layer rectangle allows: STATUS_OK for one whose width and height
// lie in 1 .. INT32_MAX (an empty one is the caller's case),
// STATUS_BAD_FORMAT for right < left or bottom < top, STATUS_IMAGE_TOO_LARGE
// for an extent no bitmap can have.
int32_t checkLayerRectangle(const LayerRecord& record, int64_t* width, int64_t* height) {
  *width = static_cast<int64_t>(record.right) - record.left;
  *height = static_cast<int64_t>(record.bottom) - record.top;
  if (*width < 0 || *height < 0) return STATUS_BAD_FORMAT;
  if (*width > INT32_MAX || *height > INT32_MAX) return STATUS_IMAGE_TOO_LARGE;
  return STATUS_OK;
}

// The planes of one layer: created white in channel order, released and
// freed (those begun) whatever happens.
class LayerPlanes {
 public:
  LayerPlanes() = default;
  LayerPlanes(const LayerPlanes&) = delete;
  LayerPlanes& operator=(const LayerPlanes&) = delete;
  ~LayerPlanes() { freePlanes(); }

  // The array of count handles; false when it cannot be allocated.
  bool allocate(uint32_t count) {
    count_ = count;
    // An array of no handles still gets one: a host may refuse an empty block.
    return planes_.allocate(count > 0 ? count : 1, __LINE__);
  }

  // Makes every plane: an 8-bit grey bitmap of width x height, all white.
  int32_t create(int32_t width, int32_t height) {
    for (uint32_t k = 0; k < count_; ++k) {
      BitmapHandle* plane = &planes_[k];
      begun_ = k + 1;
      int32_t status = hostBitmapInit(plane, BITMAP_HANDLE_SIZE, width, height, 8);
      if (status != STATUS_OK) return status;
      status = hostBitmapAllocate(plane, HOST_ALLOCATE_STORAGE);
      if (status != STATUS_OK) return status;
      hostBitmapAccess(plane);
      hostBitmapGrayPalette(plane);
      plane->colorCount = PALETTE_ENTRIES;
      status = hostBitmapFill(plane, HOST_FILL_WHITE);
      if (status != STATUS_OK) return status;
    }
    return STATUS_OK;
  }

  BitmapHandle* plane(uint32_t k) const { return &planes_[k]; }

  // Ends and frees every plane begun, then frees the array.
  void freePlanes() {
    if (!planes_) return;
    for (uint32_t k = 0; k < begun_; ++k) {
      hostBitmapRelease(&planes_[k]);
      hostBitmapFree(&planes_[k]);
    }
    begun_ = 0;
    planes_.release(__LINE__);
  }

 private:
  HostBlock<BitmapHandle> planes_{TAG_LAYER};
  uint32_t count_ = 0;
  uint32_t begun_ = 0;
};

// Duotone layers are shown as their grey channel, as the composite is.
bool isGreyMode(int16_t colorMode) {
  return colorMode == COLOR_MODE_GRAYSCALE || colorMode == COLOR_MODE_DUOTONE;
}

// Slot of a colour id in the combine's array, or -1 for an id the mode does
// not show.
int32_t slotOf(int16_t colorMode, int16_t id) {
  if (colorMode == COLOR_MODE_RGB || colorMode == COLOR_MODE_LAB) return id >= 0 && id <= 2 ? id : -1;
  // CMYK: cyan, magenta, yellow, black go to slots 2, 1, 0, 3, so that the
  // slots read yellow, magenta, cyan, black.
  static const int32_t CMYK_SLOTS[4] = {2, 1, 0, 3};
  if (colorMode == COLOR_MODE_CMYK) return id >= 0 && id <= 3 ? CMYK_SLOTS[id] : -1;
  return -1;
}

// The lightness, a and b planes of a Lab layer become red, green and blue
// planes, row by row through the host's Lab converter, as the composite's
// Lab rows are converted.
int32_t convertLabPlanes(BitmapHandle* const* slots) {
  const int32_t width = slots[0]->width;
  const int32_t height = slots[0]->height;
  ConverterSetup converter;
  PsdHeader lab{};
  lab.colorMode = COLOR_MODE_LAB;
  int32_t status = converter.create(lab);
  if (status != STATUS_OK) return status;
  const uint32_t pixels = static_cast<uint32_t>(width > 0 ? width : 1);
  HostBlock<uint8_t> input(TAG_LAYER);
  HostBlock<uint8_t> output(TAG_LAYER);
  HostBlock<uint8_t> row(TAG_LAYER);
  if (!input.allocate(3 * pixels, __LINE__) || !output.allocate(3 * pixels, __LINE__) ||
      !row.allocate(pixels, __LINE__)) {
    return STATUS_NO_MEMORY;
  }
  for (int32_t r = 0; r < height; ++r) {
    for (uint32_t k = 0; k < 3; ++k) {
      if (hostBitmapGetRowPart(slots[k], row.get(), r, 0, width) != width) return STATUS_FAILURE;
      for (uint32_t x = 0; x < pixels; ++x) input[3 * x + k] = row[x];
    }
    hostColorConvert(converter.converter(), input.get(), output.get(), width, 1, 0, 0);
    for (uint32_t k = 0; k < 3; ++k) {
      for (uint32_t x = 0; x < pixels; ++x) row[x] = output[3 * x + k];
      const int32_t stored = hostBitmapPutRowPart(slots[k], row.get(), r, 0, width);
      if (stored != width) return stored == STATUS_OK ? STATUS_FAILURE : stored;
    }
  }
  return STATUS_OK;
}

// Hands the planes to the host by colour mode: the transparency channel to
// the alpha bitmap, the colour channels to the destination. A layer with no
// colour channel of its mode has no picture and is refused before anything
// is handed over; so is a mode other than grayscale, duotone, RGB, CMYK and
// Lab.
int32_t combinePlanes(LayerInfo* layerInfo, BitmapHandle* destination, const LayerPlanes& planes,
                      const ChannelInfo* channels, uint32_t count, int16_t colorMode) {
  if (!isGreyMode(colorMode) && colorMode != COLOR_MODE_RGB && colorMode != COLOR_MODE_CMYK &&
      colorMode != COLOR_MODE_LAB) {
    return STATUS_BAD_FORMAT;
  }
  bool hasColor = false;
  for (uint32_t k = 0; k < count; ++k) {
    const int16_t id = channels[k].id;
    if (isGreyMode(colorMode) ? id == 0 : slotOf(colorMode, id) >= 0) hasColor = true;
  }
  if (!hasColor) return STATUS_BAD_FORMAT;

  const uint32_t slotCount = colorMode == COLOR_MODE_CMYK ? 4 : 3;
  HostBlock<BitmapHandle*> slots(TAG_LAYER);
  if (colorMode != COLOR_MODE_GRAYSCALE && !slots.allocate(slotCount, __LINE__)) return STATUS_NO_MEMORY;

  BitmapHandle* const alpha = layerInfo->alphaBitmap;
  for (uint32_t k = 0; k < count; ++k) {
    BitmapHandle* plane = planes.plane(k);
    const int16_t id = channels[k].id;
    int32_t status = STATUS_OK;
    if (id == CHANNEL_TRANSPARENCY) {
      if (alpha == nullptr) continue;
      plane->orientation = ORIENTATION_TOP_DOWN;
      status = hostBitmapCopy(alpha, plane, BITMAP_HANDLE_SIZE);
    } else if (isGreyMode(colorMode)) {
      if (id == 0) status = hostBitmapCopy(destination, plane, BITMAP_HANDLE_SIZE);
    } else {
      const int32_t slot = slotOf(colorMode, id);
      if (slot < 0) continue;
      // CMYK samples are stored as 255 - ink; the combine takes ink amounts.
      if (colorMode == COLOR_MODE_CMYK) status = hostBitmapInvert(plane);
      slots[static_cast<uint32_t>(slot)] = plane;
    }
    if (status != STATUS_OK) return status;
  }
  if (isGreyMode(colorMode)) return STATUS_OK;
  if (colorMode == COLOR_MODE_LAB) {
    // The converter needs all three of lightness, a and b.
    if (slots[0] == nullptr || slots[1] == nullptr || slots[2] == nullptr) return STATUS_BAD_FORMAT;
    const int32_t status = convertLabPlanes(slots.get());
    if (status != STATUS_OK) return status;
  }
  return hostPlanesCombine(destination, slots.get(), BITMAP_HANDLE_SIZE,
                           colorMode == COLOR_MODE_CMYK ? PLANES_KIND_CMYK : PLANES_KIND_RGB);
}

// The layer's name from its record, read before anything is delivered so
// that a failed read fails the load; the host's record gets it on success.
struct LayerName {
  char16_t units[LAYER_NAME_LENGTH] = {};

  int32_t read(HostFile file, const LayerDirectory& directory, const LayerRecord& record) {
    const int32_t found = currentPosition(file);
    const int32_t end = hostFileSeek(file, 0, HOST_SEEK_END);
    if (end < 0) return STATUS_READ_FAILED;
    BoundedReader reader(file, end);
    const int32_t status = readLayerName(&reader, record, directory.large, units, LAYER_NAME_LENGTH);
    hostFileSeek(file, found, HOST_SEEK_SET);
    return status;
  }

  // The record is packed: the name is copied byte by byte.
  void storeIn(LayerInfo* layerInfo) const {
    std::memcpy(reinterpret_cast<uint8_t*>(layerInfo) + offsetof(LayerInfo, name), units, sizeof units);
  }
};

}  // namespace

int32_t loadLayer(LayerInfo* layerInfo, HostFile file, BitmapHandle* destination,
                  const LayerDirectory& directory, uint32_t index, int16_t colorMode) {
  if (directory.records == nullptr || index >= directory.count) return STATUS_BAD_PARAMETER;
  const LayerRecord& record = directory.records[index];
  const uint32_t channelCount = record.channelCount;
  int64_t width = 0;
  int64_t height = 0;
  int32_t status = checkLayerRectangle(record, &width, &height);
  if (status != STATUS_OK) return status;

  LayerPlanes planes;
  if (!planes.allocate(channelCount)) return STATUS_NO_MEMORY;

  // The position to come back to, and the end of the file, which bounds
  // every size read from it.
  const int32_t found = currentPosition(file);
  const int32_t end = hostFileSeek(file, 0, HOST_SEEK_END);
  if (end < 0) return STATUS_READ_FAILED;
  BoundedReader reader(file, end);

  HostBlock<ChannelInfo> channels(TAG_LAYER);
  if (!channels.allocate(channelCount > 0 ? channelCount : 1, __LINE__)) return STATUS_NO_MEMORY;
  status = readChannelInfo(&reader, record, directory.large, channels.get());
  if (status != STATUS_OK) return status;

  // The blend block: key, opacity and clipping go to the host's record; the
  // signature is not compared with anything.
  uint8_t blend[BLEND_BLOCK_BYTES];
  status = reader.read(blend, BLEND_BLOCK_BYTES, STATUS_READ_FAILED);
  if (status != STATUS_OK) return status;
  std::memcpy(layerInfo->blendKey, blend + BLEND_KEY_OFFSET, sizeof layerInfo->blendKey);
  layerInfo->opacity = blend[OPACITY_OFFSET];
  layerInfo->clipping = blend[CLIPPING_OFFSET];

  // The mask block must be there; its values are the directory's.
  uint8_t mask[MASK_BLOCK_BYTES];
  status = reader.read(mask, LENGTH_FIELD_BYTES, STATUS_READ_FAILED);
  if (status != STATUS_OK) return status;
  if (loadS32(mask) > 0) {
    status = reader.seekTo(reader.position() - LENGTH_FIELD_BYTES);
    if (status == STATUS_OK) status = reader.read(mask, MASK_BLOCK_BYTES, STATUS_READ_FAILED);
    if (status != STATUS_OK) return status;
  }

  // The layer's channel image data, found from the stored lengths; each
  // channel is decoded within its own stored length.
  const ChannelFormat format{directory.depth, directory.large};
  status = checkPlaneBounds(&reader, record, channels.get(), format, width, height);
  if (status != STATUS_OK) return status;
  status = planes.create(static_cast<int32_t>(width), static_cast<int32_t>(height));
  int64_t channelAt = record.channelDataAt;
  for (uint32_t k = 0; status == STATUS_OK && k < channelCount; ++k) {
    const int64_t channelEnd = addLength(channelAt, channels[k].dataLength);
    BoundedReader channel(file, channelEnd < end ? channelEnd : end);
    status = channel.seekTo(channelAt);
    if (status == STATUS_OK) {
      status =
          decodeChannel(&channel, record, channels[k], PlaneTarget{planes.plane(k), width, height}, format);
    }
    channelAt = channelEnd;
  }
  if (status == STATUS_OK) {
    status = combinePlanes(layerInfo, destination, planes, channels.get(), channelCount, colorMode);
  }
  planes.freePlanes();
  if (status != STATUS_OK) return status;

  hostFileSeek(file, found, HOST_SEEK_SET);
  channels.release(__LINE__);
  return STATUS_OK;
}

int32_t loadLayerPath(LoadRequest* request, HostFile file, const PsdHeader& header, LayerPathBlocks* blocks,
                      LayerExit* exit) {
  LayerInfo* layerInfo = request->layerInfo;
  BitmapHandle* bitmap = request->bitmap;
  LayerPathBlocks& held = *blocks;
  const auto ended = [exit](LayerExit how, int32_t status) {
    *exit = how;
    return status;
  };
  if (layerInfo == nullptr || layerInfo->structSize != LAYER_INFO_SIZE) {
    return ended(LayerExit::BeforePicture, STATUS_BAD_PARAMETER);
  }
  if (!held.working.allocate(1, __LINE__)) return ended(LayerExit::BeforePicture, STATUS_NO_MEMORY);

  LayerDirectory directory{0, 0, nullptr};
  int32_t status = readLayerDirectory(file, &directory);
  if (status != STATUS_OK) return ended(LayerExit::BeforePicture, status);
  if (directory.count == 0) return ended(LayerExit::BeforePicture, STATUS_BAD_PARAMETER);
  const int32_t index = request->layerIndex;
  if (index < 0 || static_cast<uint32_t>(index) >= directory.count) {
    return ended(LayerExit::BeforePicture, STATUS_LAYER_OUT_OF_RANGE);
  }

  // Only the requested record is kept: the directory passed on holds it as
  // its one record.
  if (!held.records.allocate(1, __LINE__)) return ended(LayerExit::BeforePicture, STATUS_NO_MEMORY);
  status = readOneLayerRecord(file, directory, static_cast<uint32_t>(index), held.records.get());
  if (status != STATUS_OK) return ended(LayerExit::BeforePicture, status);
  directory.records = held.records.get();
  directory.count = 1;

  const LayerRecord record = directory.records[0];
  LayerName name;
  status = name.read(file, directory, record);
  if (status != STATUS_OK) return ended(LayerExit::BeforePicture, status);
  if (record.right <= record.left || record.bottom <= record.top) {
    name.storeIn(layerInfo);
    return ended(LayerExit::BeforePicture, STATUS_OK);
  }
  int64_t width = 0;
  int64_t height = 0;
  status = checkLayerRectangle(record, &width, &height);
  if (status != STATUS_OK) return ended(LayerExit::BeforePicture, status);
  // Every row goes to the host at its index: the destination must have room
  // for the layer's rows. A narrower destination is served: the row buffer
  // holds at least the host's bytesPerLine.
  if (bitmap->height < height) return ended(LayerExit::BeforePicture, STATUS_DESTINATION_TOO_SMALL);

  BitmapHandle* working = held.working.get();
  held.pictureBegun = true;
  status = loadLayer(layerInfo, file, working, directory, 0, header.colorMode);
  if (status != STATUS_OK) return ended(LayerExit::PictureFailed, status);

  // The picture at the destination's depth. A conversion that fails leaves
  // rows of another layout, which the host must never receive.
  status = hostBitmapConvert(working, working, working->structSize, bitmap->bitsPerPixel, HOST_CONVERT_METHOD,
                             0, 0, 0, 0, 0);
  if (status != STATUS_OK) return ended(LayerExit::PictureFailed, status);
  if (working->bitsPerPixel != bitmap->bitsPerPixel || working->width != width || working->height != height ||
      working->bytesPerLine < 0) {
    return ended(LayerExit::PictureFailed, STATUS_FAILURE);
  }
  // The host reads a row of its own bytesPerLine: the buffer holds at least
  // that much, zeroed beyond the layer's row.
  const int32_t rowBytes = working->bytesPerLine;
  const uint32_t bufferBytes =
      static_cast<uint32_t>(bitmap->bytesPerLine > rowBytes ? bitmap->bytesPerLine : rowBytes);
  if (!held.row.allocate(bufferBytes, __LINE__)) return ended(LayerExit::PictureFailed, STATUS_NO_MEMORY);

  uint8_t* row = held.row.get();
  const int32_t rows = working->height;
  for (int32_t r = 0; r < rows; ++r) {
    hostMemSet(row, 0, bufferBytes);
    if (hostBitmapGetRowPart(working, row, r, 0, rowBytes) != rowBytes)
      return ended(LayerExit::RowFailed, STATUS_FAILURE);
    status =
        request->rowCallback(request->callbackData, bitmap, row, rowFlagsFor(r, rows), r, 1, request->flags);
    if (status != STATUS_OK) return ended(LayerExit::RowFailed, status);
  }

  layerInfo->structSize = LAYER_INFO_SIZE;
  layerInfo->top = record.top;
  layerInfo->left = record.left;
  name.storeIn(layerInfo);
  return ended(LayerExit::Delivered, STATUS_OK);
}

}  // namespace psd
