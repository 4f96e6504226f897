// Short texts for the module's statuses, for the messages of the hosts in
// hosts/ (the gdk-pixbuf loader's GError, the Python module's Error).
#pragma once

#include <stdint.h>

#include "host/HostTypes.h"

// Returns string literals, so the caller frees nothing and gets a usable text for any number,
// known or not. Where one status has several causes, the text names them together.
inline const char* psdStatusText(int32_t status) {
  switch (status) {
    case STATUS_OK: return "success";
    // loadComposite and loadLayer also give this status when rows are missing or out of order.
    case STATUS_FAILURE: return "the operation failed (temporary copy or converted row)";
    case STATUS_NO_MEMORY: return "out of memory, or packed layer data cut short";
    case STATUS_SEEK_FAILED: return "a seek in the file failed";
    case STATUS_WRITE_FAILED: return "a write to the file was short";
    case STATUS_READ_FAILED: return "the file is cut short or a length does not fit";
    case STATUS_NO_FILE_NAME: return "no file name";
    case STATUS_BAD_FORMAT: return "not a PSD file, or bad layer data";
    case STATUS_OPEN_FAILED: return "the file cannot be opened";
    case STATUS_UNSUPPORTED_FORMAT: return "unsupported PSD file (colour mode, depth or channels)";
    case STATUS_BAD_PARAMETER: return "bad parameter (layer record, no layers, layer list or depth)";
    case STATUS_CREATE_FAILED: return "the output file cannot be created";
    case STATUS_BAD_COMPRESSION: return "unsupported compression";
    // Also the answer of planComposite for a depth its switch does not list.
    case STATUS_BAD_BITS_PER_PIXEL: return "unsupported bits per pixel";
    case STATUS_LAYER_OUT_OF_RANGE: return "no such layer";
    case STATUS_PACKED_ROW_TOO_LONG: return "a packed row is longer than its buffer";
    case STATUS_ROW_TOO_LONG: return "a row is too long to be written packed";
    // The gdk-pixbuf loader checks the same limit beforehand, counted in UTF-16 units.
    case STATUS_NAME_TOO_LONG: return "the file name is longer than 259 characters";
    case STATUS_DESTINATION_TOO_SMALL: return "the destination cannot hold the file's rows";
    case STATUS_HEIGHT_MISMATCH: return "the rows to save do not match the image's height";
    case STATUS_TOO_MANY_LAYERS: return "too many layers";
    // Also given when sizeFits refuses a picture, before its samples are allocated.
    case STATUS_IMAGE_TOO_LARGE: return "the image is too large";
    // Unknown numbers share this text; the gdk-pixbuf loader prints the number beside it, which
    // tells them apart.
    default: return "failure";
  }
}
