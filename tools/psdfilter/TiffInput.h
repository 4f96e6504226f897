// TIFF input of `save` through libtiff (any layout libtiff can turn into
// 8-bit RGBA).
#pragma once

#include <cstdio>
#include <string>

#include "tools/psdfilter/ImageInput.h"

bool readTiff(FILE* file, Image* image, std::string* error);
