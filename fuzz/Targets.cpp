/*
 * Runs one fuzz input through the filter's entry points fltInfo, fltLoad and fltSave and returns a
 * text of the broken invariants, empty when all held. The info and load targets write the input to
 * a file in a directory made once per process and take their settings from its last bytes. The
 * save target reads its settings and pixels from the front of the input and loads the written file
 * back. A host fault is armed just before the call under test and cleared just after, so that it
 * reaches neither a preceding probe nor the load back. That directory, the fault state and the
 * platform layer's test settings outlast a run, so each run has to put them back.
 */
#include "fuzz/Targets.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzInvariants.h"
#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hostkit/LoadSession.h"
#include "hostkit/MemoryFiles.h"
#include "hostkit/SaveSession.h"
#include "platform/testing/PlatformTesting.h"

namespace psdfuzz {
namespace {

// A byte read as a two's-complement value, -128 to 127.
int32_t signedByte(uint8_t v) { return v < 128 ? int32_t{v} : int32_t{v} - 256; }

// ---------------------------------------------------------------------------
// The per-process files
// ---------------------------------------------------------------------------

std::u16string widen(const std::string& path) {
  std::u16string out;
  // The loop variable is unsigned char so that a byte above 127 is not sign-extended: 0xE9 becomes
  // the unit 0x00E9, not 0xFFE9.
  for (unsigned char c : path) out.push_back(static_cast<char16_t>(c));
  return out;
}

// The null test comes first because getenv may return null. The path must be absolute:
// runCopyTarget changes the working directory while the workspace paths are in use. Creating
// entries in a directory takes both write and search permission, hence the two access bits.
bool isWritableDirectory(const char* path) {
  struct stat st;
  return path != nullptr && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path, W_OK | X_OK) == 0;
}

// Works on one level only: unlink does not remove a subdirectory, so a call on the work directory
// leaves "copies" in place. A directory that cannot be opened counts as empty, and failed removals
// are ignored.
void removeFilesIn(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ::unlink((directory + "/" + entry->d_name).c_str());
  }
  ::closedir(dir);
}

// The same two files are named twice: as byte strings for the POSIX calls, and as UTF-16 for the
// module and the host functions. Both forms must stay in step. The strings live as long as the
// process, so requests may hold pointers into them.
struct Workspace {
  std::string directory;
  std::string copies;  // the platform layer's temporary directory
  std::string input;
  std::string output;
  std::u16string inputName;
  std::u16string outputName;
};

// Declared ahead because makeWorkspace registers it for exit, while its body needs workspace(),
// which in turn calls makeWorkspace.
void removeWorkspace();

Workspace* makeWorkspace() {
  const char* base = std::getenv("TMPDIR");
  if (!isWritableDirectory(base)) base = isWritableDirectory("/dev/shm") ? "/dev/shm" : "/tmp";
  // The process id and mkdtemp's random suffix keep fuzzing processes that run side by side out of
  // each other's files.
  std::string pattern = std::string(base) + "/psdfuzz-" + std::to_string(::getpid()) + "-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    std::perror("psdfuzz: mkdtemp");
    std::abort();
  }
  // Never deleted, so that the exit handler can still read the paths whatever order static objects
  // are destroyed in.
  auto* w = new Workspace;
  w->directory = buffer.data();
  w->copies = w->directory + "/copies";
  ::mkdir(w->copies.c_str(), 0700);
  w->input = w->directory + "/input.psd";
  w->output = w->directory + "/output.psd";
  w->inputName = widen(w->input);
  w->outputName = widen(w->output);
  // A copy of the input (for a name that is not on a fixed disk) goes to
  // the private directory, where it is removed after every call.
  platform::testing::setTempDirectory(w->copies);
  // By the time the handler runs, the static pointer in workspace() has been set, so the handler
  // gets the existing directory and makes no new one. Handlers run on a normal exit only; after
  // abort or a fatal signal the directory stays, with the input in it.
  std::atexit(removeWorkspace);
  return w;
}

// The directory is made on the first call, and later calls return the same object. A process that
// never asks for it makes none.
Workspace& workspace() {
  static Workspace* w = makeWorkspace();
  return *w;
}

// Goes from the inside out, since rmdir takes only an empty directory: the copies, their
// directory, the remaining files, then the work directory.
void removeWorkspace() {
  Workspace& w = workspace();
  removeFilesIn(w.copies);
  ::rmdir(w.copies.c_str());
  removeFilesIn(w.directory);
  ::rmdir(w.directory.c_str());
}

// Every run reuses the one file name, and "wb" truncates it, so a short input leaves no tail of a
// longer one before it. A failure here lies with the environment and not with the module, so it
// aborts instead of being reported as a problem.
void writeInput(const uint8_t* data, size_t size) {
  Workspace& w = workspace();
  std::FILE* f = std::fopen(w.input.c_str(), "wb");
  // fwrite is skipped for an empty input, where data may be null. The result of fclose counts too,
  // because buffered bytes may reach the disk only then.
  if (f == nullptr || (size != 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
    std::perror("psdfuzz: writing the input");
    std::abort();
  }
}

void removeCopies() { removeFilesIn(workspace().copies); }

// PSDFUZZ_TRACE=1: one line per call on standard error (target, status,
// destination), for looking at what a corpus reaches.
void trace(const char* what, int32_t status, int32_t width = 0, int32_t height = 0, int32_t bits = 0,
           int32_t index = 0) {
  // The environment is read on the first call only, so an untraced run costs one test of a flag
  // per call.
  static const bool on = [] {
    const char* v = std::getenv("PSDFUZZ_TRACE");
    return v != nullptr && v[0] == '1';
  }();
  if (on)
    std::fprintf(stderr, "psdfuzz: %s status %d (%dx%dx%d, index %d)\n", what, status, width, height, bits,
                 index);
}

// ---------------------------------------------------------------------------
// Choices taken from the input's last bytes
// ---------------------------------------------------------------------------

uint8_t byteFromEnd(const uint8_t* data, size_t size, size_t k) { return k < size ? data[size - 1 - k] : 0; }

// chooseDestination picks from this table with % 7, so that number must follow a change in the
// count of entries.
constexpr int32_t kLoadDepths[] = {1, 4, 8, 16, 24, 32, 48};
// Destinations as large as hosts make them for a file of that size, short
// of what a fuzzing process can hold: a side up to 64 Ki pixels (rows
// longer than 2^18 bytes at 48 bits), 4 Mi pixels in all.
constexpr int32_t kMaxSide = 65536;
// At the longest side this leaves few rows: 65536 pixels wide allows at most 64 rows (65536 * 64 =
// 2^22).
constexpr int64_t kMaxPixels = int64_t{1} << 22;

bool isLoadDepth(int32_t bits) {
  for (int32_t d : kLoadDepths) {
    if (d == bits) return true;
  }
  return false;
}

struct Destination {
  int32_t width = 1;
  int32_t height = 1;
  int32_t bitsPerPixel = 24;
};

// fltInfo of the input (optionally with a layer selected), as a host asks
// before a load. False when it fails; the invariants are checked either way.
bool probe(int32_t layerIndex, bool selectLayer, FileInfo* info, std::string* problems) {
  // Cleared up front so that the result does not depend on what the caller's record held. Callers
  // use the record only after a true return; otherwise they choose a size without it.
  std::memset(info, 0, sizeof *info);
  LayerInfo layer;
  std::memset(&layer, 0, sizeof layer);
  layer.structSize = LAYER_INFO_SIZE;
  LoadRequest options;
  std::memset(&options, 0, sizeof options);
  options.fileName = workspace().inputName.c_str();
  options.layerIndex = layerIndex;
  // The layer record is local, so a position that fltInfo writes there is dropped. What the
  // callers want from the probe is the size and depth in info.
  options.layerInfo = selectLayer ? &layer : nullptr;
  const HostFile file =
      hostFileOpen(workspace().inputName.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  if (file == INVALID_HOST_FILE) {
    *problems += "the input cannot be opened; ";
    return false;
  }
  InfoRequest request{file, info, &options};
  const int32_t status = fltInfo(&request);
  // Closed before the caller starts its load, which opens the file by name.
  hostFileClose(file);
  *problems += checkAfterCall(Entry::Info, status);
  return status == STATUS_OK;
}

// Depth: one of the accepted ones, or (top bit) the one fltInfo reports when
// a load accepts it. Size: the reported one when it is small enough, or one
// side or both from the bytes.
Destination chooseDestination(const uint8_t* data, size_t size, const FileInfo* info) {
  const uint8_t a = byteFromEnd(data, size, 0);
  const uint8_t b = byteFromEnd(data, size, 1);
  const uint8_t c = byteFromEnd(data, size, 2);
  Destination d;
  // One byte steers both depth and size. For a = 0x8A, 0x0A % 7 = 3 gives 16 bits, and the top bit
  // swaps in the reported depth if a load accepts it. Then (a >> 3) % 4 = 17 % 4 = 1 takes the
  // width from the bytes and the height from the file.
  d.bitsPerPixel = kLoadDepths[(a & 0x7F) % 7];
  if ((a & 0x80) != 0 && info != nullptr && isLoadDepth(info->bitsPerPixel))
    d.bitsPerPixel = info->bitsPerPixel;
  // The remainder is shifted by one, so a side is 1 to 40 and never zero: b = 45 gives 6.
  const int32_t ownWidth = 1 + b % 40;
  const int32_t ownHeight = 1 + c % 40;
  // The product is taken in 64 bits because two sides of 65536 give 2^32, which overflows int32_t.
  // The side tests come first and shut out zero and negative sizes.
  const bool infoFits = info != nullptr && info->width > 0 && info->height > 0 && info->width <= kMaxSide &&
                        info->height <= kMaxSide &&
                        static_cast<int64_t>(info->width) * info->height <= kMaxPixels;
  // A size that does not fit, or a missing info, is sent to the default case, so the cases that
  // read info never see a null pointer.
  switch (infoFits ? (a >> 3) % 4 : 3) {
    case 0:
      d.width = info->width;
      d.height = info->height;
      break;
    case 1:
      d.width = ownWidth;
      d.height = info->height;
      break;
    case 2:
      d.width = info->width;
      d.height = ownHeight;
      break;
    default:
      d.width = ownWidth;
      d.height = ownHeight;
      break;
  }
  return d;
}

// A sink that reads every byte the host would read of a row (so that a row
// shorter than bytesPerLine shows under AddressSanitizer) and keeps nothing.
hostkit::RowSink touchingSink() {
  return [](const BitmapHandle& bitmap, const uint8_t* row, int32_t, int32_t) -> int32_t {
    // volatile keeps the compiler from dropping the reads, whose only purpose is to touch the
    // memory.
    volatile uint8_t sum = 0;
    for (int32_t i = 0; i < bitmap.bytesPerLine; ++i) sum = static_cast<uint8_t>(sum + row[i]);
    (void)sum;
    return STATUS_OK;
  };
}

void fillNameSentinel(LayerInfo* layer) {
  // No unit before the last is zero, so the name has no early end, and a write shows unless it
  // happens to store the same letter. The pattern repeats after 26 units, and the name ends in the
  // record's last unit.
  for (int i = 0; i < LAYER_NAME_LENGTH - 1; ++i) layer->name[i] = static_cast<char16_t>(u'a' + i % 26);
  layer->name[LAYER_NAME_LENGTH - 1] = 0;
}

bool nameSentinelIntact(const LayerInfo& layer) {
  for (int i = 0; i < LAYER_NAME_LENGTH - 1; ++i) {
    if (layer.name[i] != static_cast<char16_t>(u'a' + i % 26)) return false;
  }
  return layer.name[LAYER_NAME_LENGTH - 1] == 0;
}

// The scan is bounded by the array: a search for the terminator alone would run out of the record
// in just the case this is meant to find.
bool nameTerminated(const LayerInfo& layer) {
  for (int i = 0; i < LAYER_NAME_LENGTH; ++i) {
    if (layer.name[i] == 0) return true;
  }
  return false;
}

// Word i gets this value plus i, so that words swapped or copied among each other show up as well
// as overwritten ones.
constexpr int32_t kReservedSentinel = 0x5EED0000;

// Now and then one host service fails during the call, as in the sweeps
// but on the fuzzer's files: when the selector's two top bits are set, call
// 1 + count of a service the selector picks fails. Returns the value that
// the failing service hands back when the module may pass it up
// (STATUS_OK when nothing is armed or the service moves bytes).
constexpr int32_t kArmedStatus = -4242;

int32_t armFault(uint8_t selector, uint8_t count) {
  static const hostkit::Service kServices[] = {
      hostkit::Service::Alloc,
      hostkit::Service::Read,
      hostkit::Service::Write,
      hostkit::Service::Seek,
      hostkit::Service::Open,
      hostkit::Service::ConverterCreate,
      hostkit::Service::BitmapInit,
      hostkit::Service::BitmapAllocate,
      hostkit::Service::BitmapFill,
      hostkit::Service::BitmapPutRowPart,
      hostkit::Service::BitmapGetRowPart,
      hostkit::Service::BitmapCopy,
      hostkit::Service::PlanesSplit,
      hostkit::Service::ListCount,
      hostkit::Service::ListGet,
  };
  // Clears whatever an earlier run armed, even when the selector arms nothing this time.
  hostkit::resetFaults();
  // Both bits are set in 64 of the 256 selector values, so about a quarter of evenly spread bytes
  // arm a fault. A short input reads as zero here and arms none.
  if ((selector & 0xC0) != 0xC0) return STATUS_OK;
  // The low six bits pick the service, modulo the table's length: selector 0xC5 gives index 5,
  // ConverterCreate, and a count of 2 makes its third call fail.
  const hostkit::Service service = kServices[(selector & 0x3F) % (sizeof kServices / sizeof kServices[0])];
  const uint64_t n = 1u + count;
  switch (service) {
    case hostkit::Service::Alloc:
    case hostkit::Service::Read:
    case hostkit::Service::Write:
    case hostkit::Service::Seek:
      hostkit::failNthCall(service, n);
      return STATUS_OK;
    // Opening reports failure through its handle, so the injected result is the invalid handle and
    // not a status. The caller then has no extra status to allow for.
    case hostkit::Service::Open:
      hostkit::failNthCall(service, n, INVALID_HOST_FILE);
      return STATUS_OK;
    default:
      hostkit::failNthCall(service, n, kArmedStatus);
      return kArmedStatus;
  }
}

// ---------------------------------------------------------------------------
// Saving: the image the bytes describe
// ---------------------------------------------------------------------------

// Reads the description byte by byte; past the end it gives zeros.
class ByteStream {
 public:
  ByteStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Reading past the end does not move the position, so a short input still yields a complete
  // description, with zeros for the missing settings.
  uint8_t next() { return position_ < size_ ? data_[position_++] : 0; }
  // Pixel contents: the remaining bytes, over and over (zeros when none).
  uint8_t pixel() {
    // Reached when the description used up the whole input. The contents are then the multiples of
    // 37 modulo 256: 0, 37, 74 and so on, with 7 * 37 = 259 giving 3. Bitmaps of an empty input
    // therefore still vary from pixel to pixel.
    if (position_ >= size_) return static_cast<uint8_t>(counter_++ * 37);
    const uint8_t v = data_[position_];
    // Jumps back to the start of the pixel bytes instead of reaching the end: with ten bytes and
    // rest_ = 6 the order is 6, 7, 8, 9, 6, 7. The bytes of the description are not repeated.
    position_ = position_ + 1 < size_ ? position_ + 1 : rest_;
    return v;
  }
  // Call it after the last setting is read and before the first pixel. Without it rest_ stays 0,
  // and the repeats would start with the settings bytes.
  void markRest() { rest_ = position_ < size_ ? position_ : size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  size_t rest_ = 0;
  uint32_t counter_ = 0;
};

// Owns the pixel storage behind the handle and releases it at the end of its scope, also on early
// returns. Copying is deleted because two owners would release the same block twice. This also
// rules out moving, so a vector of these must be created at its final length.
struct OwnedBitmap {
  BitmapHandle handle{};
  OwnedBitmap() { std::memset(&handle, 0, sizeof handle); }
  OwnedBitmap(const OwnedBitmap&) = delete;
  OwnedBitmap& operator=(const OwnedBitmap&) = delete;
  // Also runs for handles that never got storage, such as a layer without alpha, so disposeBitmap
  // must accept a zeroed handle.
  ~OwnedBitmap() { hostkit::disposeBitmap(&handle); }
};

// Takes bytes from the shared stream row by row, so each bitmap goes on where the one before
// stopped and the order of the calls decides the contents. After a false return the owner still
// releases what was allocated.
bool fillBitmap(OwnedBitmap* bitmap, int32_t width, int32_t height, int32_t bits, ByteStream* bytes) {
  if (hostkit::createBitmap(&bitmap->handle, width, height, bits) != STATUS_OK) return false;
  // Counts only the bytes that hold pixels, rounded up, and not any padding after them: 13 pixels
  // at 1 bit take 2 bytes, 5 pixels at 24 bits take 15.
  const size_t rowBytes = (static_cast<size_t>(width) * static_cast<size_t>(bits) + 7) / 8;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = hostkit::bitmapRow(&bitmap->handle, y);
    if (row == nullptr) return false;
    for (size_t i = 0; i < rowBytes; ++i) row[i] = bytes->pixel();
  }
  return true;
}

// The save target copies exactly four bytes of an entry and picks one with % 8, so both the key
// length and the count are fixed. The last entry holds bytes outside printable ASCII.
constexpr const char* kBlendKeys[] = {"norm", "mul ", "scrn", "over", "diss", "dark", "lite", "\x01\xff ?"};

// The colour of pixel x of a row at 1, 8 or 24 bits: palette entries for 1
// and 8 bits, red, green, blue for 24.
void colourAt(const uint8_t* row, int32_t x, int32_t bits, const PaletteEntry* palette, uint8_t rgb[3]) {
  if (bits == 24) {
    std::memcpy(rgb, row + 3 * x, 3);
    return;
  }
  // At 1 bit the leftmost pixel is the top bit of its byte: pixel 10 is in row[1], shifted right
  // by 7 - 2 = 5.
  const uint32_t index = bits == 1 ? (row[x >> 3] >> (7 - (x & 7))) & 1u : row[x];
  if (palette == nullptr) {
    // Without a palette the index itself is the grey level, and at 1 bit a set bit is white.
    rgb[0] = rgb[1] = rgb[2] = static_cast<uint8_t>(bits == 1 ? (index != 0 ? 255 : 0) : index);
    return;
  }
  rgb[0] = palette[index].red;
  rgb[1] = palette[index].green;
  rgb[2] = palette[index].blue;
}

// What the composite must show when loaded back: the source's colours as
// the save handed them over (the source's rows unchanged, with the palette
// that the save session gives the module).
struct ExpectedImage {
  // Borrowed: the bitmap belongs to runSaveTarget and has to outlive the load back.
  const BitmapHandle* source = nullptr;
  std::vector<PaletteEntry> palette;  // 256 entries for 1- and 8-bit saves
};

// fltInfo, the composite and every layer of a file that fltSave wrote.
struct SavedLayer {
  int32_t left, top, width, height;
};

// Goes from the general to the particular: the file's facts, then the composite, then the layers.
// It gives up early when fltInfo fails or disagrees, because the loads after it are set up with
// the saved sizes. The caller must have cleared the host fault and must keep the output file until
// this returns.
void loadBack(int32_t bitsPerPixel, int32_t width, int32_t height, const std::vector<SavedLayer>& layers,
              const ExpectedImage* expected, std::string* problems) {
  const int32_t layerCount = static_cast<int32_t>(layers.size());
  Workspace& w = workspace();
  FileInfo info;
  std::memset(&info, 0, sizeof info);
  const HostFile file = hostFileOpen(w.outputName.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  if (file == INVALID_HOST_FILE) {
    *problems += "the saved file cannot be opened; ";
    return;
  }
  InfoRequest request{file, &info, nullptr};
  int32_t status = fltInfo(&request);
  hostFileClose(file);
  *problems += checkAfterCall(Entry::Info, status);
  if (status != STATUS_OK) {
    *problems += "fltInfo of a saved file gave " + std::to_string(status) + "; ";
    return;
  }
  if (info.width != width || info.height != height || info.bitsPerPixel != bitsPerPixel ||
      info.layerCount != layerCount) {
    *problems += "fltInfo of a saved file reports " + std::to_string(info.width) + "x" +
                 std::to_string(info.height) + "x" + std::to_string(info.bitsPerPixel) + " with " +
                 std::to_string(info.layerCount) + " layers, saved " + std::to_string(width) + "x" +
                 std::to_string(height) + "x" + std::to_string(bitsPerPixel) + " with " +
                 std::to_string(layerCount) + "; ";
    return;
  }

  {
    // No sink is set here, unlike for the layers below, because the comparison needs the rows that
    // the session keeps.
    hostkit::LoadSession session(width, height, bitsPerPixel);
    status = session.run(&fltLoad, w.outputName.c_str());
    *problems += checkAfterCall(Entry::Load, status, &session);
    if (status != STATUS_OK) {
      *problems += "the composite of a saved file gave " + std::to_string(status) + "; ";
    } else if (static_cast<int32_t>(session.rows().size()) != height) {
      *problems += "the composite of a saved file gave " + std::to_string(session.rows().size()) + " rows; ";
    } else if (expected != nullptr) {
      // Colours are compared, not indices. The loaded file may thus number its palette
      // differently, as long as every pixel looks up the same red, green and blue.
      const PaletteEntry* loadedPalette = session.palette();
      const PaletteEntry* savedPalette = expected->palette.empty() ? nullptr : expected->palette.data();
      bool same = true;
      // Stops at the first difference, so that one fault gives one message and not one per pixel.
      for (int32_t y = 0; y < height && same; ++y) {
        const hostkit::DeliveredRow& row = session.rows()[static_cast<size_t>(y)];
        const uint8_t* source = hostkit::bitmapRow(expected->source, y);
        // Rows must arrive from top to bottom, so the entry at position y has to carry index y.
        // The length is tested before colourAt reads the row, which has no bounds check of its
        // own.
        if (row.index != y || source == nullptr ||
            row.bytes.size() < static_cast<size_t>(hostkit::bytesPerLineFor(width, bitsPerPixel))) {
          *problems += "row " + std::to_string(y) + " of the composite is missing or short; ";
          same = false;
          break;
        }
        for (int32_t x = 0; x < width; ++x) {
          uint8_t want[3];
          uint8_t got[3];
          colourAt(source, x, bitsPerPixel, savedPalette, want);
          colourAt(row.bytes.data(), x, bitsPerPixel, loadedPalette, got);
          if (std::memcmp(want, got, 3) != 0) {
            *problems += "pixel " + std::to_string(x) + "," + std::to_string(y) +
                         " of the composite differs from the saved pixel; ";
            same = false;
            break;
          }
        }
      }
    }
  }

  for (int32_t index = 0; index < layerCount; ++index) {
    const SavedLayer& saved = layers[static_cast<size_t>(index)];
    OwnedBitmap alpha;
    LayerInfo layer;
    std::memset(&layer, 0, sizeof layer);
    layer.structSize = LAYER_INFO_SIZE;
    // The handle goes in zeroed. Storage that the load attaches to it is released by OwnedBitmap
    // at the end of this pass of the loop.
    layer.alphaBitmap = &alpha.handle;
    hostkit::LoadSession session(saved.width, saved.height, 32);
    session.setSink(touchingSink());
    status = session.run(&fltLoad, w.outputName.c_str(), index, &layer);
    *problems += checkAfterCall(Entry::Load, status, &session);
    if (bitsPerPixel == 8) {
      // The layers of an indexed document are written but not loaded.
      if (status != STATUS_BAD_FORMAT) {
        *problems += "layer " + std::to_string(index) + " of a saved indexed file gave " +
                     std::to_string(status) + "; ";
      }
    } else if (status != STATUS_OK) {
      *problems +=
          "layer " + std::to_string(index) + " of a saved file gave " + std::to_string(status) + "; ";
    } else if (session.callbackCount() != saved.height || layer.left != saved.left ||
               layer.top != saved.top) {
      *problems += "layer " + std::to_string(index) + " of a saved file came back as " +
                   std::to_string(session.callbackCount()) + " rows at " + std::to_string(layer.left) + "," +
                   std::to_string(layer.top) + "; ";
    }
  }
}

}  // namespace

std::string workDirectory() { return workspace().directory; }

std::string runInfoTarget(const uint8_t* data, size_t size) {
  writeInput(data, size);
  // The last byte holds all the settings: bit 0 passes the options, bit 1 adds the layer record,
  // and the upper six bits give an index from -4 to 59, so negative ones are tried too. The value
  // 0x17 sets both flags and gives 5 - 4 = 1.
  const uint8_t last = byteFromEnd(data, size, 0);
  const bool withOptions = (last & 1) != 0;
  const bool selectLayer = (last & 2) != 0;
  const int32_t layerIndex = (last >> 2) - 4;

  FileInfo info;
  std::memset(&info, 0, sizeof info);
  for (int i = 0; i < 4; ++i) info.hostReserved[i] = kReservedSentinel + i;
  LayerInfo layer;
  std::memset(&layer, 0, sizeof layer);
  layer.structSize = LAYER_INFO_SIZE;
  fillNameSentinel(&layer);
  LoadRequest options;
  std::memset(&options, 0, sizeof options);
  options.fileName = workspace().inputName.c_str();
  options.layerIndex = layerIndex;
  options.layerInfo = selectLayer ? &layer : nullptr;

  const HostFile file =
      hostFileOpen(workspace().inputName.c_str(), HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  if (file == INVALID_HOST_FILE) return "the input cannot be opened";
  InfoRequest request{file, &info, withOptions ? &options : nullptr};
  const int32_t status = fltInfo(&request);
  hostFileClose(file);
  trace("info", status, info.width, info.height, info.bitsPerPixel, layerIndex);

  std::string problems = checkAfterCall(Entry::Info, status);
  for (int i = 0; i < 4; ++i) {
    if (info.hostReserved[i] != kReservedSentinel + i)
      problems += "fltInfo wrote the host's reserved words; ";
  }
  // Checked even when no layer was selected; the record must then be untouched as well. The left
  // and top members are left out because fltInfo may fill them.
  if (!nameSentinelIntact(layer) || layer.structSize != LAYER_INFO_SIZE || layer.alphaBitmap != nullptr) {
    problems += "fltInfo wrote LayerInfo members other than the position; ";
  }
  if (request.file != file || request.fileInfo != &info) problems += "fltInfo changed its request; ";
  removeCopies();
  return problems;
}

std::string runLoadTarget(const uint8_t* data, size_t size) {
  writeInput(data, size);
  std::string problems;
  FileInfo info;
  // Runs before the fault is armed, so the probe's own host calls do not use up the count meant
  // for fltLoad.
  const bool known = probe(0, false, &info, &problems);
  const Destination d = chooseDestination(data, size, known ? &info : nullptr);

  hostkit::LoadSession session(d.width, d.height, d.bitsPerPixel);
  session.setSink(touchingSink());
  hostkit::watchBitmapFree(session.bitmap());
  // The load targets share one layout, counted from the end: bytes 0 to 2 choose the destination,
  // 3 the layer settings, 4 and 5 the fault, 6 the way to the file. No two choices share a byte,
  // so one can change without the others.
  const int32_t armed = armFault(byteFromEnd(data, size, 4), byteFromEnd(data, size, 5));
  const int32_t status = session.run(&fltLoad, workspace().inputName.c_str());
  hostkit::resetFaults();
  // The watch ends before the session, and with it the watched bitmap, goes out of scope.
  hostkit::watchBitmapFree(nullptr);
  trace("load", status, d.width, d.height, d.bitsPerPixel);
  problems += checkAfterCall(Entry::Load, status, &session, armed);
  const BitmapHandle& bitmap = *session.bitmap();
  if (bitmap.width != d.width || bitmap.height != d.height || bitmap.bitsPerPixel != d.bitsPerPixel) {
    problems += "fltLoad changed the destination's size or depth; ";
  }
  // An upper bound only, because a load that fails midway may have delivered fewer rows.
  if (session.callbackCount() > d.height) problems += "more rows delivered than the destination holds; ";
  removeCopies();
  return problems;
}

std::string runCopyTarget(const uint8_t* data, size_t size) {
  Workspace& w = workspace();
  // The way the load reaches the input: by a name that is not read in place
  // (the temporary copy), or as an in-memory file of the host.
  enum Way { Relative, RemovableDrive, DriveQueryFails, NetworkName, InMemory, kWays };
  static const char* const kNames[] = {"relative.psd", "R:relative.psd", "Q:relative.psd",
                                       "\\\\host\\relative.psd"};
  const int way = byteFromEnd(data, size, 6) % kWays;
  writeInput(data, size);
  std::string problems;
  FileInfo info;
  const bool known = probe(0, false, &info, &problems);
  const Destination d = chooseDestination(data, size, known ? &info : nullptr);

  platform::testing::setDrive(u'R', platform::testing::Drive::Removable);
  platform::testing::setDrive(u'Q', platform::testing::Drive::QueryFails);
  std::u16string name;
  std::string relativeFile;
  char16_t memoryName[48] = {};
  bool memory = false;
  if (way == InMemory) {
    memory = hostkitRegisterMemoryFile(data, size, memoryName, 48) == 1;
    if (!memory) problems += "the bytes cannot be registered as an in-memory file; ";
    name = memoryName;
  } else {
    relativeFile = w.directory + "/" + kNames[way];
    // A hard link gives the input a second name without copying it. Colons and backslashes are
    // ordinary characters in a POSIX file name, so even the drive and network names are single
    // entries in the work directory. The link is removed after the load, since link fails when the
    // name exists.
    if (::link(w.input.c_str(), relativeFile.c_str()) != 0) problems += "the relative name cannot be made; ";
    name = widen(kNames[way]);
  }
  // Relative names are resolved in the work directory, for this call only.
  const int savedDirectory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The old directory is held as a descriptor, so the way back does not depend on its path. If
  // either step fails the process aborts, as later runs would resolve relative names in the wrong
  // place.
  if (savedDirectory < 0 || ::chdir(w.directory.c_str()) != 0) {
    std::perror("psdfuzz: entering the work directory");
    std::abort();
  }

  hostkit::LoadSession session(d.width, d.height, d.bitsPerPixel);
  session.setSink(touchingSink());
  hostkit::watchBitmapFree(session.bitmap());
  const int32_t armed = armFault(byteFromEnd(data, size, 4), byteFromEnd(data, size, 5));
  const int32_t status = session.run(&fltLoad, name.c_str());
  hostkit::resetFaults();
  hostkit::watchBitmapFree(nullptr);
  if (::fchdir(savedDirectory) != 0) {
    std::perror("psdfuzz: leaving the work directory");
    std::abort();
  }
  ::close(savedDirectory);
  trace("copy", status, d.width, d.height, d.bitsPerPixel, way);
  problems += checkAfterCall(Entry::Load, status, &session, armed);
  if (session.callbackCount() > d.height) problems += "more rows delivered than the destination holds; ";
  // The name must still be registered after the load; any result but 1 means that the entry was
  // lost during the call.
  if (memory && hostkitUnregisterMemoryFile(memoryName) != 1) problems += "the in-memory file went missing; ";
  if (!relativeFile.empty()) ::unlink(relativeFile.c_str());
  // Undoes the drive settings made above. The temporary directory is then set again, so that
  // copies made in later runs still land where removeCopies looks.
  platform::testing::reset();
  platform::testing::setTempDirectory(w.copies);
  removeCopies();
  return problems;
}

std::string runLayerTarget(const uint8_t* data, size_t size) {
  writeInput(data, size);
  const uint8_t d3 = byteFromEnd(data, size, 3);
  // The low three bits give -1 to 6, bit 3 asks for the alpha bitmap, and a high half of all ones
  // gives the record a wrong size. The value 0xFA does all three: index 1, with alpha, wrong size.
  const int32_t layerIndex = static_cast<int32_t>(d3 % 8) - 1;
  const bool withAlpha = (d3 & 0x08) != 0;
  const bool wrongSize = (d3 & 0xF0) == 0xF0;

  std::string problems;
  FileInfo info;
  const bool known = probe(layerIndex, true, &info, &problems);
  const Destination d = chooseDestination(data, size, known ? &info : nullptr);

  OwnedBitmap alpha;
  LayerInfo layer;
  std::memset(&layer, 0, sizeof layer);
  layer.structSize = wrongSize ? LAYER_INFO_SIZE + 4 : LAYER_INFO_SIZE;
  layer.alphaBitmap = withAlpha ? &alpha.handle : nullptr;
  // The sentinel is itself terminated, so the check after a successful load fails only if the load
  // overwrote the end of the name.
  fillNameSentinel(&layer);

  hostkit::LoadSession session(d.width, d.height, d.bitsPerPixel);
  session.setSink(touchingSink());
  const int32_t armed = armFault(byteFromEnd(data, size, 4), byteFromEnd(data, size, 5));
  const int32_t status = session.run(&fltLoad, workspace().inputName.c_str(), layerIndex, &layer);
  hostkit::resetFaults();
  trace("layer", status, d.width, d.height, d.bitsPerPixel, layerIndex);
  // Row flags count against the layer's height, which the destination has
  // only when it took the size fltInfo reported.
  const bool flagsComparable = known && d.height == info.height;
  problems += checkAfterCall(Entry::Load, status, &session, armed, flagsComparable);
  // A successful load fills the name (terminated inside the record); a
  // failed one leaves it alone.
  if (status != STATUS_OK && !nameSentinelIntact(layer))
    problems += "a failed fltLoad of a layer changed the layer's name; ";
  if (status == STATUS_OK && !nameTerminated(layer))
    problems += "fltLoad left the layer's name unterminated; ";
  if (layer.alphaBitmap != (withAlpha ? &alpha.handle : nullptr))
    problems += "fltLoad replaced alphaBitmap; ";
  // The handle started zeroed, so a pointer here means that the load attached storage. A null
  // pointer is not reported as a problem.
  if (status == STATUS_OK && withAlpha && alpha.handle.hostPixels.pointer != nullptr) {
    // Read the whole alpha bitmap the way a host would.
    volatile uint8_t sum = 0;
    for (int32_t y = 0; y < alpha.handle.height; ++y) {
      const uint8_t* row = hostkit::bitmapRow(&alpha.handle, y);
      if (row == nullptr) {
        problems += "the alpha bitmap has a row without storage; ";
        break;
      }
      for (int32_t i = 0; i < alpha.handle.bytesPerLine; ++i) sum = static_cast<uint8_t>(sum + row[i]);
    }
    (void)sum;
  }
  removeCopies();
  return problems;
}

std::string runSaveTarget(const uint8_t* data, size_t size) {
  static const int32_t kSaveDepths[] = {1, 8, 24};
  static const int32_t kSourceDepths[] = {1, 8, 24, 32};
  ByteStream bytes(data, size);
  // One byte carries three choices: 69 (0x45) gives 69 % 3 = 0, a 1-bit save, then 23 % 4 = 3, a
  // 32-bit source, and bit 6 turns on the own palette.
  const uint8_t settings = bytes.next();
  const int32_t bitsPerPixel = kSaveDepths[settings % 3];
  const int32_t sourceBits = kSourceDepths[(settings / 3) % 4];
  const bool ownPalette = (settings & 0x40) != 0;
  const int32_t width = 1 + bytes.next() % 24;
  const int32_t height = 1 + bytes.next() % 24;
  const uint8_t layerByte = bytes.next();
  // Gives 0 to 3 layers. For 0x82 that is two layers with three claimed; for 0x80 it is none with
  // one claimed, which sends a count without a list.
  const int32_t layerCount = layerByte % 4;
  // Now and then a count that differs from the list's.
  const int32_t claimedLayers = (layerByte & 0x80) != 0 ? layerCount + 1 : layerCount;
  const int32_t xResolution = bytes.next();
  const int32_t yResolution = bytes.next();

  struct LayerSettings {
    int32_t left, top, width, height, bits;
    uint8_t opacity, clipping, alphaKind;
    const char* blend;
    char16_t name[8];
  };
  std::vector<LayerSettings> layers(static_cast<size_t>(layerCount));
  // The settings of all layers are read before any pixel, because pixel() starts to repeat bytes
  // once the input runs out, while next() must take them in order.
  for (LayerSettings& s : layers) {
    s.left = signedByte(bytes.next());
    s.top = signedByte(bytes.next());
    s.width = 1 + bytes.next() % 20;
    s.height = 1 + bytes.next() % 20;
    const uint8_t kind = bytes.next();
    s.bits = bitsPerPixel == 8 ? ((kind & 0x80) != 0 ? 24 : 8) : ((kind & 1) != 0 ? 32 : 24);
    // Uses bits 1 and 2, apart from the depth bit: outside 8-bit saves, kind 5 gives a 32-bit
    // layer and alpha kind 2.
    s.alphaKind = static_cast<uint8_t>((kind >> 1) % 4);  // none, matching, other size, no storage
    s.opacity = bytes.next();
    s.clipping = bytes.next() % 3;
    s.blend = kBlendKeys[bytes.next() % 8];
    const uint8_t nameLength = bytes.next() % 8;
    for (int i = 0; i < 8; ++i) s.name[i] = 0;
    // At most seven units are written, so the eighth stays zero and ends the name.
    for (int i = 0; i < nameLength && i < 7; ++i) {
      const uint8_t c = bytes.next();
      // A zero byte becomes 'x', as it would end the name early. Bytes from 0xF0 up become 0x4EF0
      // to 0x4EFF, units that do not fit in one byte.
      s.name[i] = c < 0xF0 ? static_cast<char16_t>(c == 0 ? 'x' : c) : static_cast<char16_t>(0x4E00 + c);
    }
  }
  std::vector<PaletteEntry> palette(256);
  for (int i = 0; i < 256; ++i) {
    // No two entries are alike, so a wrong index also gives a wrong colour. Entry 1, for example,
    // is 7, 254, 91, 0.
    palette[static_cast<size_t>(i)] = PaletteEntry{static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i),
                                                   static_cast<uint8_t>(i ^ 0x5A), 0};
  }
  bytes.markRest();

  OwnedBitmap source;
  if (!fillBitmap(&source, width, height, sourceBits, &bytes)) return "cannot make the source bitmap";
  source.handle.xResolution = xResolution;
  source.handle.yResolution = yResolution;
  if (sourceBits == 8 && ownPalette) hostBitmapSetPalette(&source.handle, palette.data(), 256);

  // The layers: a list of bitmaps and the records beside it.
  std::vector<OwnedBitmap> layerBitmaps(static_cast<size_t>(layerCount));
  std::vector<OwnedBitmap> alphaBitmaps(static_cast<size_t>(layerCount));
  // Sized by the claimed count and not by the real one, since the module is told to expect that
  // many records.
  std::vector<LayerInfo> infos(static_cast<size_t>(claimedLayers > 0 ? claimedLayers : 1));
  // Stays null without layers; the bitmapListDestroy call after the save then gets a null list.
  // The list refers to handles in the vectors above, which must not be resized while it is in use.
  BitmapList list = layerCount > 0 ? hostkit::bitmapListCreate() : nullptr;
  for (int32_t k = 0; k < layerCount; ++k) {
    const LayerSettings& s = layers[static_cast<size_t>(k)];
    if (!fillBitmap(&layerBitmaps[static_cast<size_t>(k)], s.width, s.height, s.bits, &bytes)) {
      hostkit::bitmapListDestroy(list);
      return "cannot make a layer bitmap";
    }
    hostkit::bitmapListAppend(list, &layerBitmaps[static_cast<size_t>(k)].handle);
    LayerInfo& info = infos[static_cast<size_t>(k)];
    std::memset(&info, 0, sizeof info);
    info.structSize = LAYER_INFO_SIZE;
    info.left = s.left;
    info.top = s.top;
    info.opacity = s.opacity;
    info.clipping = s.clipping;
    std::memcpy(info.blendKey, s.blend, 4);
    // Copies all eight units with their terminator; the rest of the name is zero from the memset.
    std::memcpy(info.name, s.name, sizeof s.name);
    OwnedBitmap& alpha = alphaBitmaps[static_cast<size_t>(k)];
    if (s.alphaKind == 1 || s.alphaKind == 2) {
      // Kind 2 takes about half the layer's width: 20 gives 11 and 7 gives 4, while 1 and 2 stay
      // as they are. The height is the layer's in both kinds.
      const int32_t aw = s.alphaKind == 1 ? s.width : 1 + s.width / 2;
      if (!fillBitmap(&alpha, aw, s.height, 8, &bytes)) {
        hostkit::bitmapListDestroy(list);
        return "cannot make an alpha bitmap";
      }
      info.alphaBitmap = &alpha.handle;
    } else if (s.alphaKind == 3) {
      // Gives the handle a size and depth but no pixels, so the save meets an alpha bitmap that
      // has nothing to read.
      hostkit::describeBitmap(&alpha.handle, s.width, s.height, 8);
      info.alphaBitmap = &alpha.handle;
    }
  }
  // A claimed record beyond the real layers is still initialized, with a valid size and blend key
  // and zeros elsewhere, so the module reads no random memory there.
  for (int32_t k = layerCount; k < claimedLayers; ++k) {
    LayerInfo& info = infos[static_cast<size_t>(k)];
    std::memset(&info, 0, sizeof info);
    info.structSize = LAYER_INFO_SIZE;
    std::memcpy(info.blendKey, "norm", 4);
  }

  Workspace& w = workspace();
  int32_t status;
  int32_t armed = STATUS_OK;
  hostkit::SaveRecord record;
  ExpectedImage expected;
  expected.source = &source.handle;
  {
    hostkit::SaveSession session(&source.handle, ownPalette ? palette.data() : nullptr);
    SaveRequest request;
    // The layer members are set after prepare, which sets up the request as a whole.
    session.prepare(&request, w.outputName.c_str(), bitsPerPixel);
    if (layerCount > 0 || claimedLayers > 0) {
      request.bitmapList = list;
      request.layerInfo = infos.data();
      request.layerCount = claimedLayers;
    }
    // The input's last two bytes may arm a host fault for the save.
    armed = armFault(byteFromEnd(data, size, 0), byteFromEnd(data, size, 1));
    status = fltSave(&request);
    hostkit::resetFaults();
    trace("save", status, width, height, bitsPerPixel, claimedLayers);
    // Copied out because the session ends with this block, while the checks on its callbacks come
    // after it. The palette is taken here for the same reason.
    record = session.record();
    if (bitsPerPixel != 24) {
      const std::vector<uint8_t> block = session.paletteBlockFor(bitsPerPixel);
      expected.palette.resize(256);
      std::memcpy(expected.palette.data(), block.data() + PALETTE_BLOCK_HEADER_BYTES,
                  256 * sizeof(PaletteEntry));
    }
  }
  hostkit::bitmapListDestroy(list);

  std::string problems = checkAfterCall(Entry::Save, status, nullptr, armed);
  // Compares the counts and does not ask for one, so a save that fails before its start callback
  // passes with zero on both sides.
  if (record.startCalls != record.endCalls) problems += "a started save was not ended; ";
  if (!record.rowsConsistent) problems += "a row request did not hand back the start callback's pointers; ";
  if (record.endCalls != 0 && !record.endConsistent) problems += "the end callback got other pointers; ";
  if (!record.endAfterRows) problems += "a row was asked for after the end callback; ";
  // A fault in Alloc, Read, Write, Seek or Open also leaves armed at STATUS_OK. A save that
  // reports success in spite of such a fault must therefore still load back.
  if (status == STATUS_OK && armed == STATUS_OK) {
    // Rows of the save's own depth go to the module unchanged, so their
    // colours must come back; a two-colour file keeps only black and white.
    const bool comparable = sourceBits == bitsPerPixel && !(bitsPerPixel == 1 && ownPalette);
    // A layer count without a bitmap list writes an empty layer section.
    std::vector<SavedLayer> saved;
    for (int32_t k = 0; k < (layerCount > 0 ? claimedLayers : 0); ++k) {
      const LayerSettings& s = layers[static_cast<size_t>(k < layerCount ? k : 0)];
      saved.push_back(SavedLayer{s.left, s.top, s.width, s.height});
    }
    // When colours cannot be compared the composite is still loaded, and its status and number of
    // rows are checked.
    loadBack(bitsPerPixel, width, height, saved, comparable ? &expected : nullptr, &problems);
  }
  ::unlink(w.output.c_str());
  removeCopies();
  return problems;
}

}  // namespace psdfuzz
