// Which depths `load` offers for a file: only those it can turn into a
// correct picture of the file. The module delivers some depths as the file
// holds them; the tool widens 8-bit samples to 16 bits itself (exact).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/psdfilter/PsdHeader.h"

struct DepthChoice {
  int32_t output = 0;       // the depth asked for (bits per pixel of the picture)
  int32_t destination = 0;  // the depth the module delivers
  bool widen = false;       // 8-bit samples written as 16-bit ones
};

// The depths for a file, the default first; empty when none gives a correct
// picture. reported: the bits per pixel fltInfo gave.
std::vector<DepthChoice> depthChoices(const PsdHeader& header, int32_t reported);

// "24, 32 or 48".
std::string depthList(const std::vector<DepthChoice>& choices);
