// A minimal host of the PSD filter module: probes a file with fltInfo, loads
// its composite image at 24 bits per pixel with fltLoad, saves that image as
// a new PSD file with fltSave and probes the new file. It uses only the
// installed headers: the records and entry points (host/FilterRecords.h) and
// the host services of the stand-in host (hostkit/Hostkit.h).
//
// usage: host_example INPUT.psd OUTPUT.psd
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"

namespace {

// Wide (UTF-16) names for the module; ASCII is enough for the example.
std::u16string wide(const char* text) {
  std::u16string out;
  for (; *text != 0; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

// What the callbacks need. The bitmap comes first: the module hands the
// callbacks the host's bitmap pointer, from which they find the rest.
struct Image {
  BitmapHandle bitmap{};
  std::vector<uint8_t> pixels;  // height rows of bitmap.bytesPerLine bytes
};

Image* imageOf(BitmapHandle* bitmap) { return reinterpret_cast<Image*>(bitmap); }

// fltLoad: one call per row, top row first. The row is the module's and
// valid only during the call: copy it.
int32_t HOST_CALL receiveRow(uint32_t, BitmapHandle* bitmap, uint8_t* row, int32_t rowFlags, int32_t rowIndex,
                             int32_t, int32_t) {
  Image* image = imageOf(bitmap);
  if (rowIndex < 0 || rowIndex >= bitmap->height) return STATUS_BAD_PARAMETER;
  (void)rowFlags;  // 4: the first row, 8: the last
  std::memcpy(&image->pixels[static_cast<size_t>(rowIndex) * static_cast<size_t>(bitmap->bytesPerLine)], row,
              static_cast<size_t>(bitmap->bytesPerLine));
  return STATUS_OK;  // anything else ends the load with that value
}

// fltSave: what the host hands the module for the whole save.
struct SaveState {
  BitmapHandle rows{};             // how the rows will come
  std::vector<uint8_t> rowBuffer;  // one row
  std::vector<uint8_t> paletteBlock = std::vector<uint8_t>(PALETTE_BLOCK_HEADER_BYTES + 256 * 4);
};
SaveState gSave;  // one save at a time in this example

int32_t HOST_CALL startSave(BitmapHandle* bitmap, BitmapHandle** saveBitmap, int32_t bitsPerPixel, uint32_t*,
                            uint8_t** rowBuffer, int32_t, uint32_t, uint32_t, uint8_t** paletteBlock) {
  if (bitsPerPixel != 24 || bitmap->bitsPerPixel != 24) return STATUS_BAD_BITS_PER_PIXEL;
  hostkit::describeBitmap(&gSave.rows, bitmap->width, bitmap->height, 24);
  gSave.rows.xResolution = 72;
  gSave.rows.yResolution = 72;
  gSave.rowBuffer.assign(static_cast<size_t>(gSave.rows.bytesPerLine), 0);
  *saveBitmap = &gSave.rows;
  *rowBuffer = gSave.rowBuffer.data();
  *paletteBlock = gSave.paletteBlock.data();  // read only for 1- and 8-bit saves
  return STATUS_OK;
}

int32_t HOST_CALL giveRow(BitmapHandle* bitmap, BitmapHandle*, uint8_t* rowBuffer, int32_t row, int32_t,
                          uint32_t, uint32_t, uint32_t, uint8_t*) {
  Image* image = imageOf(bitmap);
  if (row < 0 || row >= bitmap->height) return STATUS_BAD_PARAMETER;
  std::memcpy(rowBuffer, &image->pixels[static_cast<size_t>(row) * static_cast<size_t>(bitmap->bytesPerLine)],
              static_cast<size_t>(bitmap->bytesPerLine));
  return STATUS_OK;
}

int32_t HOST_CALL endSave(BitmapHandle*, BitmapHandle**, uint32_t*, uint8_t**, uint8_t**) {
  gSave.rowBuffer.clear();
  return STATUS_OK;
}

int32_t probe(const std::u16string& name, FileInfo* info) {
  // fltInfo works on a file the host has opened, and leaves it open.
  const HostFile file = hostFileOpen(name.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  if (file == INVALID_HOST_FILE) return STATUS_OPEN_FAILED;
  InfoRequest request{file, info, nullptr};
  const int32_t status = fltInfo(&request);
  hostFileClose(file);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: host_example INPUT.psd OUTPUT.psd\n");
    return 2;
  }
  const std::u16string input = wide(argv[1]);
  const std::u16string output = wide(argv[2]);

  FileInfo info{};
  int32_t status = probe(input, &info);
  if (status != STATUS_OK) {
    std::fprintf(stderr, "fltInfo: status %d\n", status);
    return 1;
  }
  std::printf("width: %d\nheight: %d\nbits-per-pixel: %d\nlayers: %d\n", info.width, info.height,
              info.bitsPerPixel, info.layerCount);

  // The destination describes the rows wanted; its storage is the host's
  // business (here: none, the rows are copied as they come).
  Image image;
  hostkit::describeBitmap(&image.bitmap, info.width, info.height, 24);
  image.pixels.assign(static_cast<size_t>(image.bitmap.bytesPerLine) * static_cast<size_t>(info.height), 0);
  LoadRequest load{};
  load.fileName = input.c_str();
  load.bitmap = &image.bitmap;
  load.rowCallback = receiveRow;
  status = fltLoad(&load);
  hostkit::disposeBitmap(&image.bitmap);
  if (status != STATUS_OK) {
    std::fprintf(stderr, "fltLoad: status %d\n", status);
    return 1;
  }
  std::printf("first pixel: %u %u %u\n", image.pixels[0], image.pixels[1], image.pixels[2]);

  hostkit::describeBitmap(&image.bitmap, info.width, info.height, 24);
  SaveRequest save{};
  save.fileName = output.c_str();
  save.bitmap = &image.bitmap;
  save.bitsPerPixel = 24;
  save.saveStartCallback = startSave;
  save.getRowCallback = giveRow;
  save.saveEndCallback = endSave;
  status = fltSave(&save);
  if (status != STATUS_OK) {
    std::fprintf(stderr, "fltSave: status %d\n", status);
    return 1;
  }
  FileInfo saved{};
  status = probe(output, &saved);
  if (status != STATUS_OK || saved.width != info.width || saved.height != info.height ||
      saved.bitsPerPixel != 24) {
    std::fprintf(stderr, "the saved file does not read back (status %d)\n", status);
    return 1;
  }
  std::printf("saved: %dx%d at %d bits per pixel\n", saved.width, saved.height, saved.bitsPerPixel);
  // Every block the module allocated was freed, every file it opened closed.
  if (hostkit::liveBlockCount() != 0 || hostkit::openFileCount() != 0) {
    std::fprintf(stderr, "the module left blocks or files behind\n");
    return 1;
  }
  return 0;
}
