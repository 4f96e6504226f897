// JPEG input of `save` through libjpeg (grey, RGB and CMYK JPEGs).
#pragma once

#include <cstdio>
#include <string>

#include "tools/psdfilter/ImageInput.h"

bool readJpeg(FILE* file, Image* image, std::string* error);
