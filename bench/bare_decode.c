/* The lower bound of a composite load: a bare C decoder with no host, no
 * callbacks and no checks beyond staying inside the mapping. It maps the
 * file, finds the image data behind the three length-prefixed sections,
 * and expands every channel's rows (PackBits, into a row buffer, then
 * spread at the pixel step) or spreads them (raw) into one interleaved image
 * buffer of width * height * channels samples.
 *
 *   bare_decode [--rows] FILE
 *
 * With --rows the image buffer is one pixel row, which every row of the
 * image overwrites: the same decoding work with no whole-image buffer to
 * fault in, the bound of a decoder that streams rows.
 *
 * Prints the channel count, the size and a checksum of the image buffer (so
 * that the work cannot be optimised away). Built by bench/compare with
 * cc -O2; not part of the project's build.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static const uint8_t* base;
static size_t length;

static void fail(const char* why) {
  fprintf(stderr, "bare_decode: %s\n", why);
  exit(1);
}

static void need(size_t at, size_t n) {
  if (at > length || n > length - at) fail("truncated file");
}

static uint32_t u16(size_t at) {
  need(at, 2);
  return (uint32_t)base[at] << 8 | base[at + 1];
}

static uint32_t u32(size_t at) {
  need(at, 4);
  return (uint32_t)base[at] << 24 | (uint32_t)base[at + 1] << 16 | (uint32_t)base[at + 2] << 8 | base[at + 3];
}

/* One packed row of n bytes into out: whole packets by memset and memcpy,
 * cut at the row's end and at the packed bytes' end; the rest is zeros. */
static void expand(const uint8_t* in, const uint8_t* end, uint8_t* out, size_t n) {
  size_t k = 0;
  while (k < n && in < end) {
    const unsigned h = *in++;
    if (h > 128) {
      if (in == end) break;
      size_t count = 257 - h;
      if (count > n - k) count = n - k;
      memset(out + k, *in++, count);
      k += count;
    } else if (h < 128) {
      size_t count = h + 1;
      if (count > n - k) count = n - k;
      if (count > (size_t)(end - in)) count = (size_t)(end - in);
      memcpy(out + k, in, count);
      in += count;
      k += count;
    }
  }
  if (k < n) memset(out + k, 0, n - k);
}

/* One channel row of `width` samples of `sample` bytes into the image row
 * at the pixel step. */
static void interleave(const uint8_t* in, uint8_t* out, size_t width, size_t sample, size_t step) {
  if (sample == 1) {
    for (size_t x = 0; x < width; ++x) out[x * step] = in[x];
  } else {
    for (size_t x = 0; x < width; ++x) memcpy(out + x * step, in + 2 * x, 2);
  }
}

int main(int argc, char** argv) {
  const int rows = argc == 3 && strcmp(argv[1], "--rows") == 0;
  if (argc != 2 + rows) {
    fprintf(stderr, "usage: bare_decode [--rows] FILE\n");
    return 2;
  }
  const int fd = open(argv[1 + rows], O_RDONLY);
  if (fd < 0) fail("cannot open the file");
  struct stat st;
  if (fstat(fd, &st) != 0) fail("cannot stat the file");
  length = (size_t)st.st_size;
  base = mmap(NULL, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) fail("cannot map the file");
  close(fd);

  need(0, 26);
  if (memcmp(base, "8BPS", 4) != 0) fail("not a PSD file");
  const uint32_t channels = u16(12);
  const uint32_t height = u32(14);
  const uint32_t width = u32(18);
  const uint32_t depth = u16(22);
  if (depth != 8 && depth != 16) fail("only 8 and 16 bits per sample");
  size_t at = 26;
  for (int section = 0; section < 3; ++section) at += 4 + (size_t)u32(at);
  const uint32_t compression = u16(at);
  at += 2;

  const size_t sample = depth / 8;
  const size_t rowBytes = (size_t)width * sample; /* of one channel */
  const size_t pixelBytes = channels * sample;
  const size_t imageRows = rows ? 1 : height;
  uint8_t* image = malloc(imageRows * rowBytes * channels);
  uint8_t* scratch = malloc(rowBytes);
  if (image == NULL || scratch == NULL) fail("no memory");

  if (compression == 0) {
    need(at, (size_t)height * rowBytes * channels);
    const uint8_t* in = base + at;
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t y = 0; y < height; ++y) {
        interleave(in, image + (size_t)(rows ? 0 : y) * rowBytes * channels + c * sample, width, sample,
                   pixelBytes);
        in += rowBytes;
      }
    }
  } else if (compression == 1) {
    const size_t table = at;
    need(table, (size_t)2 * height * channels);
    const uint8_t* data = base + table + (size_t)2 * height * channels;
    const uint8_t* end = base + length;
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t y = 0; y < height; ++y) {
        const size_t count = u16(table + 2 * ((size_t)c * height + y));
        const uint8_t* stop = (size_t)(end - data) < count ? end : data + count;
        expand(data, stop, scratch, rowBytes);
        interleave(scratch, image + (size_t)(rows ? 0 : y) * rowBytes * channels + c * sample, width, sample,
                   pixelBytes);
        data = stop;
      }
    }
  } else {
    fail("only raw and PackBits image data");
  }

  uint64_t sum = 0;
  const size_t total = imageRows * rowBytes * channels;
  for (size_t i = 0; i < total; i += 4093) sum = sum * 31 + image[i];
  printf("%u channels, %u x %u, %u bits, checksum %llu\n", channels, width, height, depth,
         (unsigned long long)sum);
  free(scratch);
  free(image);
  munmap((void*)base, length);
  return 0;
}
