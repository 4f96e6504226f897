// Lab (D50) -> XYZ (D50) -> linear sRGB -> sRGB transfer curve. The matrix
// from XYZ to linear RGB is derived once from sRGB's primaries and D65 white,
// adapted to D50 with the Bradford cone response, so that D50 white maps to
// RGB white exactly.
#include "hostkit/LabFormula.h"

#include <cmath>

namespace hostkit {
namespace {

struct Matrix {
  double m[3][3];
};

Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
  return r;
}

Matrix invert(const Matrix& a) {
  const auto& m = a.m;
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix r{};
  r.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  r.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  r.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  r.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

void apply(const Matrix& a, const double in[3], double out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = a.m[i][0] * in[0] + a.m[i][1] * in[1] + a.m[i][2] * in[2];
}

// The ICC's D50 illuminant, the white of the Lab data.
constexpr double kD50[3] = {0.9642, 1.0, 0.8249};

// XYZ (D50) to linear sRGB.
Matrix xyzToLinearRgb() {
  const double primaries[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
  const double whiteX = 0.3127, whiteY = 0.3290;
  const double d65[3] = {whiteX / whiteY, 1.0, (1.0 - whiteX - whiteY) / whiteY};
  // Columns: the primaries' XYZ, scaled so that they add up to the white.
  Matrix xyz{};
  for (int c = 0; c < 3; ++c) {
    const double x = primaries[c][0], y = primaries[c][1];
    xyz.m[0][c] = x / y;
    xyz.m[1][c] = 1.0;
    xyz.m[2][c] = (1.0 - x - y) / y;
  }
  double scale[3];
  apply(invert(xyz), d65, scale);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) xyz.m[r][c] *= scale[c];
  // Bradford: D65 to D50 in cone space.
  const Matrix bradford{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  double coneSource[3], coneTarget[3];
  apply(bradford, d65, coneSource);
  apply(bradford, kD50, coneTarget);
  Matrix gain{};
  for (int i = 0; i < 3; ++i) gain.m[i][i] = coneTarget[i] / coneSource[i];
  const Matrix adapt = multiply(invert(bradford), multiply(gain, bradford));
  return invert(multiply(adapt, xyz));
}

double labInverse(double t) {
  constexpr double delta = 6.0 / 29.0;
  return t > delta ? t * t * t : 3.0 * delta * delta * (t - 4.0 / 29.0);
}

uint8_t encode(double linear) {
  if (!(linear > 0.0)) return 0;  // also NaN
  if (linear >= 1.0) return 255;
  const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::lround(v * 255.0));
}

}  // namespace

void labToSrgb(const uint8_t* source, uint8_t* destination, int32_t pixelCount) {
  static const Matrix toRgb = xyzToLinearRgb();
  for (int32_t i = 0; i < pixelCount; ++i) {
    const uint8_t* in = source + 3 * static_cast<size_t>(i);
    const double lightness = in[0] * (100.0 / 255.0);
    const double fy = (lightness + 16.0) / 116.0;
    const double fx = fy + (in[1] - 128.0) / 500.0;
    const double fz = fy - (in[2] - 128.0) / 200.0;
    const double xyz[3] = {kD50[0] * labInverse(fx), kD50[1] * labInverse(fy), kD50[2] * labInverse(fz)};
    double rgb[3];
    apply(toRgb, xyz, rgb);
    uint8_t* out = destination + 3 * static_cast<size_t>(i);
    out[0] = encode(rgb[0]);
    out[1] = encode(rgb[1]);
    out[2] = encode(rgb[2]);
  }
}

}  // namespace hostkit
