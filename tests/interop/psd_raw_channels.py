#!/usr/bin/python3
"""Writes what psd-tools decodes of a PSD file's image data section, for the
composite loader's interop test to compare with.

Usage: psd_raw_channels.py IN.psd OUT

OUT gets one text line "width height depth mode channels compression
palette_bytes transparency transparency_index" (transparency 1 where
psd-tools takes an extra channel for the transparency, 0 where the extra
channels are saved selections or there are none; the index of that channel,
or -1 where psd-tools names none but the last), then the colour-mode data when it is a palette (768 bytes:
256 red, 256 green, 256 blue values) and then the raw channel data of the
image data section, channel after channel, each height rows of
(depth * width + 7) // 8 bytes: decompressed by psd-tools, 16-bit samples
most significant byte first, as the file stores them.
"""
import logging
import sys

from psd_tools import PSDImage
from psd_tools.api.numpy_io import get_transparency_index, has_transparency

# psd-tools warns about layer data it finds odd; only the image data matters here.
logging.disable(logging.WARNING)


def main():
    source, target = sys.argv[1], sys.argv[2]
    psd = PSDImage.open(source)
    record = psd._record
    header = record.header
    channels = record.image_data.get_data(header, split=True)
    palette = b""
    mode = int(header.color_mode)
    if mode == 2:  # indexed: the colour-mode data is the palette
        palette = bytes(record.color_mode_data.value)
    transparency = 1 if has_transparency(psd) else 0
    with open(target, "wb") as out:
        out.write(
            "{} {} {} {} {} {} {} {} {}\n".format(
                header.width, header.height, header.depth, mode, len(channels),
                int(record.image_data.compression), len(palette), transparency,
                get_transparency_index(psd)
            ).encode("ascii")
        )
        out.write(palette)
        for channel in channels:
            out.write(bytes(channel))


if __name__ == "__main__":
    main()
