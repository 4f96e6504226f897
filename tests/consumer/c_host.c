/* A host of the PSD filter module written in C99, from the host guide and
 * the installed headers alone. It loads the module at run time (dlopen),
 * takes the host services from the stand-in host's library, probes a file
 * with fltInfo, loads its composite at 24 bits per pixel with fltLoad and
 * writes the rows it received as raw RGB bytes (no header, no padding).
 * Build: cc -std=c99 c_host.c $(pkg-config --cflags psdfilter)
 *          -L$(pkg-config --variable=libdir psdfilter) -lhostkit -ldl
 *
 * usage: c_host MODULE.so INPUT.psd OUTPUT.rgb
 */
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/FilterRecords.h"
#include "host/HostColor.h" /* not used here: included so that every host header is built as C */
#include "host/HostKernel.h"
#include "hostkit/HostkitC.h"

/* UTF-8 to UTF-16, for the module's wide names; 0 when the text is not
 * valid UTF-8 or does not fit (the module takes at most 259 units). */
static int toUtf16(const char* text, char16_t* out, size_t capacity) {
  const unsigned char* p = (const unsigned char*)text;
  size_t n = 0;
  while (*p != 0) {
    unsigned long code;
    int extra;
    if (*p < 0x80) {
      code = *p;
      extra = 0;
    } else if ((*p & 0xE0) == 0xC0) {
      code = *p & 0x1F;
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      code = *p & 0x0F;
      extra = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      code = *p & 0x07;
      extra = 3;
    } else
      return 0;
    ++p;
    for (; extra > 0; --extra, ++p) {
      if ((*p & 0xC0) != 0x80) return 0;
      code = code << 6 | (*p & 0x3F);
    }
    if (code >= 0x10000) {
      if (n + 2 >= capacity) return 0;
      code -= 0x10000;
      out[n++] = (char16_t)(0xD800 + (code >> 10));
      out[n++] = (char16_t)(0xDC00 + (code & 0x3FF));
    } else {
      if (n + 1 >= capacity) return 0;
      out[n++] = (char16_t)code;
    }
  }
  out[n] = 0;
  return 1;
}

/* The callbacks find their context through the bitmap pointer the module
 * passes them: the bitmap is the first member of the host's image record. */
typedef struct Image {
  BitmapHandle bitmap;
  unsigned char* pixels; /* height rows of width * 3 bytes */
  int32_t rowsReceived;
} Image;

static int32_t HOST_CALL receiveRow(uint32_t callbackData, BitmapHandle* bitmap, uint8_t* row,
                                    int32_t rowFlags, int32_t rowIndex, int32_t rowCount, int32_t flags) {
  Image* image = (Image*)bitmap;
  const size_t rowBytes = (size_t)bitmap->width * 3;
  (void)callbackData;
  (void)rowFlags;
  (void)rowCount;
  (void)flags;
  if (rowIndex < 0 || rowIndex >= bitmap->height) return STATUS_BAD_PARAMETER;
  /* The row is the module's and valid only during the call: copy it. */
  memcpy(image->pixels + (size_t)rowIndex * rowBytes, row, rowBytes);
  ++image->rowsReceived;
  return STATUS_OK;
}

int main(int argc, char** argv) {
  void* module;
  FltInfoFunction info;
  FltLoadFunction load;
  char absolute[PATH_MAX];
  char16_t name[260];
  HostFile file;
  FileInfo fileInfo;
  InfoRequest infoRequest;
  LoadRequest loadRequest;
  Image image;
  int32_t status;
  FILE* out;
  size_t rowBytes;

  if (argc != 4) {
    fprintf(stderr, "usage: c_host MODULE INPUT.psd OUTPUT.rgb\n");
    return 2;
  }
  module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "c_host: %s\n", dlerror());
    return 1;
  }
  /* POSIX allows converting dlsym's result to a function pointer. */
  *(void**)&info = dlsym(module, "fltInfo");
  *(void**)&load = dlsym(module, "fltLoad");
  if (info == NULL || load == NULL) {
    fprintf(stderr, "c_host: the module lacks fltInfo or fltLoad\n");
    return 1;
  }
  /* An absolute name is read in place; a relative one would be copied. */
  if (realpath(argv[2], absolute) == NULL || !toUtf16(absolute, name, sizeof name / sizeof name[0])) {
    fprintf(stderr, "c_host: %s: no usable absolute name\n", argv[2]);
    return 1;
  }

  file = hostFileOpen(name, HOST_OPEN_EXISTING_FLAGS, HOST_OPEN_EXISTING_MODE);
  if (file == INVALID_HOST_FILE) {
    fprintf(stderr, "c_host: %s: cannot open\n", argv[2]);
    return 1;
  }
  memset(&fileInfo, 0, sizeof fileInfo);
  memset(&infoRequest, 0, sizeof infoRequest);
  infoRequest.file = file;
  infoRequest.fileInfo = &fileInfo;
  status = info(&infoRequest);
  hostFileClose(file);
  if (status != STATUS_OK) {
    fprintf(stderr, "c_host: %s: fltInfo status %d\n", argv[2], (int)status);
    return 1;
  }
  printf("width: %d\nheight: %d\nbits-per-pixel: %d\nlayers: %d\n", (int)fileInfo.width, (int)fileInfo.height,
         (int)fileInfo.bitsPerPixel, (int)fileInfo.layerCount);

  /* The destination describes the rows wanted: 24 bits, rows padded to 4. */
  memset(&image, 0, sizeof image);
  image.bitmap.structSize = BITMAP_HANDLE_SIZE;
  image.bitmap.width = fileInfo.width;
  image.bitmap.height = fileInfo.height;
  image.bitmap.bitsPerPixel = 24;
  image.bitmap.bytesPerLine = (fileInfo.width * 24 + 31) / 32 * 4;
  rowBytes = (size_t)fileInfo.width * 3;
  image.pixels = calloc((size_t)fileInfo.height, rowBytes);
  if (image.pixels == NULL) return 1;
  memset(&loadRequest, 0, sizeof loadRequest);
  loadRequest.fileName = name;
  loadRequest.bitmap = &image.bitmap;
  loadRequest.rowCallback = receiveRow;
  status = load(&loadRequest);
  if (status != STATUS_OK || image.rowsReceived != fileInfo.height) {
    fprintf(stderr, "c_host: %s: fltLoad status %d after %d rows\n", argv[2], (int)status,
            (int)image.rowsReceived);
    return 1;
  }
  printf("rows: %d\n", (int)image.rowsReceived);
  /* fltLoad freed the destination's storage; what the stand-in host keeps
   * for it (a palette, for palette files) goes with the handle. */
  hostkitDisposeBitmap(&image.bitmap);

  out = fopen(argv[3], "wb");
  if (out == NULL ||
      fwrite(image.pixels, rowBytes, (size_t)fileInfo.height, out) != (size_t)fileInfo.height ||
      fclose(out) != 0) {
    fprintf(stderr, "c_host: %s: cannot write\n", argv[3]);
    return 1;
  }
  free(image.pixels);
  dlclose(module);
  return 0;
}
