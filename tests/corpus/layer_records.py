"""Prints the raw layer records of PSD files as psd-tools reads them.

For every file named on the command line:
    file NAME COUNT
    rect TOP LEFT BOTTOM RIGHT      (one line per layer record, in file order)
COUNT is the magnitude of the layer count stored in the layer info, or in
the Lr16 / Lr32 block where 16- and 32-bit files keep their layers when the
layer info holds none; 0 when the file has neither. The raw records are
used, not the layer tree, which adds group ends.
"""
import os
import sys

from psd_tools import PSDImage
from psd_tools.constants import Tag


def main(paths):
    for path in paths:
        psd = PSDImage.open(path)
        section = psd._record.layer_and_mask_information
        info = section.layer_info
        blocks = section.tagged_blocks
        if (info is None or not info.layer_count) and blocks is not None and psd.depth in (16, 32):
            key = Tag.LAYER_32 if psd.depth == 32 else Tag.LAYER_16
            if key in blocks:
                info = blocks.get_data(key)
        count = abs(info.layer_count) if info is not None else 0
        records = info.layer_records if info is not None and info.layer_records is not None else []
        print("file", os.path.basename(path), count)
        for r in records:
            print("rect", r.top, r.left, r.bottom, r.right)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
