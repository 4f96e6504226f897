"""Compares the layer images that `psdfilter layers` wrote with the raw
channel data of the same layers as psd-tools decodes them.

Usage: layer_channels.py FILE.psd OUTDIR

For every layer record of the file, in file order, prints one line:
    layer INDEX LEFT TOP WIDTH HEIGHT OPACITY CLIPPING BLEND RESULT
LEFT to BLEND are psd-tools' values of the record (BLEND is the four-byte
key as text). RESULT is "empty" for a layer without pixels, "missing" when
OUTDIR/layer-INDEX.png does not exist, "size" when its size differs from
the layer's, and otherwise the number of pixels whose red, green, blue or
alpha differs from what psd-tools' channel data give:
    grayscale: red = green = blue = channel 0;
    RGB: channels 0, 1, 2;
    CMYK: the uncalibrated formula from the stored samples (255 - ink),
          red = cyan * black / 255 (rounded), and so on;
    alpha: channel -1, or 255 when the layer has none.
Only the raw channel data are used, never a composite.
"""
import os
import sys

import numpy
from PIL import Image
from psd_tools import PSDImage

GRAYSCALE, RGB, CMYK = 1, 3, 4


def channel_arrays(record, channel_data, width, height, depth):
    arrays = {}
    for info, data in zip(record.channel_info, channel_data):
        channel_id = int(info.id)
        if channel_id in (-2, -3):
            continue  # sized by mask rectangles; never part of the picture
        raw = data.get_data(width, height, depth)
        arrays[channel_id] = numpy.frombuffer(raw, dtype=numpy.uint8)[: width * height].reshape(height, width)
    return arrays


def expected_rgba(mode, arrays, width, height):
    full = numpy.full((height, width), 255, dtype=numpy.uint8)
    zero = numpy.zeros((height, width), dtype=numpy.uint8)
    if mode == GRAYSCALE:
        grey = arrays.get(0, zero)
        colour = [grey, grey, grey]
    elif mode == RGB:
        colour = [arrays.get(i, zero) for i in range(3)]
    elif mode == CMYK:
        black = arrays.get(3, full).astype(numpy.uint32)
        colour = [((arrays.get(i, full).astype(numpy.uint32) * black + 127) // 255).astype(numpy.uint8)
                  for i in range(3)]
    else:
        raise ValueError("colour mode %d is not compared" % mode)
    alpha = arrays.get(-1, full)
    return numpy.dstack(colour + [alpha])


def main(path, outdir):
    psd = PSDImage.open(path)
    header = psd._record.header
    mode = int(header.color_mode)
    depth = int(header.depth)
    info = psd._record.layer_and_mask_information.layer_info
    records = info.layer_records if info is not None and info.layer_records is not None else []
    channel_data = info.channel_image_data if info is not None else []
    for index, (record, data) in enumerate(zip(records, channel_data)):
        width = record.right - record.left
        height = record.bottom - record.top
        blend = record.blend_mode.value.decode("latin-1")
        fields = [index, record.left, record.top, width, height, record.opacity, int(record.clipping.value), blend]
        if width <= 0 or height <= 0:
            result = "empty"
        else:
            png = os.path.join(outdir, "layer-%d.png" % index)
            if not os.path.exists(png):
                result = "missing"
            else:
                ours = numpy.asarray(Image.open(png).convert("RGBA"))
                if ours.shape[0] != height or ours.shape[1] != width:
                    result = "size"
                else:
                    theirs = expected_rgba(mode, channel_arrays(record, data, width, height, depth), width, height)
                    result = str(int(numpy.count_nonzero(numpy.any(ours != theirs, axis=2))))
        print("layer", " ".join(str(f) for f in fields), result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
