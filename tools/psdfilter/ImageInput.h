// The images `save` reads, decoded whole into 8-bit samples: PNG, JPEG,
// TIFF, PNM (P1 to P6) and PAM, from a file or from standard input ("-").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/HostTypes.h"

struct Rgba {
  uint8_t r, g, b, a;
};

// An input image with 8-bit samples: either palette indices with their
// palette, or `channels` samples a pixel (1 grey, 2 grey + alpha, 3 RGB,
// 4 RGBA).
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int channels = 0;
  bool indexed = false;
  std::vector<Rgba> palette;  // indexed images: the file's entries with their alpha
  std::vector<uint8_t> samples;
  bool hasResolution = false;
  int32_t dpiX = 0;
  int32_t dpiY = 0;
  // The pixels went straight into the 24-bit bitmap the caller offered
  // (samples stays empty).
  bool inBitmap = false;
  // The file's samples had 16 bits and were reduced to 8.
  bool reducedFrom16 = false;

  bool hasAlpha() const {
    if (indexed) {
      for (const Rgba& e : palette) {
        if (e.a != 255) return true;
      }
      return false;
    }
    return channels == 2 || channels == 4;
  }
  bool isGrey() const { return !indexed && (channels == 1 || channels == 2); }

  // The pixel's colour and alpha.
  Rgba pixel(int32_t x, int32_t y) const {
    const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
    if (indexed) {
      const uint8_t index = samples[i];
      return index < palette.size() ? palette[index] : Rgba{0, 0, 0, 255};
    }
    const uint8_t* p = &samples[i * static_cast<size_t>(channels)];
    switch (channels) {
      case 1:
        return Rgba{p[0], p[0], p[0], 255};
      case 2:
        return Rgba{p[0], p[0], p[0], p[1]};
      case 3:
        return Rgba{p[0], p[1], p[2], 255};
      default:
        return Rgba{p[0], p[1], p[2], p[3]};
    }
  }
};

// Reads the image at path ("-": standard input). rgbTarget, when not null:
// an 8-bit RGB PAM or PPM is read row by row straight into it as a new
// 24-bit bitmap (image->inBitmap), which saves a copy of the whole image.
bool readImage(const std::string& path, Image* image, std::string* error, BitmapHandle* rgbTarget = nullptr);
