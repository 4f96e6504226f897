"""Prints the raw layer records of PSD files as psd-tools reads them.

For every file named on the command line:
    file NAME COUNT
    rect TOP LEFT BOTTOM RIGHT      (one line per layer record, in file order)
COUNT is the magnitude of the layer count stored in the layer info, 0 when
the file has no layer info. The raw records are used, not the layer tree,
which adds group ends and the layers of 16- and 32-bit files kept in other
blocks.
"""
import os
import sys

from psd_tools import PSDImage


def main(paths):
    for path in paths:
        psd = PSDImage.open(path)
        info = psd._record.layer_and_mask_information.layer_info
        count = abs(info.layer_count) if info is not None else 0
        records = info.layer_records if info is not None and info.layer_records is not None else []
        print("file", os.path.basename(path), count)
        for r in records:
            print("rect", r.top, r.left, r.bottom, r.right)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
