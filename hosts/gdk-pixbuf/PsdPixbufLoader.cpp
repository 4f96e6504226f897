// A gdk-pixbuf loader for PSD and PSB files: GNOME viewers and thumbnailers
// open them through the filter module.
//
// - load (a whole file): the module reads the file where it lies, named by
//   its absolute path (found from the open stream's descriptor and checked
//   to be the same file); a stream with no such name is buffered as below.
// - the incremental interface (streams): the bytes are buffered in memory,
//   at most MAX_BUFFERED_BYTES, and decoded at stop_load from a private
//   temporary file (a new 0700 folder in $TMPDIR or /tmp, the file made with
//   mkstemp, both removed afterwards), since the module reads files by name.
//
// The picture: RGB, or RGBA when the file has a fourth channel; 16-bit
// samples are reduced to 8 bits. The options "x-dpi" and "y-dpi" carry the
// file's resolution. Every failure status becomes a GError with the
// status's meaning.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "hosts/common/PsdPicture.h"
#include "hosts/common/StatusText.h"

namespace {

// Streams larger than this are refused (GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY).
constexpr size_t MAX_BUFFERED_BYTES = size_t{1} << 30;  // 1 GiB

// The module takes names of at most 259 UTF-16 units.
constexpr size_t MAX_NAME_UNITS = 259;

GdkPixbufError errorCodeFor(int32_t status) {
  switch (status) {
    case STATUS_NO_MEMORY:
    case STATUS_IMAGE_TOO_LARGE: return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case STATUS_UNSUPPORTED_FORMAT:
    case STATUS_BAD_COMPRESSION:
    case STATUS_BAD_BITS_PER_PIXEL: return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case STATUS_READ_FAILED:
    case STATUS_SEEK_FAILED:
    case STATUS_BAD_FORMAT:
    case STATUS_PACKED_ROW_TOO_LONG:
    case STATUS_DESTINATION_TOO_SMALL: return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    default: return GDK_PIXBUF_ERROR_FAILED;
  }
}

void setStatusError(GError** error, int32_t status) {
  g_set_error(error, GDK_PIXBUF_ERROR, errorCodeFor(status), "PSD file: %s (status %d)", psdStatusText(status),
              static_cast<int>(status));
}

// The picture as a pixbuf: RGB or RGBA, 8 bits a sample. Null (and error
// set) when gdk-pixbuf cannot allocate it.
GdkPixbuf* pixbufOf(const psdhost::Picture& picture, const uint8_t* samples, GError** error) {
  const bool alpha = picture.channels == 4;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, picture.width, picture.height);
  if (pixbuf == nullptr) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "PSD file: not enough memory for a %d x %d picture", static_cast<int>(picture.width),
                static_cast<int>(picture.height));
    return nullptr;
  }
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const size_t channels = static_cast<size_t>(picture.channels);
  const size_t outChannels = alpha ? 4 : 3;
  const auto* wide = reinterpret_cast<const uint16_t*>(samples);
  for (int32_t y = 0; y < picture.height; ++y) {
    guchar* out = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
    const size_t rowStart = static_cast<size_t>(y) * static_cast<size_t>(picture.width) * channels;
    for (int32_t x = 0; x < picture.width; ++x) {
      const size_t at = rowStart + static_cast<size_t>(x) * channels;
      for (size_t c = 0; c < outChannels; ++c) {
        const size_t from = at + (channels == 1 ? 0 : c);
        out[static_cast<size_t>(x) * outChannels + c] =
            picture.bytesPerSample == 2 ? static_cast<guchar>(wide[from] >> 8) : samples[from];
      }
    }
  }
  if (picture.xResolution > 0 && picture.yResolution > 0) {
    const std::string x = std::to_string(picture.xResolution);
    const std::string y = std::to_string(picture.yResolution);
    gdk_pixbuf_set_option(pixbuf, "x-dpi", x.c_str());
    gdk_pixbuf_set_option(pixbuf, "y-dpi", y.c_str());
  }
  return pixbuf;
}

// The module's form of a file name; false (and error set) when the name is
// not UTF-8 or too long for the module.
bool moduleName(const std::string& path, std::u16string* name, GError** error) {
  if (!psdhost::utf8ToUtf16(path, name) || name->size() > MAX_NAME_UNITS) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                "PSD file: the file's name is not UTF-8 or longer than %d characters",
                static_cast<int>(MAX_NAME_UNITS));
    return false;
  }
  return true;
}

// A decoded picture: its description, and its samples in picture.samples
// (palette files) or in buffer.
struct Loaded {
  psdhost::Picture picture;
  std::unique_ptr<uint8_t[]> buffer;
  const uint8_t* samples() const { return buffer ? buffer.get() : picture.samples.data(); }
};

void setMemoryError(GError** error) {
  g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
              "PSD file: not enough memory for the picture");
}

Loaded* loadPicture(const std::string& path, GError** error) {
  std::u16string name;
  if (!moduleName(path, &name, error)) return nullptr;
  psdhost::CompositePlan plan;
  int32_t status = psdhost::planComposite(name, &plan);
  if (status != STATUS_OK) {
    setStatusError(error, status);
    return nullptr;
  }
  // Refused before any sample is allocated: a picture larger than a pixbuf
  // can be.
  const int stride = gdk_pixbuf_calculate_rowstride(GDK_COLORSPACE_RGB, plan.channels == 4, 8,
                                                    plan.info.width, plan.info.height);
  if (stride <= 0 || static_cast<uint64_t>(stride) * static_cast<uint64_t>(plan.info.height) > G_MAXINT) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "PSD file: a %d x %d picture is too large", static_cast<int>(plan.info.width),
                static_cast<int>(plan.info.height));
    return nullptr;
  }
  auto* loaded = new (std::nothrow) Loaded;
  if (loaded == nullptr) {
    setMemoryError(error);
    return nullptr;
  }
  try {
    // Not zero-filled: the module delivers every row, or the load fails.
    if (!plan.palette) loaded->buffer.reset(new uint8_t[plan.bytes]);
    status = psdhost::loadComposite(name, plan, &loaded->picture, loaded->buffer.get());
  } catch (const std::bad_alloc&) {
    // Nothing may escape into the C caller.
    status = STATUS_NO_MEMORY;
  }
  if (status != STATUS_OK) {
    delete loaded;
    setStatusError(error, status);
    return nullptr;
  }
  return loaded;
}

// The absolute name of the regular file open on fd, when there is one that
// still names the same file.
bool nameOfDescriptor(int fd, std::string* path) {
  struct stat open {};
  if (fstat(fd, &open) != 0 || !S_ISREG(open.st_mode)) return false;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (length <= 0 || buffer[0] != '/') return false;
  path->assign(buffer.data(), static_cast<size_t>(length));
  struct stat named {};
  return stat(path->c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// A private temporary copy of bytes: a new 0700 folder with one file in it,
// both removed by the destructor.
class TemporaryCopy {
 public:
  ~TemporaryCopy() {
    if (!file_.empty()) unlink(file_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }

  bool write(const guchar* bytes, size_t count, GError** error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    // Short enough for the module's 259 characters with the names below.
    if (base.size() > 200) base = "/tmp";
    std::vector<char> folder(base.begin(), base.end());
    const char* folderPattern = "/psdfilter-pixbuf-XXXXXX";
    folder.insert(folder.end(), folderPattern, folderPattern + std::strlen(folderPattern) + 1);
    if (mkdtemp(folder.data()) == nullptr) return fail(error);
    folder_ = folder.data();
    std::string filePattern = folder_ + "/streamXXXXXX";
    std::vector<char> file(filePattern.begin(), filePattern.end());
    file.push_back('\0');
    const int fd = mkstemp(file.data());
    if (fd < 0) return fail(error);
    file_ = file.data();
    size_t done = 0;
    while (done < count) {
      const ssize_t written = ::write(fd, bytes + done, count - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        close(fd);
        return fail(error);
      }
      done += static_cast<size_t>(written);
    }
    if (close(fd) != 0) return fail(error);
    return true;
  }

  const std::string& path() const { return file_; }

 private:
  bool fail(GError** error) {
    const int saved = errno;
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "PSD file: cannot make a temporary copy: %s",
                g_strerror(saved));
    return false;
  }

  std::string folder_;
  std::string file_;
};

Loaded* loadBytes(const guchar* bytes, size_t count, GError** error) {
  TemporaryCopy copy;
  if (!copy.write(bytes, count, error)) return nullptr;
  return loadPicture(copy.path(), error);
}

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------
GdkPixbuf* loadFile(FILE* file, GError** error) {
  std::string path;
  Loaded* loaded = nullptr;
  if (nameOfDescriptor(fileno(file), &path)) {
    loaded = loadPicture(path, error);
  } else {
    std::vector<guchar> bytes;
    guchar chunk[65536];
    size_t got;
    try {
      while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        if (bytes.size() + got > MAX_BUFFERED_BYTES) {
          g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                      "PSD file: a stream longer than %zu bytes", MAX_BUFFERED_BYTES);
          return nullptr;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
      }
    } catch (const std::bad_alloc&) {
      setMemoryError(error);
      return nullptr;
    }
    loaded = loadBytes(bytes.data(), bytes.size(), error);
  }
  if (loaded == nullptr) return nullptr;
  GdkPixbuf* pixbuf = pixbufOf(loaded->picture, loaded->samples(), error);
  delete loaded;
  return pixbuf;
}

// ---------------------------------------------------------------------------
// Incremental loading: buffered, decoded at stop_load.
// ---------------------------------------------------------------------------
struct Stream {
  GdkPixbufModuleSizeFunc size;
  GdkPixbufModulePreparedFunc prepared;
  GdkPixbufModuleUpdatedFunc updated;
  gpointer userData;
  std::vector<guchar> bytes;
};

gpointer beginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer userData, GError** error) {
  auto* stream = new (std::nothrow) Stream{size, prepared, updated, userData, {}};
  if (stream == nullptr) setMemoryError(error);
  return stream;
}

gboolean loadIncrement(gpointer context, const guchar* buffer, guint count, GError** error) {
  auto* stream = static_cast<Stream*>(context);
  if (stream->bytes.size() + count > MAX_BUFFERED_BYTES) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "PSD file: a stream longer than %zu bytes", MAX_BUFFERED_BYTES);
    return FALSE;
  }
  try {
    stream->bytes.insert(stream->bytes.end(), buffer, buffer + count);
  } catch (const std::bad_alloc&) {
    setMemoryError(error);
    return FALSE;
  }
  return TRUE;
}

gboolean stopLoad(gpointer context, GError** error) {
  auto* stream = static_cast<Stream*>(context);
  Loaded* loaded = loadBytes(stream->bytes.data(), stream->bytes.size(), error);
  gboolean ok = FALSE;
  if (loaded != nullptr) {
    const psdhost::Picture* picture = &loaded->picture;
    gint width = picture->width;
    gint height = picture->height;
    // The client may only want the size (it sets 0); it scales the result
    // itself otherwise.
    if (stream->size != nullptr) stream->size(&width, &height, stream->userData);
    if (width == 0 || height == 0) {
      ok = TRUE;
    } else if (GdkPixbuf* pixbuf = pixbufOf(*picture, loaded->samples(), error)) {
      if (stream->prepared != nullptr) stream->prepared(pixbuf, nullptr, stream->userData);
      if (stream->updated != nullptr) {
        stream->updated(pixbuf, 0, 0, picture->width, picture->height, stream->userData);
      }
      g_object_unref(pixbuf);
      ok = TRUE;
    }
    delete loaded;
  }
  delete stream;
  return ok;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->load = loadFile;
  module->begin_load = beginLoad;
  module->stop_load = stopLoad;
  module->load_increment = loadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  static GdkPixbufModulePattern signature[] = {
      {const_cast<gchar*>("8BPS"), nullptr, 100},
      {nullptr, nullptr, 0},
  };
  static const gchar* mimeTypes[] = {"image/vnd.adobe.photoshop", "image/x-psd", "application/x-photoshop",
                                     nullptr};
  static const gchar* extensions[] = {"psd", "psb", nullptr};
  info->name = const_cast<gchar*>("psd");
  info->signature = signature;
  info->description = const_cast<gchar*>("PSD and PSB images (composite), through the psdfilter module");
  info->mime_types = const_cast<gchar**>(mimeTypes);
  info->extensions = const_cast<gchar**>(extensions);
  info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = const_cast<gchar*>("other");
}

}  // extern "C"
