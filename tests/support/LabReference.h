// The reference conversion of Lab to sRGB that the interop tests hold the
// module and the peers to: the CIE formulas with the Bradford adaptation
// from D50 to D65, computed in double precision.
#pragma once

#include <algorithm>
#include <cmath>

namespace psdtest {

// Lab as stored in 8 bits (L 0..255, a and b offset by 128, D50) to 8-bit
// sRGB.
inline void labToSrgb(int L8, int a8, int b8, int rgb[3]) {
  const double L = L8 * 100.0 / 255.0, a = a8 - 128.0, b = b8 - 128.0;
  const double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  const double epsilon = 216.0 / 24389, kappa = 24389.0 / 27;
  auto inverse = [&](double t) { return t * t * t > epsilon ? t * t * t : (116 * t - 16) / kappa; };
  const double X50 = 0.96422 * inverse(fx);
  const double Y50 = L > kappa * epsilon ? fy * fy * fy : L / kappa;
  const double Z50 = 0.82521 * inverse(fz);
  const double X = 0.9555766 * X50 - 0.0230393 * Y50 + 0.0631636 * Z50;
  const double Y = -0.0282895 * X50 + 1.0099416 * Y50 + 0.0210077 * Z50;
  const double Z = 0.0122982 * X50 - 0.0204830 * Y50 + 1.3299098 * Z50;
  const double linear[3] = {3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z,
                            -0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z,
                            0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z};
  for (int i = 0; i < 3; ++i) {
    const double c = std::min(1.0, std::max(0.0, linear[i]));
    const double encoded = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    rgb[i] = static_cast<int>(std::lround(255 * encoded));
  }
}

}  // namespace psdtest
