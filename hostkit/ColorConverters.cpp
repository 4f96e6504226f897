// Colour converters: CMYK and Lab rows to 24-bit RGB (red, green, blue).
//
// CMYK input is four ink amounts per pixel (255 full ink); without a profile
// it goes through the uncalibrated formula R = (255 - C)(255 - K) / 255
// (rounded), G with M, B with Y. Lab input is three bytes per pixel as 8-bit
// Lab is stored (L 0..255 for 0..100, a and b offset by 128); LittleCMS
// converts it from D50 Lab to sRGB with the relative colorimetric intent.
//
// The transform runs the full-precision pipeline (no precalculated table):
// LittleCMS's table for Lab input errs by up to tens of levels near the edge
// of the sRGB gamut and leaves L 100 short of white, while the full pipeline
// matches the CIE formulas to a level and costs little to create. Its
// one-pixel cache makes runs of one colour cheap.
//
// Each converter owns its LittleCMS context and transform (made once, at
// creation), so converters on different threads share nothing; the global
// counters are atomics or sit with the record of recording converters behind
// a mutex.
// A build without LittleCMS (Windows) converts Lab by the CIE formulas
// instead (hostkit/LabFormula.cpp).
#if defined(HOSTKIT_HAVE_LCMS2)
#include <lcms2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "hostkit/Faults.h"
#include "hostkit/LabFormula.h"
#include "hostkit/ReleaseJournal.h"

namespace hostkit::detail {
namespace {

constexpr uint32_t kConverterMagic = 0x43564E56;

struct Converter {
  uint32_t magic = kConverterMagic;
  int32_t kind = 0;
  bool recording = false;
#if defined(HOSTKIT_HAVE_LCMS2)
  cmsContext context = nullptr;
  cmsHTRANSFORM transform = nullptr;
#endif
};

std::atomic<bool> gRecording{false};
std::atomic<int32_t> gLastKind{0};

struct Registry {
  std::mutex mutex;
  std::unordered_set<const Converter*> live;
  std::vector<uint8_t> record;
};

// Never destroyed: a converter may be freed during static destruction.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

int inputStride(int32_t kind) { return kind == CONVERTER_KIND_CMYK ? 4 : 3; }

uint8_t uncalibrated(uint32_t ink, uint32_t black) {
  return static_cast<uint8_t>(((255 - ink) * (255 - black) + 127) / 255);
}

// The formula above for every ink amount under every black amount (64 KiB):
// a row costs three look-ups per pixel instead of three divisions.
struct UncalibratedTable {
  uint8_t byBlack[256][256];
  UncalibratedTable() {
    for (uint32_t black = 0; black < 256; ++black) {
      for (uint32_t ink = 0; ink < 256; ++ink) byBlack[black][ink] = uncalibrated(ink, black);
    }
  }
};

const UncalibratedTable& uncalibratedTable() {
  static const UncalibratedTable table;
  return table;
}

void destroy(Converter* converter) {
#if defined(HOSTKIT_HAVE_LCMS2)
  if (converter->transform != nullptr) cmsDeleteTransform(converter->transform);
  if (converter->context != nullptr) cmsDeleteContext(converter->context);
#endif
  converter->magic = 0;
  delete converter;
}

#if defined(HOSTKIT_HAVE_LCMS2)
bool makeLabTransform(Converter* converter) {
  converter->context = cmsCreateContext(nullptr, nullptr);
  if (converter->context == nullptr) return false;
  cmsHPROFILE lab = cmsCreateLab4ProfileTHR(converter->context, nullptr);  // D50
  cmsHPROFILE srgb = cmsCreate_sRGBProfileTHR(converter->context);
  if (lab != nullptr && srgb != nullptr) {
    converter->transform = cmsCreateTransformTHR(converter->context, lab, TYPE_Lab_8, srgb, TYPE_RGB_8,
                                                 INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  }
  if (lab != nullptr) cmsCloseProfile(lab);
  if (srgb != nullptr) cmsCloseProfile(srgb);
  return converter->transform != nullptr;
}
#else
bool makeLabTransform(Converter*) { return true; }
#endif

}  // namespace
}  // namespace hostkit::detail

using namespace hostkit::detail;

extern "C" {

int32_t HOST_CALL hostColorConverterCreate(HostColorConverter* converter, int32_t kind, int32_t,
                                           ColorConverterParameters* parameters) {
  if (parameters != nullptr && parameters->structSize == CONVERTER_PARAMETERS_SIZE) {
    hostkit::detail::journalNameIfUnnamed(parameters->sourceDescription, "converter source");
    hostkit::detail::journalNameIfUnnamed(parameters->cmykDescription, "converter CMYK");
    hostkit::detail::journalNameIfUnnamed(parameters->labDescription, "converter Lab");
  }
  int32_t value = 0;
  if (countCall(hostkit::Service::ConverterCreate, &value)) return value;
  gLastKind.store(kind);
  if (converter == nullptr) return STATUS_BAD_PARAMETER;
  *converter = nullptr;
  if ((kind != CONVERTER_KIND_CMYK && kind != CONVERTER_KIND_LAB) || parameters == nullptr ||
      parameters->structSize != CONVERTER_PARAMETERS_SIZE) {
    return STATUS_BAD_PARAMETER;
  }
  auto* made = new (std::nothrow) Converter;
  if (made == nullptr) return STATUS_NO_MEMORY;
  made->kind = kind;
  made->recording = gRecording.load();
  if (kind == CONVERTER_KIND_LAB && !made->recording && !makeLabTransform(made)) {
    destroy(made);
    return STATUS_NO_MEMORY;
  }
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    try {
      r.live.insert(made);
    } catch (const std::bad_alloc&) {
      destroy(made);
      return STATUS_NO_MEMORY;
    }
  }
  *converter = made;
  return STATUS_OK;
}

int32_t HOST_CALL hostColorConvert(HostColorConverter handle, const void* source, void* destination,
                                   int32_t pixelCount, int32_t, int32_t, int32_t) {
  auto* converter = static_cast<Converter*>(handle);
  if (converter == nullptr || converter->magic != kConverterMagic || pixelCount < 0)
    return STATUS_BAD_PARAMETER;
  if (pixelCount == 0) return STATUS_OK;
  if (source == nullptr || destination == nullptr) return STATUS_BAD_PARAMETER;
  const auto count = static_cast<size_t>(pixelCount);
  if (converter->recording) {
    const size_t bytes = count * static_cast<size_t>(inputStride(converter->kind));
    const auto* in = static_cast<const uint8_t*>(source);
    {
      Registry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      try {
        r.record.insert(r.record.end(), in, in + bytes);
      } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
      }
    }
    std::memmove(destination, source, bytes);
    return STATUS_OK;
  }
  if (converter->kind == CONVERTER_KIND_LAB) {
#if defined(HOSTKIT_HAVE_LCMS2)
    cmsDoTransform(converter->transform, source, destination, static_cast<cmsUInt32Number>(pixelCount));
#else
    hostkit::labToSrgb(static_cast<const uint8_t*>(source), static_cast<uint8_t*>(destination), pixelCount);
#endif
    return STATUS_OK;
  }
  // Front to back: pixel i is read (bytes 4i..4i+3) before its output (3i..3i+2)
  // or any later one is written, so source and destination may be the same.
  const auto* in = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(destination);
  const UncalibratedTable& table = uncalibratedTable();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t c = in[4 * i], m = in[4 * i + 1], y = in[4 * i + 2];
    const uint8_t* underBlack = table.byBlack[in[4 * i + 3]];
    out[3 * i] = underBlack[c];
    out[3 * i + 1] = underBlack[m];
    out[3 * i + 2] = underBlack[y];
  }
  return STATUS_OK;
}

int32_t HOST_CALL hostColorConverterFree(HostColorConverter handle) {
  auto* converter = static_cast<Converter*>(handle);
  if (converter == nullptr) return STATUS_BAD_PARAMETER;
  hostkit::detail::journalRecord("free converter", nullptr);
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A converter freed twice, or a pointer never handed out: refused.
    if (r.live.erase(converter) == 0) return STATUS_BAD_PARAMETER;
  }
  destroy(converter);
  return STATUS_OK;
}

}  // extern "C"

namespace hostkit {

int32_t liveConverterCount() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<int32_t>(r.live.size());
}

void setRecordingConverters(bool on) {
  if (on) {
    // Each recording starts with an empty record.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.record.clear();
  }
  gRecording.store(on);
}

uint64_t copyRecordedConverterInput(uint8_t* buffer, uint64_t capacity) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const uint64_t length = r.record.size();
  if (buffer != nullptr && capacity > 0) {
    std::memcpy(buffer, r.record.data(), static_cast<size_t>(std::min(capacity, length)));
  }
  return length;
}

int32_t lastConverterKind() { return gLastKind.load(); }

}  // namespace hostkit
