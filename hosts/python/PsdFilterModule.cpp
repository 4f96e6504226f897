// The extension behind the psdfilter package: loads and saves PSD files
// through the filter module, with the stand-in host's services, into and
// from numpy arrays. The package (psdfilter/__init__.py) turns statuses into
// psdfilter.Error and wraps layers; this layer returns (status, value).
//
// The interpreter lock is released while the module works: the callbacks
// touch only buffers prepared beforehand.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/FilterRecords.h"
#include "hostkit/Hostkit.h"
#include "hosts/common/PsdPicture.h"
#include "hosts/common/StatusText.h"

namespace py = pybind11;

namespace {

// Copies the decoded samples into a new numpy array of shape (height, width, channels), uint16
// when a sample has two bytes and uint8 otherwise. samples.size() is used as the byte count, so it
// must match the array's size: 2 rows of 3 pixels with 3 channels and 2 bytes per sample take 36
// bytes. It creates Python objects, so the caller must hold the interpreter lock.
py::object toArray(psdhost::Picture&& picture) {
  const std::vector<py::ssize_t> shape{picture.height, picture.width, picture.channels};
  if (picture.bytesPerSample == 2) {
    py::array_t<uint16_t> array(shape);
    std::memcpy(array.mutable_data(), picture.samples.data(), picture.samples.size());
    return std::move(array);
  }
  py::array_t<uint8_t> array(shape);
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (!picture.samples.empty()) std::memcpy(array.mutable_data(), picture.samples.data(), picture.samples.size());
  return std::move(array);
}

// Gives (status, dict), or (status, None) when the probe fails. The lock is taken back at the end
// of the inner block, which must happen before the dict is built. A negative layer leaves out the
// layer-left and layer-top keys.
py::tuple info(const std::u16string& name, int32_t layer) {
  FileInfo fileInfo;
  LayerInfo layerInfo;
  int32_t status;
  {
    py::gil_scoped_release release;
    status = psdhost::probe(name, layer, &fileInfo, &layerInfo);
  }
  if (status != STATUS_OK) return py::make_tuple(status, py::none());
  py::dict out;
  out["format"] = fileInfo.format;
  out["width"] = fileInfo.width;
  out["height"] = fileInfo.height;
  out["bits-per-pixel"] = fileInfo.bitsPerPixel;
  out["image-size"] = fileInfo.imageSize;
  const std::string compression = psdhost::utf16ToUtf8(fileInfo.compression, COMPRESSION_TEXT_LENGTH);
  // An empty compression text is reported as the string "none", not as Python's None.
  out["compression"] = compression.empty() ? std::string("none") : compression;
  out["x-resolution"] = fileInfo.xResolution;
  out["y-resolution"] = fileInfo.yResolution;
  out["layers"] = fileInfo.layerCount;
  out["color-space"] = fileInfo.colorSpace;
  if (layer >= 0) {
    out["layer-left"] = layerInfo.left;
    out["layer-top"] = layerInfo.top;
  }
  return py::make_tuple(status, out);
}

// Works in two steps, because the array can only be allocated once the plan gives its size, and
// only with the lock held. A palette picture is loaded in the first step and copied by toArray;
// any other is only planned there, then loaded in a second unlocked stretch into the array's own
// memory.
py::tuple load(const std::u16string& name) {
  psdhost::CompositePlan plan;
  psdhost::Picture picture;
  int32_t status;
  {
    py::gil_scoped_release release;
    status = psdhost::planComposite(name, &plan);
    if (status == STATUS_OK && plan.palette) status = psdhost::loadComposite(name, plan, &picture, nullptr);
  }
  if (status != STATUS_OK) return py::make_tuple(status, py::none());
  if (plan.palette) return py::make_tuple(status, toArray(std::move(picture)));
  // The rows go straight into the array.
  const std::vector<py::ssize_t> shape{plan.info.height, plan.info.width, plan.channels};
  py::array array = plan.bytesPerSample == 2 ? py::array(py::dtype::of<uint16_t>(), shape)
                                             : py::array(py::dtype::of<uint8_t>(), shape);
  // The raw pointer is taken while the lock is held, so the unlocked call below handles no Python
  // object. The local array keeps the memory alive during the load.
  uint8_t* destination = static_cast<uint8_t*>(array.mutable_data());
  {
    py::gil_scoped_release release;
    status = psdhost::loadComposite(name, plan, &picture, destination);
  }
  if (status != STATUS_OK) return py::make_tuple(status, py::none());
  return py::make_tuple(status, array);
}

// A successful load gives the same keys whatever the layer holds: pixels, left and top are filled
// in, while opacity, clipping, blend and name become None when settings.loaded is false.
py::tuple loadLayer(const std::u16string& name, int32_t index) {
  psdhost::Picture picture;
  psdhost::LayerSettings settings;
  int32_t status;
  {
    py::gil_scoped_release release;
    status = psdhost::loadLayer(name, index, &picture, &settings);
  }
  if (status != STATUS_OK) return py::make_tuple(status, py::none());
  py::dict out;
  out["pixels"] = toArray(std::move(picture));
  out["left"] = settings.left;
  out["top"] = settings.top;
  if (settings.loaded) {
    out["opacity"] = settings.opacity;
    out["clipping"] = settings.clipping;
    out["blend"] = settings.blend;
    // PyUnicode_DecodeUTF8 returns a new reference, which reinterpret_steal takes over without
    // adding another. The "replace" mode turns malformed bytes into U+FFFD instead of raising an
    // error.
    out["name"] = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(settings.name.data(), static_cast<py::ssize_t>(settings.name.size()), "replace"));
  } else {
    out["opacity"] = py::none();
    out["clipping"] = py::none();
    out["blend"] = py::none();
    out["name"] = py::none();
  }
  return py::make_tuple(status, out);
}

// ---------------------------------------------------------------------------
// Saving: the source is an (H, W, 3) uint8 array; the callbacks hand the
// module its rows. The request's bitmap is the first member of the state.
// ---------------------------------------------------------------------------
struct SaveState {
  // Must stay the first member: the callbacks receive its address as the request's bitmap and cast
  // it back to SaveState.
  BitmapHandle source{};
  BitmapHandle rows{};
  // Borrowed from the image array, which save holds as its own parameter until fltSave has
  // returned.
  const uint8_t* pixels = nullptr;
  std::vector<uint8_t> rowBuffer;
  std::vector<uint8_t> paletteBlock;
};

// Describes the 24-bit rows in state->rows and lends the module two buffers owned by the state.
// Their addresses hold until save returns, provided that nothing resizes the vectors in between.
int32_t HOST_CALL startSave(BitmapHandle* bitmap, BitmapHandle** saveBitmap, int32_t bitsPerPixel, uint32_t*,
                            uint8_t** rowBuffer, int32_t, uint32_t, uint32_t, uint8_t** paletteBlock) {
  SaveState* state = reinterpret_cast<SaveState*>(bitmap);
  if (bitsPerPixel != 24) return STATUS_BAD_BITS_PER_PIXEL;
  hostkit::describeBitmap(&state->rows, bitmap->width, bitmap->height, 24);
  state->rows.xResolution = bitmap->xResolution;
  state->rows.yResolution = bitmap->yResolution;
  state->rowBuffer.assign(static_cast<size_t>(state->rows.bytesPerLine), 0);
  state->paletteBlock.assign(PALETTE_BLOCK_HEADER_BYTES + 256 * sizeof(PaletteEntry), 0);
  *saveBitmap = &state->rows;
  *rowBuffer = state->rowBuffer.data();
  *paletteBlock = state->paletteBlock.data();
  return STATUS_OK;
}

// Copies one source row into rowBuffer. Rows lie exactly width * 3 bytes apart because RgbArray
// forces a contiguous C-ordered array: in an image 5 pixels wide, row 2 starts at byte 30.
int32_t HOST_CALL giveRow(BitmapHandle* bitmap, BitmapHandle*, uint8_t* rowBuffer, int32_t row, int32_t, uint32_t,
                          uint32_t, uint32_t, uint8_t*) {
  SaveState* state = reinterpret_cast<SaveState*>(bitmap);
  if (row < 0 || row >= bitmap->height) return STATUS_BAD_PARAMETER;
  const size_t bytes = static_cast<size_t>(bitmap->width) * 3;
  std::memcpy(rowBuffer, state->pixels + static_cast<size_t>(row) * bytes, bytes);
  return STATUS_OK;
}

// There is nothing to free here: the buffers lent by startSave belong to SaveState and go with it.
int32_t HOST_CALL endSave(BitmapHandle*, BitmapHandle**, uint32_t*, uint8_t**, uint8_t**) { return STATUS_OK; }

// The layers' bitmaps: the list keeps copies of the colour bitmaps; the
// alpha bitmaps stay here until the save is done.
struct LayerBitmaps {
  std::vector<BitmapHandle> colour;
  std::vector<BitmapHandle> alpha;
  std::vector<LayerInfo> infos;
  BitmapList list = nullptr;
  // Runs on each way out of save, including early status returns and errors thrown halfway through
  // the layers. The vectors are sized up front, so it also visits the zeroed entries of layers
  // that were not reached.
  ~LayerBitmaps() {
    for (BitmapHandle& b : colour) hostkit::disposeBitmap(&b);
    for (BitmapHandle& b : alpha) hostkit::disposeBitmap(&b);
    if (list != nullptr) hostkit::bitmapListDestroy(list);
  }
};

using RgbArray = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// layers: (pixels (h, w, 3 or 4) uint8, left, top, opacity, clipping, blend, name)
int32_t save(const std::u16string& name, RgbArray image, const py::list& layers, int32_t dpi) {
  // ndim is tested first because shape(2) is only valid when the array has a third dimension.
  if (image.ndim() != 3 || image.shape(2) != 3) throw py::value_error("the image must be (height, width, 3)");
  if (image.shape(0) > INT32_MAX || image.shape(1) > INT32_MAX) throw py::value_error("the image is too large");
  SaveState state;
  hostkit::describeBitmap(&state.source, static_cast<int32_t>(image.shape(1)), static_cast<int32_t>(image.shape(0)),
                          24);
  state.source.xResolution = dpi;
  state.source.yResolution = dpi;
  state.pixels = image.data();

  LayerBitmaps bitmaps;
  std::vector<RgbArray> keep;  // the layer arrays, alive until the save ends
  const size_t count = layers.size();
  // Sized once, before the loop: the LayerInfo entries store pointers into alpha, and growing that
  // vector later would leave them dangling.
  bitmaps.colour.resize(count);
  bitmaps.alpha.resize(count);
  bitmaps.infos.resize(count);
  if (count > 0) {
    bitmaps.list = hostkit::bitmapListCreate();
    if (bitmaps.list == nullptr) return STATUS_NO_MEMORY;
  }
  for (size_t i = 0; i < count; ++i) {
    const py::tuple layer = layers[i].cast<py::tuple>();
    RgbArray pixels = layer[0].cast<RgbArray>();
    if (pixels.ndim() != 3 || (pixels.shape(2) != 3 && pixels.shape(2) != 4)) {
      throw py::value_error("a layer's pixels must be (height, width, 3 or 4)");
    }
    if (pixels.shape(0) > INT32_MAX || pixels.shape(1) > INT32_MAX) throw py::value_error("a layer is too large");
    const auto height = static_cast<int32_t>(pixels.shape(0));
    const auto width = static_cast<int32_t>(pixels.shape(1));
    const auto channels = static_cast<size_t>(pixels.shape(2));
    int32_t status = hostkit::createBitmap(&bitmaps.colour[i], width, height, 24);
    if (status != STATUS_OK) return status;
    const bool hasAlpha = channels == 4;
    if (hasAlpha) {
      status = hostkit::createBitmap(&bitmaps.alpha[i], width, height, 8);
      if (status != STATUS_OK) return status;
    }
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* in = pixels.data(y, 0, 0);
      uint8_t* colour = hostkit::bitmapRow(&bitmaps.colour[i], y);
      uint8_t* alpha = hasAlpha ? hostkit::bitmapRow(&bitmaps.alpha[i], y) : nullptr;
      for (int32_t x = 0; x < width; ++x) {
        // Splits interleaved pixels into a colour row and an alpha row. With 4 channels and x = 2,
        // input bytes 8 to 10 go to colour bytes 6 to 8, and input byte 11 goes to alpha[2].
        std::memcpy(colour + 3 * x, in + channels * static_cast<size_t>(x), 3);
        if (alpha != nullptr) alpha[x] = in[channels * static_cast<size_t>(x) + 3];
      }
    }
    status = hostkit::bitmapListAppend(bitmaps.list, &bitmaps.colour[i]);
    if (status != STATUS_OK) return status;
    LayerInfo& info = bitmaps.infos[i];
    // Zeroing first also supplies the terminator of info.name, since the copy below writes at most
    // LAYER_NAME_LENGTH - 1 units.
    std::memset(&info, 0, sizeof info);
    info.structSize = LAYER_INFO_SIZE;
    info.left = layer[1].cast<int32_t>();
    info.top = layer[2].cast<int32_t>();
    // The cast refuses values outside 0 to 255, so an opacity of 256 raises an error instead of
    // wrapping to 0.
    info.opacity = layer[3].cast<uint8_t>();
    info.clipping = layer[4].cast<uint8_t>();
    const std::string blend = layer[5].cast<std::string>();
    // The size counts UTF-8 bytes, so a key with a non-ASCII character can fail although it shows
    // four characters. The key is stored without a terminator.
    if (blend.size() != 4) throw py::value_error("a blend key has four characters");
    std::memcpy(info.blendKey, blend.data(), 4);
    info.alphaBitmap = hasAlpha ? &bitmaps.alpha[i] : nullptr;
    const std::u16string layerName = layer[6].cast<std::u16string>();
    std::memcpy(info.name, layerName.data(),
                std::min(layerName.size(), static_cast<size_t>(LAYER_NAME_LENGTH - 1)) * sizeof(char16_t));
    keep.push_back(std::move(pixels));
  }

  SaveRequest request{};
  request.fileName = name.c_str();
  request.bitmap = &state.source;
  request.bitsPerPixel = 24;
  request.saveStartCallback = startSave;
  request.getRowCallback = giveRow;
  request.saveEndCallback = endSave;
  // Without layers the list, the info pointer and the count keep the zeros from the request's
  // initialisation.
  if (count > 0) {
    request.bitmapList = bitmaps.list;
    request.layerInfo = bitmaps.infos.data();
    request.layerCount = static_cast<int32_t>(count);
  }
  // Declared last so that it is destroyed first: the lock is held again before keep drops its
  // references to the layer arrays.
  py::gil_scoped_release release;
  return fltSave(&request);
}

}  // namespace

// The name here must match the file name of the built extension, or Python cannot import it.
// Unlike the three loading functions, save returns a bare status, and badly shaped input raises
// ValueError.
PYBIND11_MODULE(_psdfilter, m) {
  m.doc() = "PSD files through the psdfilter module (use the psdfilter package)";
  m.def("info", &info, py::arg("name"), py::arg("layer"));
  m.def("load", &load, py::arg("name"));
  m.def("load_layer", &loadLayer, py::arg("name"), py::arg("index"));
  m.def("save", &save, py::arg("name"), py::arg("image"), py::arg("layers"), py::arg("dpi"));
  m.def("status_text", &psdStatusText, py::arg("status"));
}
