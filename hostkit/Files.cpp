// File services: the C runtime's low-level file calls over POSIX, with a page
// cache per open file.
//
// The module reads and writes row by row: per row and channel a seek and a
// short read or write, in up to ten interleaved streams. Served by plain
// system calls that is several calls per row; here a seek is position
// arithmetic and a short read or write is a copy from or into one of a few
// cached windows of the file, so a system call happens only per window.
//
// Model: every open of the same file (device and inode) shares one
// SharedFile, so handles on one file always see each other's writes. A
// window holds the file's current contents for its range: bytes written and
// not yet on disk are the window's dirty range until written back (on
// eviction, on a close of a writable handle, before a large direct transfer
// over it); bytes between the end on disk and what this process wrote past
// it read as zeros, as the write-back will store them. A file that another
// process shortens while it is open gives short reads from its new end on,
// never zeros in place of the bytes it lost.
//
// In-memory files (hostkit/MemoryFiles.h) are SharedFiles whose bytes are
// a registered buffer: read-only, served straight from memory.
//
// Opens: only a regular file can be opened for reading (a FIFO, socket or
// device name fails at once, never blocks: the open is non-blocking and the
// type is checked on the opened descriptor). Writable opens also take
// character and block devices (/dev/null as an output). The open that
// creates or empties a temporary copy (explicit truncate) follows no
// symbolic link and empties only a file that is the caller's own: a regular
// file with a single link, owned by the caller.
//
// Space: a write into a window that extends the file reserves the window's
// disk space at once (fallocate, size unchanged), so that a full disk or an
// exhausted quota shows as a failed write while the module still checks its
// writes, not only at the close, whose result the module ignores. Where the
// file system cannot reserve, and for files that are not regular files
// (devices), writes go straight through. A write-back that fails all the same
// (an I/O error) fails every later read and write of the file and its close.
//
// Limits: at most kMaxHandles handles at once; file positions stay within
// 0..INT32_MAX (the range hostFileSeek can report): a read or write stops
// there, and a seek beyond it fails.
#if defined(_WIN32)
#include "hostkit/FilesWindows.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "hostkit/Faults.h"
#include "hostkit/MemoryFileRegistry.h"
#include "hostkit/ReleaseJournal.h"
#include "platform/Utf.h"

namespace hostkit {
namespace {

// 16 windows of 64 KiB: 1 MiB per open file at most, allocated as used.
constexpr int64_t kWindowBytes = 64 * 1024;
constexpr int kWindowCount = 16;
// Thrashing: more than one look-up in kThrashMissShare missed in the last
// epoch of kEpochAccesses look-ups (a sequential stream misses once per
// window, far less).
constexpr int kEpochAccesses = 256;
constexpr int kThrashMissShare = 4;
constexpr int kProbeInterval = 16;
constexpr int kMaxHandles = 2048;
constexpr int64_t kMaxPosition = INT32_MAX;
// Longest name accepted, in UTF-16 code units (the longest Windows path).
constexpr size_t kMaxNameUnits = 32767;

// C runtime bits that have a meaning here beyond those of HostKernel.h.
constexpr int32_t kOpenAccessMask = 0x0003;  // 0 read, 1 write, 2 read-write
constexpr int32_t kOpenWriteOnly = 0x0001;
constexpr int32_t kOpenAppend = 0x0008;
constexpr int32_t kOpenExclusive = 0x0400;

// Open flags that only POSIX has.
#if defined(_WIN32)
constexpr int kNonBlocking = 0;
constexpr int kNoTerminal = 0;
constexpr int kNoFollow = 0;
#else
constexpr int kNonBlocking = O_NONBLOCK;
constexpr int kNoTerminal = O_NOCTTY;
constexpr int kNoFollow = O_NOFOLLOW;
#endif

// ---------------------------------------------------------------------------
// System calls, retried when interrupted and continued when partial.
// ---------------------------------------------------------------------------

// Reads up to count bytes at offset; the bytes read (fewer at end of file),
// or -1 when the call fails before anything is read.
int64_t preadFully(int fd, uint8_t* buffer, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, buffer + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Writes count bytes at offset; the bytes written (fewer on failure).
int64_t pwriteFully(int fd, const uint8_t* buffer, int64_t count, int64_t offset) {
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd, buffer + done, static_cast<size_t>(count - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// ---------------------------------------------------------------------------
// SharedFile: the cached contents of one file. Every member is guarded by
// mutex.
// ---------------------------------------------------------------------------
struct FileKey {
  uint64_t device;  // on Windows: the volume serial number
  uint64_t inode;   // on Windows: the file index
  bool operator<(const FileKey& o) const { return device != o.device ? device < o.device : inode < o.inode; }
};

struct Window {
  int64_t start = -1;  // file offset of byte 0, a multiple of kWindowBytes; -1: unused
  std::unique_ptr<uint8_t[]> bytes;
  int64_t dirtyBegin = 0;  // written and not yet on disk: [dirtyBegin, dirtyEnd)
  int64_t dirtyEnd = 0;
  uint64_t lastUse = 0;

  bool dirty() const { return dirtyEnd > dirtyBegin; }
  bool overlaps(int64_t begin, int64_t end) const {
    return start >= 0 && start < end && begin < start + kWindowBytes;
  }
};

class SharedFile {
 public:
  SharedFile(const FileKey& fileKey, int fd, bool fdWritable, bool regular, int64_t size)
      : key(fileKey),
        fd_(fd),
        fdWritable_(fdWritable),
        regular_(regular),
        writeThrough_(!regular),
        size_(size),
        diskSize_(size) {}
  // An in-memory file: read-only, its bytes served from memory.
  SharedFile(const FileKey& fileKey, std::shared_ptr<const detail::MemoryBytes> memory)
      : key(fileKey),
        fd_(-1),
        fdWritable_(false),
        regular_(true),
        writeThrough_(false),
        size_(static_cast<int64_t>(std::min<uint64_t>(memory->size, INT64_MAX))),
        diskSize_(size_),
        memory_(std::move(memory)) {}
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  const FileKey key;
  std::mutex mutex;
  int handles = 0;

  int64_t size() const { return size_; }
  int fd() const { return fd_; }
  bool fdWritable() const { return fdWritable_; }

  // Takes over a writable descriptor of the same file, so that dirty windows
  // can be written back. The read-only one stays open until the file is
  // closed: a direct read on another thread may be using it (at most one is
  // kept, since a file is upgraded once).
  void upgradeDescriptor(int fd) {
    retiredFd_ = fd_;
    fd_ = fd;
    fdWritable_ = true;
  }

  // Closes the descriptors at the last handle's close; false when the
  // current one reports an error.
  bool closeDescriptors() {
    if (retiredFd_ >= 0) ::close(retiredFd_);
    retiredFd_ = -1;
    return fd_ < 0 || ::close(fd_) == 0;
  }

  // The file was emptied: every cached byte, written back or not, is gone.
  void truncated() {
    ++generation_;
    for (Window& w : windows_) {
      w.start = -1;
      w.dirtyBegin = w.dirtyEnd = 0;
    }
    size_ = 0;
    diskSize_ = 0;
    reservedEnd_ = 0;
  }

  // Gives back disk space reserved past the end of the file (the last
  // window's rest), once the last handle has written everything back.
  void releaseReservation() {
    if (!regular_ || !fdWritable_ || reservedEnd_ == 0) return;
    struct stat st;
    if (::fstat(fd_, &st) == 0 && reservedEnd_ > st.st_size) {
      // Cutting at the current size only drops blocks beyond the end.
      if (::ftruncate(fd_, st.st_size) != 0) return;
    }
    reservedEnd_ = 0;
  }

  // Copies up to count bytes at position into buffer; the bytes moved.
  // Called with lock (the file's mutex) held; a large read releases it while
  // the bytes move.
  int64_t read(int64_t position, uint8_t* buffer, int64_t count, std::unique_lock<std::mutex>& lock) {
    if (writeFailed_ || position >= size_ || position >= kMaxPosition || count <= 0) return 0;
    count = std::min(count, std::min(size_, kMaxPosition) - position);
    if (memory_) {
      std::memcpy(buffer, memory_->data.get() + position, static_cast<size_t>(count));
      return count;
    }
    if (count >= kWindowBytes) return readDirect(position, buffer, count, &lock);
    // The common case, a short read inside the window used last: no search.
    const int64_t hintStart = hint_->start;
    if (hintStart >= 0 && position >= hintStart && position + count <= hintStart + kWindowBytes &&
        position + count <= size_) {
      noteAccess();
      hint_->lastUse = clock_;
      std::memcpy(buffer, hint_->bytes.get() + (position - hintStart), static_cast<size_t>(count));
      return count;
    }
    int64_t done = 0;
    while (done < count) {
      const int64_t at = position + done;
      const int64_t chunk = std::min(count - done, kWindowBytes - at % kWindowBytes);
      bool bypass = false;
      Window* w = windowAt(at, &bypass, &lock);
      if (bypass) {
        if (readDirect(at, buffer + done, chunk, &lock) != chunk) break;
      } else if (w == nullptr) {
        break;
      } else {
        // Loading the window may have found the file shorter than it was.
        const int64_t available = std::min(chunk, size_ - at);
        if (available <= 0) break;
        std::memcpy(buffer + done, w->bytes.get() + (at - w->start), static_cast<size_t>(available));
        done += available;
        if (available < chunk) break;
        continue;
      }
      done += chunk;
    }
    return done;
  }

  // Copies up to count bytes from buffer to position; the bytes moved.
  int64_t write(int64_t position, const uint8_t* buffer, int64_t count) {
    if (writeFailed_ || memory_ || position >= kMaxPosition || count <= 0) return 0;
    count = std::min(count, kMaxPosition - position);
    ++generation_;
    if (count >= kWindowBytes || writeThrough_) return writeDirect(position, buffer, count);
    int64_t done = 0;
    while (done < count) {
      const int64_t at = position + done;
      const int64_t offset = at % kWindowBytes;
      const int64_t chunk = std::min(count - done, kWindowBytes - offset);
      bool bypass = false;
      Window* w = windowAt(at, &bypass);
      if (bypass) {
        if (writeDirect(at, buffer + done, chunk) != chunk) break;
        done += chunk;
        continue;
      }
      if (w == nullptr) break;
      if (!w->dirty() && !reserve(*w)) {
        // No space: the write fails. No way to reserve: from now on write
        // through, starting with this chunk.
        if (!writeThrough_ || writeDirect(at, buffer + done, chunk) != chunk) break;
        done += chunk;
        continue;
      }
      std::memcpy(w->bytes.get() + offset, buffer + done, static_cast<size_t>(chunk));
      if (w->dirty()) {
        w->dirtyBegin = std::min(w->dirtyBegin, offset);
        w->dirtyEnd = std::max(w->dirtyEnd, offset + chunk);
      } else {
        w->dirtyBegin = offset;
        w->dirtyEnd = offset + chunk;
      }
      done += chunk;
      size_ = std::max(size_, position + done);
    }
    return done;
  }

  // Writes every dirty window back; false when any could not be (and from
  // then on the file refuses reads and writes).
  bool flushAll() {
    for (Window& w : windows_) {
      if (w.dirty()) writeBack(&w);
    }
    return !writeFailed_;
  }

 private:
  // Reserves the disk space of a window about to become dirty when it
  // reaches past what the file has on disk. False when the space is not
  // there (the file fails, as after a failed write-back) or cannot be
  // reserved on this file system (then writeThrough_ is set).
  bool reserve(const Window& w) {
    const int64_t end = w.start + kWindowBytes;
    if (!regular_ || end <= diskSize_ || end <= reservedEnd_) return true;
#if defined(FALLOC_FL_KEEP_SIZE)
    for (;;) {
      if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, w.start, kWindowBytes) == 0) {
        reservedEnd_ = end;
        return true;
      }
      if (errno != EINTR) break;
    }
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV) {
      writeThrough_ = true;
    } else {
      writeFailed_ = true;
    }
    return false;
#else
    // No reservation call here: the window is cached all the same, and a
    // lack of space shows at its write-back (sticky, and at the close).
    return true;
#endif
  }

  // Writes a dirty window back. A failure is sticky: the data of that window
  // is lost, so every later read and write fails rather than showing stale
  // bytes or pretending to store new ones.
  void writeBack(Window* w) {
    const int64_t count = w->dirtyEnd - w->dirtyBegin;
    const int64_t offset = w->start + w->dirtyBegin;
    const int64_t written = fdWritable_ ? pwriteFully(fd_, w->bytes.get() + w->dirtyBegin, count, offset) : 0;
    if (written > 0) diskSize_ = std::max(diskSize_, offset + written);
    w->dirtyBegin = w->dirtyEnd = 0;
    if (written != count) {
      writeFailed_ = true;
      w->start = -1;
    }
  }

  // Counts one window look-up for the use order and the miss accounting.
  void noteAccess() {
    ++clock_;
    if (++epochAccesses_ == kEpochAccesses) {
      thrashing_ = epochMisses_ * kThrashMissShare > kEpochAccesses;
      epochAccesses_ = 0;
      epochMisses_ = 0;
    }
  }

  // The window holding position, loaded if needed; null when it cannot be.
  // When the accesses have more streams than the cache has windows, every
  // access would load a whole window for a few bytes; then most misses are
  // served directly (*bypass set, no window), and only every
  // kProbeInterval-th miss loads a window, to notice when the accesses
  // become cacheable again.
  Window* windowAt(int64_t position, bool* bypass, std::unique_lock<std::mutex>* lock = nullptr) {
    const int64_t start = position - position % kWindowBytes;
    noteAccess();
    if (Window* w = cachedWindow(start)) return w;
    ++epochMisses_;
    if (thrashing_ && ++missesSinceProbe_ < kProbeInterval) {
      *bypass = true;
      return nullptr;
    }
    missesSinceProbe_ = 0;
    // Bytes beyond the end of the file on disk read as zeros: they are either
    // past the end or a gap that a later write-back extends with zeros.
    int64_t onDisk = std::max<int64_t>(0, std::min(kWindowBytes, diskSize_ - start));
    int64_t got = 0;
    std::unique_ptr<uint8_t[]> loaded;
    if (lock != nullptr && onDisk > 0) {
      // A reader loads the window without the file's lock, so that threads
      // reading one file (layers exported in parallel) do not wait for each
      // other's system calls. Meanwhile another thread may have loaded the
      // same window (then that one serves) or changed the file (then the
      // bytes read may be stale, and the window is loaded again under the
      // lock).
      const uint64_t generation = generation_;
      const int fd = fd_;  // stays open until the last handle's close
      loaded.reset(new uint8_t[kWindowBytes]);
      lock->unlock();
      got = preadFully(fd, loaded.get(), onDisk, start);
      lock->lock();
      if (Window* w = cachedWindow(start)) return w;
      if (got < 0 || generation != generation_) {
        loaded.reset();
        onDisk = std::max<int64_t>(0, std::min(kWindowBytes, diskSize_ - start));
        got = 0;
      }
    }
    Window* victim = leastRecentWindow();
    if (victim->dirty()) {
      writeBack(victim);
      if (writeFailed_) return nullptr;
    }
    victim->start = -1;
    if (loaded) {
      victim->bytes.swap(loaded);
    } else {
      if (!victim->bytes) victim->bytes.reset(new uint8_t[kWindowBytes]);
      if (onDisk > 0) {
        got = preadFully(fd_, victim->bytes.get(), onDisk, start);
        if (got < 0) return nullptr;
      }
    }
    if (got < onDisk) shrankTo(start + got);
    std::memset(victim->bytes.get() + got, 0, static_cast<size_t>(kWindowBytes - got));
    victim->start = start;
    victim->lastUse = clock_;
    hint_ = victim;
    return victim;
  }

  // The window that holds start, marked as used now; null when none does.
  Window* cachedWindow(int64_t start) {
    if (hint_->start != start) {
      Window* found = nullptr;
      for (Window& w : windows_) {
        if (w.start == start) found = &w;
      }
      if (found == nullptr) return nullptr;
      hint_ = found;
    }
    hint_->lastUse = clock_;
    return hint_;
  }

  // An unused window, else the one used longest ago.
  Window* leastRecentWindow() {
    Window* victim = &windows_[0];
    for (Window& w : windows_) {
      if (w.start < 0) {
        if (victim->start >= 0 || w.lastUse < victim->lastUse) victim = &w;
      } else if (victim->start >= 0 && w.lastUse < victim->lastUse) {
        victim = &w;
      }
    }
    return victim;
  }

  // The file on disk ends at end, before where it ended when last seen:
  // someone else cut it. It now ends there for every handle, except for
  // what this process wrote past that point and has not yet written back.
  void shrankTo(int64_t end) {
    ++generation_;
    diskSize_ = end;
    int64_t pending = end;
    for (const Window& w : windows_) {
      if (w.dirty()) pending = std::max(pending, w.start + w.dirtyEnd);
    }
    size_ = std::min(size_, pending);
  }

  // A large read goes straight to the file, after writing back what the
  // cache holds of its range. With `lock` given, the transfer runs without
  // the file's lock, so that several threads loading from one file (layers
  // exported in parallel) read at once instead of one after another; what
  // the cache had of the range is on disk by then, and a write racing the
  // read is ordered before or after it as with the system's own calls.
  int64_t readDirect(int64_t position, uint8_t* buffer, int64_t count,
                     std::unique_lock<std::mutex>* lock = nullptr) {
    for (Window& w : windows_) {
      if (w.dirty() && w.overlaps(position, position + count)) writeBack(&w);
    }
    if (writeFailed_) return 0;
    const int64_t onDisk = std::max<int64_t>(0, std::min(count, diskSize_ - position));
    int64_t got = 0;
    if (onDisk > 0) {
      const int fd = fd_;  // stays open until the last handle's close
      if (lock != nullptr) lock->unlock();
      got = preadFully(fd, buffer, onDisk, position);
      if (lock != nullptr) lock->lock();
      if (got < 0) return 0;
      if (got < onDisk) {
        // Another thread may have seen the file shorter meanwhile.
        if (position + got < diskSize_) shrankTo(position + got);
        return got;
      }
    }
    std::memset(buffer + got, 0, static_cast<size_t>(count - got));
    return count;
  }

  // A large write goes straight to the file; cached windows over its range
  // are written back first and then dropped.
  int64_t writeDirect(int64_t position, const uint8_t* buffer, int64_t count) {
    ++generation_;
    for (Window& w : windows_) {
      if (!w.overlaps(position, position + count)) continue;
      if (w.dirty()) writeBack(&w);
      w.start = -1;
    }
    if (writeFailed_ || !fdWritable_) return 0;
    const int64_t written = pwriteFully(fd_, buffer, count, position);
    if (written > 0) {
      diskSize_ = std::max(diskSize_, position + written);
      size_ = std::max(size_, position + written);
    }
    if (written != count) writeFailed_ = true;
    return written;
  }

  int fd_;
  int retiredFd_ = -1;  // the read-only descriptor an upgrade replaced, or -1
  bool fdWritable_;
  const bool regular_;
  bool writeThrough_;
  int64_t reservedEnd_ = 0;  // disk space reserved up to here
  int64_t size_;             // the file's size as its handles see it
  int64_t diskSize_;         // the size on disk (grows as windows are written back)
  bool writeFailed_ = false;
  // Changes with every write, truncation or shrinking seen, so that a window
  // read without the lock can tell whether the file changed meanwhile.
  uint64_t generation_ = 0;
  uint64_t clock_ = 0;
  // Miss accounting per epoch of window look-ups, for the bypass above.
  int epochAccesses_ = 0;
  int epochMisses_ = 0;
  int missesSinceProbe_ = 0;
  bool thrashing_ = false;
  Window windows_[kWindowCount];
  Window* hint_ = &windows_[0];
  const std::shared_ptr<const detail::MemoryBytes> memory_;  // an in-memory file's bytes, or null
};

// ---------------------------------------------------------------------------
// Handles. A handle's own state (position, failed seek) is guarded by its
// slot's lock; operations take the slot's lock, then the file's mutex.
// Lock order: table, then slot, then file.
//
// A handle is used by one thread at a time (one load or save owns it), so its
// slot's lock is almost never contended: a spin lock, one atomic exchange to
// take, one store to give back, instead of a mutex's two calls. Another
// thread that uses the same handle at once (a host's fault) still sees it
// whole: it waits, yielding, until the holder is done.
// ---------------------------------------------------------------------------
class SlotLock {
 public:
  void lock() {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

struct Handle {
  SharedFile* file = nullptr;
  int64_t position = 0;
  bool seekFailed = false;
  bool readable = false;
  bool writable = false;
  bool append = false;
};

struct Slot {
  SlotLock mutex;
  Handle* handle = nullptr;
};

struct Table {
  std::mutex mutex;
  bool used[kMaxHandles] = {};
  std::map<FileKey, SharedFile*> files;
  Slot slots[kMaxHandles];
};

// Never destroyed: files may be closed by static destructors of other units.
Table& table() {
  static Table* t = new Table;
  return *t;
}

std::atomic<int32_t> gOpenFiles{0};

// UTF-16 to UTF-8; false on an unpaired surrogate or an over-long name.
bool toUtf8(const char16_t* name, std::string* out) {
  for (size_t i = 0; name[i] != 0; ++i) {
    if (i >= kMaxNameUnits) return false;
    char32_t c = name[i];
    if (utf::isHighSurrogate(c)) {
      if (!utf::isLowSurrogate(name[i + 1])) return false;
      c = utf::combineSurrogates(c, name[i + 1]);
      ++i;
    } else if (utf::isLowSurrogate(c)) {
      return false;
    }
    utf::appendUtf8(out, c);
  }
  return true;
}

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
#if defined(_WIN32)
    fd = windows::openUtf8(path, flags, static_cast<int>(mode));
#else
    fd = ::open(path, flags, mode);
#endif
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reading needs a regular file: a FIFO or a device has no length and may
// block or never end. Output may also go to a device (/dev/null).
bool openableAs(const struct stat& st, bool writable) {
  if (S_ISREG(st.st_mode)) return true;
#if defined(S_ISBLK)
  if (writable && S_ISBLK(st.st_mode)) return true;
#endif
  return writable && S_ISCHR(st.st_mode);
}

// A file the caller may empty for a temporary copy: regular, no other name
// (a hard link planted to another file), and the caller's own.
bool ownedPrivately(const struct stat& st) {
#if defined(_WIN32)
  return S_ISREG(st.st_mode);
#else
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
#endif
}

// The open was non-blocking only so that it could not hang; transfers block
// as usual.
bool blockingAgain(int fd) {
#if defined(_WIN32)
  return fd >= 0;
#else
  const int current = ::fcntl(fd, F_GETFL);
  return current >= 0 && ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) == 0;
#endif
}

// The slot of a handle value, or null when the value cannot be a handle.
Slot* slotOf(HostFile file) {
  if (file < 0 || file >= kMaxHandles) return nullptr;
  return &table().slots[file];
}

// Puts a new handle on file in the free slot index; the caller holds the
// table's lock. The handle value.
HostFile addHandle(Table& t, int index, SharedFile* file, bool readable, bool writable, bool append) {
  {
    std::lock_guard<std::mutex> fileLock(file->mutex);
    ++file->handles;
  }
  Handle* h = new Handle;
  h->file = file;
  h->readable = readable;
  h->writable = writable;
  h->append = append;
  t.used[index] = true;
  {
    std::lock_guard<SlotLock> slotLock(t.slots[index].mutex);
    t.slots[index].handle = h;
  }
  gOpenFiles.fetch_add(1, std::memory_order_relaxed);
  return static_cast<HostFile>(index);
}

// Registers an open descriptor as a new handle; the handle or -1 (then the
// descriptor is closed).
HostFile attach(int fd, const struct stat& st, bool readable, bool writable, bool append, bool empty) {
  Table& t = table();
  std::lock_guard<std::mutex> tableLock(t.mutex);
  int index = 0;
  while (index < kMaxHandles && t.used[index]) ++index;
  if (index == kMaxHandles) {
    ::close(fd);
    return -1;
  }
#if defined(_WIN32)
  FileKey key{0, 0};
  if (!windows::fileIdentity(fd, &key.device, &key.inode)) {
    ::close(fd);
    return -1;
  }
#else
  const FileKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
#endif
  auto found = t.files.find(key);
  SharedFile* file = nullptr;
  if (found == t.files.end()) {
    if (empty && ::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return -1;
    }
    file =
        new SharedFile(key, fd, writable, S_ISREG(st.st_mode), empty ? 0 : static_cast<int64_t>(st.st_size));
    t.files.emplace(key, file);
  } else {
    file = found->second;
    std::lock_guard<std::mutex> fileLock(file->mutex);
    // Emptying under the file's lock, with the cache dropped in the same
    // step: no write-back of an older handle can land after it.
    if (empty && ::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return -1;
    }
    if (empty) file->truncated();
    if (writable && !file->fdWritable()) {
      file->upgradeDescriptor(fd);
    } else {
      ::close(fd);
    }
  }
  return addHandle(t, index, file, readable, writable, append);
}

// Opens an in-memory file for reading as a new handle; the handle or -1.
// Its key's device number is one no file system uses.
HostFile attachMemory(std::shared_ptr<const detail::MemoryBytes> memory) {
  Table& t = table();
  std::lock_guard<std::mutex> tableLock(t.mutex);
  int index = 0;
  while (index < kMaxHandles && t.used[index]) ++index;
  if (index == kMaxHandles) return -1;
  const FileKey key{UINT64_MAX, memory->id};
  auto found = t.files.find(key);
  SharedFile* file = nullptr;
  if (found == t.files.end()) {
    file = new SharedFile(key, std::move(memory));
    t.files.emplace(key, file);
  } else {
    file = found->second;
  }
  return addHandle(t, index, file, true, false, false);
}

// Moves bytes through a handle: into buffer (a read) or from source (a
// write); a fault moves one byte fewer than asked.
int32_t transfer(HostFile file, uint8_t* buffer, const uint8_t* source, int32_t count, bool fault) {
  Slot* slot = slotOf(file);
  if (slot == nullptr || count <= 0) return 0;
  if (fault) --count;
  std::lock_guard<SlotLock> slotLock(slot->mutex);
  Handle* h = slot->handle;
  if (h == nullptr || h->seekFailed) return 0;
  int64_t moved = 0;
  if (buffer != nullptr) {
    if (!h->readable) return 0;
    std::unique_lock<std::mutex> fileLock(h->file->mutex);
    moved = h->file->read(h->position, buffer, count, fileLock);
  } else {
    if (!h->writable) return 0;
    std::lock_guard<std::mutex> fileLock(h->file->mutex);
    if (h->append) h->position = h->file->size();
    moved = h->file->write(h->position, source, count);
  }
  h->position += moved;
  return static_cast<int32_t>(moved);
}

}  // namespace

int32_t openFileCount() { return gOpenFiles.load(std::memory_order_relaxed); }

}  // namespace hostkit

using hostkit::Service;
using hostkit::detail::countCall;

extern "C" {

HostFile HOST_CALL hostFileOpen(const char16_t* name, int32_t flags, int32_t mode) {
  if (countCall(Service::Open, nullptr)) return -1;
  if (name == nullptr) return -1;
  std::string path;
  if (!hostkit::toUtf8(name, &path) || path.empty()) return -1;

  const int32_t access = flags & hostkit::kOpenAccessMask;
  if (access == hostkit::kOpenAccessMask) return -1;
  const bool writable = access != 0;
  const bool readable = access != hostkit::kOpenWriteOnly;
  // A name below the in-memory files' prefix never reaches the file system:
  // it opens registered bytes for reading, or nothing.
  if (hostkit::detail::isMemoryFileName(path)) {
    std::shared_ptr<const hostkit::detail::MemoryBytes> memory = hostkit::detail::findMemoryFile(path);
    if (writable || !memory) return -1;
    return hostkit::attachMemory(std::move(memory));
  }
  const bool create = (flags & HOST_OPEN_CREATE) != 0;
  // A writable open that creates also empties an existing file, so that a
  // saved file never keeps stale bytes of an older, longer one. A read-only
  // open never empties anything.
  const bool empty = writable && (create || (flags & HOST_OPEN_TRUNCATE) != 0);

  // A write-only handle is still opened for reading underneath: the cache
  // reads a window before a partial write into it.
  int posixFlags = O_CLOEXEC | (writable ? O_RDWR : O_RDONLY);
  if (create) posixFlags |= O_CREAT;
  if (create && (flags & hostkit::kOpenExclusive) != 0) posixFlags |= O_EXCL;
  // The temporary copy's open (explicit truncate) reopens a file made a
  // moment ago in a shared directory: a symbolic link found there now was
  // planted by someone else.
  const bool ownFileOnly = writable && (flags & HOST_OPEN_TRUNCATE) != 0;
  posixFlags |= hostkit::kNonBlocking | hostkit::kNoTerminal;
  if (ownFileOnly) posixFlags |= hostkit::kNoFollow;
  // "Writable" makes an ordinary file (0666 less the umask); without it the
  // new file is read-only, as on Windows. Never write-only.
  const mode_t posixMode = (mode & HOST_MODE_WRITE) != 0 ? 0666 : 0444;

  const int fd = hostkit::openRetrying(path.c_str(), posixFlags, posixMode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !hostkit::openableAs(st, writable) ||
      (ownFileOnly && !hostkit::ownedPrivately(st)) || !hostkit::blockingAgain(fd)) {
    ::close(fd);
    return -1;
  }
  // Only a regular file has a length to empty (a device such as /dev/null
  // opened for output has none).
  const bool emptyFile = empty && S_ISREG(st.st_mode);
  return hostkit::attach(fd, st, readable, writable, (flags & hostkit::kOpenAppend) != 0, emptyFile);
}

int32_t HOST_CALL hostFileRead(HostFile file, void* buffer, int32_t count) {
  const bool fault = countCall(Service::Read, nullptr);
  if (buffer == nullptr) return 0;
  return hostkit::transfer(file, static_cast<uint8_t*>(buffer), nullptr, count, fault);
}

int32_t HOST_CALL hostFileWrite(HostFile file, const void* buffer, int32_t count) {
  const bool fault = countCall(Service::Write, nullptr);
  if (buffer == nullptr) return 0;
  return hostkit::transfer(file, nullptr, static_cast<const uint8_t*>(buffer), count, fault);
}

int32_t HOST_CALL hostFileWriteAlt(HostFile file, const void* buffer, int32_t count) {
  return hostFileWrite(file, buffer, count);
}

int32_t HOST_CALL hostFileSeek(HostFile file, int32_t offset, int32_t origin) {
  const bool fault = countCall(Service::Seek, nullptr);
  hostkit::Slot* slot = hostkit::slotOf(file);
  if (slot == nullptr) return -1;
  std::lock_guard<hostkit::SlotLock> slotLock(slot->mutex);
  hostkit::Handle* h = slot->handle;
  if (h == nullptr) return -1;
  int64_t base = 0;
  bool valid = !fault;
  switch (origin) {
    case HOST_SEEK_SET:
      base = 0;
      break;
    case HOST_SEEK_CURRENT:
      base = h->position;
      break;
    case HOST_SEEK_END: {
      std::lock_guard<std::mutex> fileLock(h->file->mutex);
      base = h->file->size();
      break;
    }
    default:
      valid = false;
      break;
  }
  const int64_t target = base + offset;
  if (!valid || target < 0 || target > hostkit::kMaxPosition) {
    // The position stays; reads and writes fail until a seek succeeds.
    h->seekFailed = true;
    return -1;
  }
  h->position = target;
  h->seekFailed = false;
  return static_cast<int32_t>(target);
}

int32_t HOST_CALL hostFileClose(HostFile file) {
  hostkit::Slot* slot = hostkit::slotOf(file);
  if (slot == nullptr) return -1;
  hostkit::Handle* h = nullptr;
  {
    std::lock_guard<hostkit::SlotLock> slotLock(slot->mutex);
    h = slot->handle;
    slot->handle = nullptr;
  }
  if (h == nullptr) return -1;
  hostkit::detail::journalRecord("close file", nullptr);
  hostkit::SharedFile* shared = h->file;
  int32_t result = 0;
  // What this handle wrote reaches the disk at its close, also when other
  // handles keep the file open.
  if (h->writable) {
    std::lock_guard<std::mutex> fileLock(shared->mutex);
    if (!shared->flushAll()) result = -1;
  }
  bool last = false;
  hostkit::Table& t = hostkit::table();
  {
    std::lock_guard<std::mutex> tableLock(t.mutex);
    {
      std::lock_guard<std::mutex> fileLock(shared->mutex);
      last = --shared->handles == 0;
      if (last) {
        if (!shared->flushAll()) result = -1;
        shared->releaseReservation();
        if (!shared->closeDescriptors()) result = -1;
      }
    }
    if (last) t.files.erase(shared->key);
    t.used[file] = false;
  }
  if (last) delete shared;
  delete h;
  hostkit::gOpenFiles.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

}  // extern "C"
