// The bodies of the fuzz targets, as plain functions: the libFuzzer mains
// (fuzz/*_fuzz.cpp) call them, and so does the replay test, which runs the
// committed corpora and hostile files through them in the normal test run.
//
// Each function takes any bytes, drives one entry point with them and
// returns what went wrong (empty when every invariant held). The input goes
// to a per-process file in a private directory under $TMPDIR (or /dev/shm,
// or /tmp); the platform layer's temporary directory points at a private
// subdirectory of it, and every copy made there is removed after the call.
//
// Not for concurrent use: the targets share the per-process file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace psdfuzz {

// fltInfo of the bytes as a file; when the last byte's low bit is set, with
// load options that select layer (last byte >> 1) - 4 (so also negative
// and out-of-range indices).
std::string runInfoTarget(const uint8_t* data, size_t size);

// fltLoad of the composite image of the bytes as a file, into a destination
// whose depth and size the last three bytes choose (the size fltInfo
// reports, clamped, or a small size of their own).
std::string runLoadTarget(const uint8_t* data, size_t size);

// fltLoad of the composite image as runLoadTarget, but reached another way,
// as byte 6 from the end chooses: a relative name, a name on a removable
// drive, on a drive whose query fails, a network name (each read through the
// temporary copy), or the host's in-memory file of the bytes.
std::string runCopyTarget(const uint8_t* data, size_t size);

// The PackBits expander on packed bytes and the packer's round trip (byte 0:
// the step, bytes 1-2: the sample count, the rest: the packed bytes).
std::string runPackBitsTarget(const uint8_t* data, size_t size);

// fltLoad of one layer, chosen by the last bytes like the destination (index
// from -1 up, with or without an alpha bitmap, now and then a LayerInfo of a
// wrong size); on success also the layer's alpha bitmap is checked.
std::string runLayerTarget(const uint8_t* data, size_t size);

// fltSave of an image that the bytes describe (depth, a small size, source
// depth, palette, up to three layers with their settings, the rows'
// contents), then fltInfo and fltLoad of what it wrote: the composite at
// the saved depth (compared pixel for pixel with the source where the save
// keeps the pixels as they are) and every layer.
std::string runSaveTarget(const uint8_t* data, size_t size);

// The per-process directory the targets write into (made on first use).
std::string workDirectory();

}  // namespace psdfuzz
