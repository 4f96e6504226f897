#!/usr/bin/python3
"""What psd-tools reads of PSD and PSB files, for the real-corpus interop test.

Usage: real_corpus_oracle.py CACHE_DIR JOBS LIST_FILE

LIST_FILE names one input file a line. For each, the facts are written to
CACHE_DIR/KEY.oracle, KEY being the SHA-256 of the file's bytes and a
digest of this script (so a changed script reads every file again); an
existing entry is reused. Files are read by JOBS worker processes. For every
input one line "KEY<TAB>PATH" goes to standard output, in input order.

An entry is one line of JSON, then the binary planes it points at
(offset/length, from the end of that line). The JSON holds:
  ok, error             whether psd-tools could read the file, and why not
  version, channels, height, width, depth, mode, compression
  has_real_merged_data  resource 1057's flag (null when the resource is absent)
  transparency          psd-tools' merged-transparency decision: true/false
  transparency_index    the channel psd-tools takes as transparency
  first_extra_index     the first channel beyond the colour mode's
  alpha_identifiers     resource 1053's entries (null when absent)
  layer_block           "" or "Lr16"/"Lr32" when the layers are kept there
  zip                   any channel of the composite or a layer is ZIP data
  composite             planes of the image data section (null when
                        psd-tools could not decode it)
  layers                [{left, top, right, bottom, name, channels}]
A plane is {id, width, height, offset, length, encoding}: encoding "raw" is
the channel as stored (1, 8 or 16 bits a sample, most significant byte
first, rows of (depth * width + 7) // 8 bytes); "srgb16" (32-bit files) is
the float samples of a colour channel clamped to [0, 1], encoded with the
sRGB transfer function and rounded to 16 bits, most significant byte first
(NaN gives 0); "linear16" the same for transparency and other channels
beyond the colour ones, without the transfer function. A plane
psd-tools could not decode has "error" instead of offset and length.
"""
import concurrent.futures
import hashlib
import json
import logging
import os
import sys
import traceback

import numpy
from psd_tools import PSDImage
from psd_tools.api import numpy_io
from psd_tools.constants import Resource, Tag

logging.disable(logging.WARNING)

COLOUR_CHANNELS = {0: 1, 1: 1, 2: 1, 3: 3, 4: 4, 7: 1, 8: 1, 9: 3}


def float_to_16(raw, width, height, srgb):
    values = numpy.frombuffer(raw, dtype=">f4")[: width * height].astype(numpy.float64)
    values = numpy.nan_to_num(values, nan=0.0, posinf=1.0, neginf=0.0)
    linear = numpy.clip(values, 0.0, 1.0)
    encoded = linear
    if srgb:
        encoded = numpy.where(linear <= 0.0031308, 12.92 * linear, 1.055 * numpy.power(linear, 1 / 2.4) - 0.055)
    return numpy.floor(numpy.clip(encoded, 0.0, 1.0) * 65535 + 0.5).astype(">u2").tobytes()


class Planes:
    def __init__(self):
        self.chunks = []
        self.size = 0

    def add(self, plane, raw, width, height, depth, colour=True):
        if depth == 32:
            raw = float_to_16(raw, width, height, colour)
            plane["encoding"] = "srgb16" if colour else "linear16"
            row = 2 * width
        else:
            plane["encoding"] = "raw"
            row = (depth * width + 7) // 8
        raw = bytes(raw)[: row * height]
        if len(raw) < row * height:
            plane["error"] = "short: %d of %d bytes" % (len(raw), row * height)
            return plane
        plane["offset"] = self.size
        plane["length"] = len(raw)
        self.chunks.append(raw)
        self.size += len(raw)
        return plane


def layer_info_of(record):
    """The layer info psd-tools reads, and the block holding it."""
    lmi = record.layer_and_mask_information
    info = lmi.layer_info
    if info is not None and info.layer_records:
        return info, ""
    blocks = lmi.tagged_blocks
    if blocks is not None:
        for tag, name in ((Tag.LAYER_16, "Lr16"), (Tag.LAYER_32, "Lr32")):
            if tag in blocks:
                return blocks.get_data(tag), name
    return info, ""


def layer_name(layer):
    blocks = layer.tagged_blocks
    if blocks is not None and Tag.UNICODE_LAYER_NAME in blocks:
        return str(blocks.get_data(Tag.UNICODE_LAYER_NAME)).rstrip("\0")
    return str(layer.name)


def transparency_decision(psd, record):
    """psd-tools' own decision for the composite, the channel it takes, the
    first channel beyond the colour mode's, and resource 1053's entries."""
    header = record.header
    ids = record.image_resources.get_data(Resource.ALPHA_IDENTIFIERS)
    ids = list(ids) if ids else None
    expected = COLOUR_CHANNELS.get(int(header.color_mode), 1)
    decision = bool(numpy_io.has_transparency(psd))
    index = numpy_io.get_transparency_index(psd)
    if index < 0:
        index += header.channels
    return decision, index, expected, ids


def describe(path):
    facts = {"ok": False}
    planes = Planes()
    try:
        psd = PSDImage.open(path)
        record = psd._record
        header = record.header
        facts.update(
            version=int(header.version), channels=int(header.channels), height=int(header.height),
            width=int(header.width), depth=int(header.depth), mode=int(header.color_mode),
            compression=int(record.image_data.compression))
        version_info = record.image_resources.get_data(Resource.VERSION_INFO)
        facts["has_real_merged_data"] = bool(version_info.has_composite) if version_info is not None else None
        decision, index, expected, ids = transparency_decision(psd, record)
        facts.update(transparency=decision, transparency_index=index, first_extra_index=expected,
                     alpha_identifiers=ids)
        zip_data = facts["compression"] in (2, 3)
        width, height, depth = facts["width"], facts["height"], facts["depth"]
        try:
            channels = record.image_data.get_data(header, split=True)
            facts["composite"] = [planes.add({"id": c, "width": width, "height": height}, data, width, height, depth,
                                             colour=c < expected)
                                  for c, data in enumerate(channels)]
        except Exception as error:  # psd-tools could not decode it: no reference
            facts["composite"] = None
            facts["composite_error"] = repr(error)
        info, block = layer_info_of(record)
        facts["layer_block"] = block
        layers = []
        records = info.layer_records if info is not None and info.layer_records is not None else []
        channel_data = info.channel_image_data if info is not None else None
        channel_data = channel_data if channel_data is not None else []
        for layer, data in zip(records, channel_data):
            w, h = layer.right - layer.left, layer.bottom - layer.top
            entry = {"left": layer.left, "top": layer.top, "right": layer.right, "bottom": layer.bottom,
                     "name": layer_name(layer), "channels": []}
            for channel_info, channel in zip(layer.channel_info, data):
                cid = int(channel_info.id)
                zip_data = zip_data or int(channel.compression) in (2, 3)
                if cid in (-2, -3) or w <= 0 or h <= 0:
                    continue  # masks are sized by their own rectangles; not compared
                plane = {"id": cid, "width": w, "height": h}
                try:
                    plane = planes.add(plane, channel.get_data(w, h, depth, header.version), w, h, depth,
                                       colour=0 <= cid < expected)
                except Exception as error:
                    plane["error"] = repr(error)
                entry["channels"].append(plane)
            layers.append(entry)
        facts["layers"] = layers
        facts["zip"] = zip_data
        facts["ok"] = True
    except Exception as error:
        facts["error"] = repr(error)
        facts["trace"] = traceback.format_exc(limit=3)
    return facts, planes


def script_digest():
    with open(os.path.abspath(__file__), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:12]


def entry_for(job):
    path, cache, digest = job
    with open(path, "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest() + "-" + digest
    target = os.path.join(cache, key + ".oracle")
    if not os.path.exists(target):
        facts, planes = describe(path)
        temporary = "%s.%d.tmp" % (target, os.getpid())
        with open(temporary, "wb") as out:
            out.write(json.dumps(facts).encode("utf-8") + b"\n")
            for chunk in planes.chunks:
                out.write(chunk)
        os.replace(temporary, target)
    return key


def main(cache, jobs, listing):
    os.makedirs(cache, exist_ok=True)
    with open(listing, encoding="utf-8") as f:
        paths = [line.rstrip("\n") for line in f if line.strip()]
    digest = script_digest()
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, jobs)) as pool:
        keys = list(pool.map(entry_for, [(p, cache, digest) for p in paths]))
    for key, path in zip(keys, paths):
        print(key + "\t" + path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]), sys.argv[3]))
