"""Prints, as one JSON object, what psd-tools reads of the layers of a PSD
file that fltSave wrote, for the layer writer's interop test to compare with
what it put in.

Usage: saved_layers.py FILE.psd

The object holds the document's "width", "height", "mode" (the colour
mode number) and "palette" (the colour-mode data in hexadecimal: 256 red,
256 green and 256 blue values for an indexed file), and "layers": one object per layer record in file order with
  "name"      the record's name up to its first zero byte (the writer's
              length byte 255 makes readers take the zero padding into the
              name),
  "left", "top", "right", "bottom", "opacity", "clipping",
  "blend"     the four-character blend mode key,
  "channels"  channel id -> psd-tools' decoding of the channel's data
              (width x height bytes, hexadecimal),
  "rgba"      psd-tools' image of the layer as RGBA bytes in hexadecimal,
              or null when it makes none (no pixels, or a colour mode it
              does not compose).
"""
import json
import logging
import sys

from psd_tools import PSDImage

# psd-tools warns about blocks it finds odd; the test judges the values.
logging.disable(logging.WARNING)


def main(path):
    psd = PSDImage.open(path)
    header = psd._record.header
    info = psd._record.layer_and_mask_information.layer_info
    records = info.layer_records if info is not None and info.layer_records is not None else []
    channel_data = info.channel_image_data if info is not None else []
    layers = []
    for record, data in zip(records, channel_data):
        width = record.right - record.left
        height = record.bottom - record.top
        channels = {}
        for channel, part in zip(record.channel_info, data):
            raw = part.get_data(width, height, int(header.depth)) if width > 0 and height > 0 else b""
            channels[str(int(channel.id))] = bytes(raw[: width * height]).hex()
        layers.append(
            {
                "name": record.name.split("\0")[0],
                "left": record.left,
                "top": record.top,
                "right": record.right,
                "bottom": record.bottom,
                "opacity": record.opacity,
                "clipping": int(record.clipping.value),
                "blend": record.blend_mode.value.decode("latin-1"),
                "channels": channels,
                "rgba": None,
            }
        )
    for layer in psd.descendants():
        index = next((i for i, r in enumerate(records) if r is layer._record), None)
        if index is None:
            continue
        try:
            image = layer.topil()
        except Exception:  # a mode psd-tools cannot compose
            image = None
        if image is not None:
            layers[index]["rgba"] = image.convert("RGBA").tobytes().hex()
    palette = bytes(psd._record.color_mode_data.value or b"").hex()
    print(json.dumps({"width": header.width, "height": header.height, "mode": int(header.color_mode),
                      "palette": palette, "layers": layers}))


if __name__ == "__main__":
    main(sys.argv[1])
