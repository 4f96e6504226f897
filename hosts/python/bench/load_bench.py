#!/usr/bin/python3
"""Times psdfilter.load against psd-tools' PSDImage.numpy() on one file (by
default bench/data/rgb8-packed-6000x4000.psd, made by bench/make-corpus),
best of N runs each, and prints the figures and the ratio.

    PYTHONPATH=build/default/hosts/python hosts/python/bench/load_bench.py [FILE] [--runs N]
"""
import argparse
import time
from pathlib import Path

import numpy as np

import psdfilter


def best_of(runs, action):
    best = float("inf")
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    default = Path(__file__).resolve().parents[3] / "bench" / "data" / "rgb8-packed-6000x4000.psd"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", default=str(default))
    parser.add_argument("--runs", type=int, default=3)
    arguments = parser.parse_args()

    from psd_tools import PSDImage

    ours, pixels = best_of(arguments.runs, lambda: psdfilter.load(arguments.file))
    theirs, floats = best_of(arguments.runs, lambda: PSDImage.open(arguments.file).numpy())
    # The same picture: psd-tools gives floats in [0, 1].
    agree = np.array_equal(np.rint(floats[:, :, :3] * 255).astype(np.uint8), pixels[:, :, :3])
    height, width = pixels.shape[:2]
    megapixels = width * height / 1e6
    print(f"file: {arguments.file} ({width} x {height})")
    print(f"psdfilter.load:        {ours * 1000:8.1f} ms  ({megapixels / ours:7.1f} Mpixel/s)")
    print(f"psd-tools numpy():     {theirs * 1000:8.1f} ms  ({megapixels / theirs:7.1f} Mpixel/s)")
    print(f"speed-up: {theirs / ours:.1f}x; pixels equal: {agree}")


if __name__ == "__main__":
    main()
