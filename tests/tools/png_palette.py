#!/usr/bin/python3
"""Prints how PIL reads a PNG: "MODE WIDTH HEIGHT N" and then, for palette
images, the N palette entries as "r,g,b" separated by spaces, and the
palette indices of the pixels as one hexadecimal string.

Usage: png_palette.py FILE.png
"""
import sys

from PIL import Image


def main():
    image = Image.open(sys.argv[1])
    image.load()
    if image.mode != "P":
        print("{} {} {} 0".format(image.mode, image.width, image.height))
        return
    palette = image.getpalette() or []
    entries = [tuple(palette[i:i + 3]) for i in range(0, len(palette), 3)]
    print("{} {} {} {}".format(image.mode, image.width, image.height, len(entries)))
    print(" ".join("{},{},{}".format(*e) for e in entries))
    print(image.tobytes().hex())


if __name__ == "__main__":
    main()
