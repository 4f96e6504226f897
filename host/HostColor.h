// The host's colour services: colour converters, and the combining,
// splitting and inverting of 8-bit plane bitmaps.
#pragma once

#include "HostKernel.h"

typedef void* HostColorConverter;

HOST_CONSTANT(int32_t, CONVERTER_KIND_CMYK, 2)
HOST_CONSTANT(int32_t, CONVERTER_KIND_LAB, 7)

HOST_CONSTANT(int32_t, PLANES_KIND_RGB, 0)   // red, green, blue
HOST_CONSTANT(int32_t, PLANES_KIND_CMYK, 1)  // yellow, magenta, cyan, black (already inverted)

HOST_CONSTANT(int32_t, CONVERTER_PARAMETERS_SIZE, 1624)

// The converter parameter record. Its members keep the order and values of
// the 32-bit record (1624 bytes, pointers at 8, 1604 and 1612); on a 64-bit
// build the pointer slots widen and the members behind them move, while the
// size member still holds 1624.
typedef struct ColorConverterParameters {
  int32_t structSize;       // 1624
  int32_t inputSpace;       // 2 CMYK, 1 Lab
  void* sourceDescription;  // block A
  uint8_t reserved1[1604 - 8 - 4];
  void* cmykDescription;  // block B (CMYK), else null
  int32_t reserved2;
  void* labDescription;     // block C (Lab), else null
  int32_t inputSpaceAgain;  // 2 CMYK, 1 Lab
  int32_t bitsPerSample;    // 8
} ColorConverterParameters;
#if UINTPTR_MAX == 0xFFFFFFFFu
HOST_STATIC_ASSERT(sizeof(ColorConverterParameters) == CONVERTER_PARAMETERS_SIZE, "1624-byte record");
HOST_STATIC_ASSERT(offsetof(ColorConverterParameters, cmykDescription) == 1604, "block B at 1604");
HOST_STATIC_ASSERT(offsetof(ColorConverterParameters, labDescription) == 1612, "block C at 1612");
HOST_STATIC_ASSERT(offsetof(ColorConverterParameters, inputSpaceAgain) == 1616, "member at 1616");
HOST_STATIC_ASSERT(offsetof(ColorConverterParameters, bitsPerSample) == 1620, "member at 1620");
#endif
HOST_STATIC_ASSERT(offsetof(ColorConverterParameters, sourceDescription) == 8, "block A at 8");

// Block A (20 bytes): first member 50, the rest 0.
typedef struct ConverterSourceBlock {
  int32_t value;  // 50
  int32_t reserved[4];
} ConverterSourceBlock;
HOST_STATIC_ASSERT(sizeof(ConverterSourceBlock) == 20, "block A is 20 bytes");

// Block B (12 bytes): 12, 250, 1.
typedef struct ConverterCmykBlock {
  int32_t structSize;  // 12
  int32_t inkLimit;    // 250
  int32_t mode;        // 1
} ConverterCmykBlock;
HOST_STATIC_ASSERT(sizeof(ConverterCmykBlock) == 12, "block B is 12 bytes");

// Block C (32 bytes): 32, 16, 0, 100, 130, 260, 130, 260.
typedef struct ConverterLabBlock {
  int32_t structSize;    // 32
  int32_t bits;          // 16
  int32_t lightnessMin;  // 0
  int32_t lightnessMax;  // 100
  int32_t aOffset;       // 130
  int32_t aRange;        // 260
  int32_t bOffset;       // 130
  int32_t bRange;        // 260
} ConverterLabBlock;
HOST_STATIC_ASSERT(sizeof(ConverterLabBlock) == 32, "block C is 32 bytes");

HOST_EXTERN_C_BEGIN

HOSTKIT_API int32_t HOST_CALL hostColorConverterCreate(HostColorConverter* converter, int32_t kind,
                                                       int32_t reserved,
                                                       ColorConverterParameters* parameters);
HOSTKIT_API int32_t HOST_CALL hostColorConvert(HostColorConverter converter, const void* source,
                                               void* destination, int32_t pixelCount, int32_t mode,
                                               int32_t reserved1, int32_t reserved2);
HOSTKIT_API int32_t HOST_CALL hostColorConverterFree(HostColorConverter converter);

HOSTKIT_API int32_t HOST_CALL hostPlanesCombine(BitmapHandle* destination, BitmapHandle* const* planes,
                                                int32_t structSize, int32_t kind);
HOSTKIT_API int32_t HOST_CALL hostPlanesSplit(const BitmapHandle* source, BitmapHandle* const* planes,
                                              int32_t structSize, int32_t kind);
HOSTKIT_API int32_t HOST_CALL hostBitmapInvert(BitmapHandle* plane);

HOST_EXTERN_C_END
