// The records a host passes to the three entry points, and the entry points
// themselves.
#pragma once

#include "HostTypes.h"

#if defined(_WIN32)
#define FILTER_API __declspec(dllexport)
#else
#define FILTER_API __attribute__((visibility("default")))
#endif

HOST_CONSTANT(int32_t, FORMAT_CODE_PSD, 76)
HOST_CONSTANT(int, COMPRESSION_TEXT_LENGTH, 20)

HOST_CONSTANT(int32_t, COLOR_SPACE_OTHER, 0)
HOST_CONSTANT(int32_t, COLOR_SPACE_CMYK, 2)
HOST_CONSTANT(int32_t, COLOR_SPACE_LAB, 3)

// Row flags handed to the row callback.
HOST_CONSTANT(int32_t, ROW_FLAGS_ALWAYS, 3)
HOST_CONSTANT(int32_t, ROW_FLAG_FIRST, 4)
HOST_CONSTANT(int32_t, ROW_FLAG_LAST, 8)

// fltSave sets this bit of the request's flags for a 24-bit source saved at 24.
HOST_CONSTANT(uint32_t, SAVE_FLAG_SOURCE_IS_24_BIT, 0x400)

typedef struct LoadRequest LoadRequest;

// The file-information record that fltInfo fills.
typedef struct FileInfo {
  int32_t format;
  int32_t width;
  int32_t height;
  int32_t bitsPerPixel;
  uint32_t imageSize;
  char16_t compression[COMPRESSION_TEXT_LENGTH];
  int32_t firstFixedValue;
  int32_t sixteenBitCode;
  int32_t secondFixedValue;
  int32_t xResolution;
  int32_t yResolution;
  int32_t layerCount;
  int32_t colorSpace;
  int32_t hostReserved[4];  // the host's; the module never touches it
} FileInfo;

typedef struct InfoRequest {
  HostFile file;
  FileInfo* fileInfo;
  LoadRequest* loadOptions;
} InfoRequest;

// Receives one finished row: callbackData, bitmap, pixel row, row flags, row
// index (0 is the top row), rows passed (always 1), flags.
typedef int32_t(HOST_CALL* RowCallback)(uint32_t callbackData, BitmapHandle* bitmap, uint8_t* row,
                                        int32_t rowFlags, int32_t rowIndex, int32_t rowCount, int32_t flags);

struct LoadRequest {
  const char16_t* fileName;
  BitmapHandle* bitmap;
  RowCallback rowCallback;
  int32_t flags;
  uint32_t callbackData;
  int32_t layerIndex;
  LayerInfo* layerInfo;
};

typedef int32_t(HOST_CALL* SaveStartCallback)(BitmapHandle* bitmap, BitmapHandle** saveBitmap,
                                              int32_t bitsPerPixel, uint32_t* flagsCopy, uint8_t** rowBuffer,
                                              int32_t one, uint32_t callbackData1, uint32_t callbackData2,
                                              uint8_t** paletteBlock);
typedef int32_t(HOST_CALL* GetRowCallback)(BitmapHandle* bitmap, BitmapHandle* saveBitmap, uint8_t* rowBuffer,
                                           int32_t row, int32_t one, uint32_t flags, uint32_t callbackData1,
                                           uint32_t callbackData2, uint8_t* paletteBlock);
typedef int32_t(HOST_CALL* SaveEndCallback)(BitmapHandle* bitmap, BitmapHandle** saveBitmap,
                                            uint32_t* flagsCopy, uint8_t** rowBuffer, uint8_t** paletteBlock);

// The palette block that the start callback hands back: 8 bytes the module
// does not read, then 256 entries.
HOST_CONSTANT(int, PALETTE_BLOCK_HEADER_BYTES, 8)

typedef struct SaveRequest {
  const char16_t* fileName;
  BitmapHandle* bitmap;
  int32_t bitsPerPixel;
  uint32_t flags;
  uint32_t callbackData1;
  uint32_t callbackData2;
  BitmapList bitmapList;
  LayerInfo* layerInfo;
  int32_t layerCount;
  SaveStartCallback saveStartCallback;
  SaveEndCallback saveEndCallback;
  GetRowCallback getRowCallback;
} SaveRequest;

HOST_EXTERN_C_BEGIN
FILTER_API int32_t HOST_CALL fltInfo(InfoRequest* request);
FILTER_API int32_t HOST_CALL fltLoad(LoadRequest* request);
FILTER_API int32_t HOST_CALL fltSave(SaveRequest* request);
HOST_EXTERN_C_END

// Function pointer types, for hosts that load the module at run time.
typedef int32_t(HOST_CALL* FltInfoFunction)(InfoRequest*);
typedef int32_t(HOST_CALL* FltLoadFunction)(LoadRequest*);
typedef int32_t(HOST_CALL* FltSaveFunction)(SaveRequest*);
