// The fixed header of a PSD file and the compression word of its image
// data, read by the tool itself: the module's statuses do not say which of
// several faults it found, and the tool's messages and depth choices need
// the file's own colour mode, channels and depth.
#pragma once

#include <cstdint>
#include <string>

struct PsdHeader {
  bool complete = false;  // the 26 header bytes were there
  bool signatureOk = false;
  int version = 0;
  int channels = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  int depth = 0;
  int colorMode = 0;
  // The image data's compression word: -1 where the sections could not be
  // walked to it.
  int compression = -1;
  // The version info resource's (1057) hasRealMergedData; true without it.
  bool hasRealMergedData = true;
};

// Reads from an open descriptor (its position is not used or changed).
PsdHeader readPsdHeader(int fd);

// The colour mode's name ("grayscale", "RGB", ...), or its number.
std::string colorModeName(int mode);

// The values of the compression word.
constexpr int PSD_COMPRESSION_RAW = 0;
constexpr int PSD_COMPRESSION_PACKBITS = 1;
constexpr int PSD_COMPRESSION_ZIP = 2;
constexpr int PSD_COMPRESSION_ZIP_PREDICTED = 3;
