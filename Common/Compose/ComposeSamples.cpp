/*
 * Extracts one channel from a row of interleaved float pixels, each holding premultiplied colours
 * followed by alpha, and writes it as 8-bit, 16-bit or float samples. All three writers share one
 * per-pixel conversion, which either lays the colour over white or divides the alpha out.
 */
#include "Common/Compose/ComposeSamples.h"

namespace psd {

namespace {

// A premultiplied 0.25 at alpha 0.5 gives 0.75 over a white of 1, or 0.5 as straight colour. The
// channel index equal to colourChannels asks for alpha, which is 1 over white.
float channelValue(const float* pixel, int32_t colourChannels, int32_t channel, Backdrop backdrop,
                   float white) {
  const float alpha = pixel[colourChannels];
  if (channel == colourChannels) return backdrop == Backdrop::White ? 1.0f : alpha;
  const float premultiplied = pixel[channel];
  if (backdrop == Backdrop::White) return premultiplied + (1.0f - alpha) * white;
  // Zero alpha leaves no colour to recover, so 0 avoids the division.
  return alpha > 0.0f ? premultiplied / alpha : 0.0f;
}

// The stride counts samples of the output type, not bytes, so a caller can fill interleaved output
// one channel at a time.
template <typename Sample>
void storeChannel(const float* row, int32_t count, int32_t colourChannels, int32_t channel, Backdrop backdrop,
                  Sample* out, int32_t stride, float scale, float white) {
  const int32_t pixelStride = colourChannels + 1;
  for (int32_t i = 0; i < count; ++i) {
    float v =
        channelValue(row + static_cast<int64_t>(i) * pixelStride, colourChannels, channel, backdrop, white);
    // Dividing by a small alpha can overshoot 1, and a value out of the sample's range must not
    // reach the integer cast.
    v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    // v is clamped to [0, 1], so adding a half and truncating rounds to nearest.
    out[static_cast<int64_t>(i) * stride] =
        static_cast<Sample>(v * scale + 0.5f);  // NOLINT(bugprone-incorrect-roundings)
  }
}

}  // namespace

void storeChannel8(const float* row, int32_t count, int32_t colourChannels, int32_t channel,
                   Backdrop backdrop, uint8_t* out, int32_t stride, float white) {
  storeChannel(row, count, colourChannels, channel, backdrop, out, stride, 255.0f, white);
}

void storeChannel16(const float* row, int32_t count, int32_t colourChannels, int32_t channel,
                    Backdrop backdrop, uint16_t* out, int32_t stride, float white) {
  storeChannel(row, count, colourChannels, channel, backdrop, out, stride, 65535.0f, white);
}

// Writes samples back to back and unclamped, so values outside [0, 1] survive; white is fixed at
// 1.
void storeChannelFloat(const float* row, int32_t count, int32_t colourChannels, int32_t channel,
                       Backdrop backdrop, float* out) {
  const int32_t pixelStride = colourChannels + 1;
  for (int32_t i = 0; i < count; ++i)
    out[i] =
        channelValue(row + static_cast<int64_t>(i) * pixelStride, colourChannels, channel, backdrop, 1.0f);
}

}  // namespace psd
