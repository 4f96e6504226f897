"""PSD files as numpy arrays, through the psdfilter module.

    import psdfilter
    psdfilter.info("a.psd")            # dict: the keys of `psdfilter info --json`
    psdfilter.load("a.psd")            # (H, W, C) uint8 or uint16
    psdfilter.layers("a.psd")          # [Layer], each with .pixels (H, W, 4) uint8
    psdfilter.save("b.psd", image, layers=[psdfilter.Layer(pixels, left=10)], dpi=300)

Failures raise psdfilter.Error, with the module's status and its meaning.
"""

import os

import numpy as np

from . import _psdfilter

__all__ = ["Error", "Layer", "info", "load", "load_layer", "layers", "save"]


class Error(Exception):
    """A failure of the filter module: .status (the module's status code),
    .message (its meaning) and .path."""

    def __init__(self, status, message, path=None):
        self.status = status
        self.message = message
        self.path = path
        where = f"{path}: " if path is not None else ""
        super().__init__(f"{where}{message} (status {status})")


class Layer:
    """One layer: .pixels (H, W, 4) uint8 RGBA (alpha: the layer's
    transparency), its position (left, top), opacity (0..255), clipping,
    blend (the four-character key, "norm" for normal) and name. For an empty
    layer read from a file, pixels has no rows and the settings are None."""

    def __init__(self, pixels, left=0, top=0, opacity=255, blend="norm", name="", clipping=0):
        self.pixels = pixels
        self.left = left
        self.top = top
        self.opacity = opacity
        self.blend = blend
        self.name = name
        self.clipping = clipping

    def __repr__(self):
        shape = getattr(self.pixels, "shape", None)
        return (f"Layer(name={self.name!r}, left={self.left}, top={self.top}, shape={shape}, "
                f"opacity={self.opacity}, blend={self.blend!r})")


def _name(path):
    # An absolute name: the module reads it in place (a relative one would be
    # copied whole to a temporary file first).
    return os.path.abspath(os.fsdecode(os.fspath(path)))


def _check(status, value, path):
    if status != 1:
        raise Error(status, _psdfilter.status_text(status), os.fspath(path))
    return value


def info(path, layer=None):
    """What the file holds: format, width, height, bits-per-pixel, image-size,
    compression, x-resolution, y-resolution, layers, color-space (and
    layer-left, layer-top with layer=N, whose size is then the layer's)."""
    index = -1 if layer is None else int(layer)
    if index < -1:
        raise ValueError("layer must be 0 or more")
    return _check(*_psdfilter.info(_name(path), index), path)


def load(path):
    """The composite image: (H, W, C), uint8, or uint16 for 16-bit grey and
    RGB files. C is 1 (grey, bitmap, grey palettes), 3 (RGB, CMYK, Lab,
    colour palettes) or 4 (RGB with a fourth channel)."""
    return _check(*_psdfilter.load(_name(path)), path)


def load_layer(path, index):
    """Layer index as a Layer."""
    if int(index) < 0:
        raise ValueError("index must be 0 or more")
    fields = _check(*_psdfilter.load_layer(_name(path), int(index)), path)
    return Layer(fields["pixels"], left=fields["left"], top=fields["top"], opacity=fields["opacity"],
                 blend=fields["blend"], name=fields["name"], clipping=fields["clipping"])


def layers(path):
    """Every layer of the file, bottom first, as Layers."""
    count = info(path)["layers"]
    return [load_layer(path, i) for i in range(count)]


def _rgb(image, what):
    array = np.asarray(image)
    if array.dtype != np.uint8:
        raise TypeError(f"{what} must be uint8 (the module writes 8-bit samples)")
    if array.ndim == 2:
        array = np.repeat(array[:, :, None], 3, axis=2)
    if array.ndim != 3 or array.shape[2] not in (3, 4):
        raise ValueError(f"{what} must be (H, W), (H, W, 3) or (H, W, 4)")
    return np.ascontiguousarray(array)


def save(path, image, layers=(), dpi=72):
    """Writes image ((H, W) grey, (H, W, 3) RGB or (H, W, 4) RGBA, uint8; a
    fourth channel is dropped from the composite) as a 24-bit RGB PSD file,
    with one layer per Layer (pixels (h, w, 3) or (h, w, 4): the fourth
    channel becomes its transparency) and the resolution dpi."""
    composite = _rgb(image, "image")[:, :, :3]
    records = []
    for layer in layers:
        if not isinstance(layer, Layer):
            raise TypeError("layers must be psdfilter.Layer objects")
        records.append((_rgb(layer.pixels, "a layer's pixels"), int(layer.left), int(layer.top),
                        int(layer.opacity), int(layer.clipping or 0), str(layer.blend or "norm"),
                        str(layer.name or "")))
    status = _psdfilter.save(_name(path), np.ascontiguousarray(composite), records, int(dpi))
    _check(status, None, path)
