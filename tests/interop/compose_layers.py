"""Layer records, decoded layer channels and psd-tools' composite of a file,
for the compositor interop test.

Usage: compose_layers.py FILE OUT [FILE OUT]...

Each OUT gets "left CODE WHAT" when the file is passed over (see below), or
a text header, then binary blocks:
  canvas WIDTH HEIGHT COLOUR_CHANNELS DEPTH RECORDS STORED MODE
  one line per record in file order:
    top left bottom right blendKey sectionType sectionKey opacity fill
    clipping clippedBlendApart visible hasPixels maskPresent maskTop maskLeft maskBottom
    maskRight maskDefault maskDensity
  one line per record: the byte lengths of its colour channels,
    transparency and mask (0: none)
  then those blocks in the same order (16-bit samples and 32-bit floats
  big-endian), then psd-tools' composite: WIDTH * HEIGHT *
  (COLOUR_CHANNELS + 1) float32 values, premultiplied colour then alpha;
  then, when STORED is not 0, the file's stored composite in the same form
  (STORED 1: it has no alpha, so it is the picture flattened over white; 2:
  with its alpha). Colour is as the file stores it (CMYK as 1 - ink, 32-bit
  floats linear); MODE is the file's colour mode number.
CODE says why a file is passed over, WHAT names the layer and what it holds:
  3  a fill layer without pixels (solid colour, gradient, pattern)
  4  no layers
  5  psd-tools cannot read or compose it
  6  knockout, or clipped layers not blended as a group
  7  a vector mask that psd-tools draws
  8  colour overlay, gradient overlay, pattern overlay or stroke effects
  9  artboards
  10 a colour mode not handed over (bitmap, indexed, multichannel)
Adjustment layers, which psd-tools leaves out too, are handed over as
records without pixels.
"""
import struct
import sys

import numpy as np
from psd_tools import PSDImage
from psd_tools.api import layers as api_layers
from psd_tools.composite import composite, has_fill
from psd_tools.constants import ChannelID, ColorMode, Tag

COLOUR_CHANNELS = {
    ColorMode.RGB: 3,
    ColorMode.GRAYSCALE: 1,
    ColorMode.DUOTONE: 1,
    ColorMode.CMYK: 4,
    ColorMode.LAB: 3,
}

FILL = 3
NO_LAYERS = 4
UNREADABLE = 5
COMPOSES_OTHERWISE = 6
VECTOR_MASK = 7
EFFECTS = 8
ARTBOARD = 9
OTHER_MODE = 10


class PassedOver(Exception):
    def __init__(self, code, what):
        super().__init__(what)
        self.code = code
        self.what = what


def key_number(key):
    raw = key.value if hasattr(key, 'value') else key
    return struct.unpack('>I', raw)[0]


def renders_beyond_pixels(layer):
    """What psd-tools draws of this layer other than its pixels, mask and
    settings, as (code, what), or None."""
    name = repr(layer.name)
    if isinstance(layer, api_layers.Artboard):
        return ARTBOARD, 'artboard %s' % name
    if layer.is_group() or isinstance(layer, api_layers.AdjustmentLayer):
        return None
    fill = has_fill(layer)
    if not layer.has_pixels() and fill:
        return FILL, 'fill layer without pixels %s' % name
    if layer.has_vector_mask() and not layer.vector_mask.disabled and (
            not layer.has_pixels() or (not fill and layer.has_mask() and not layer.mask._has_real())):
        return VECTOR_MASK, 'vector mask of %s' % name
    for kind in ('coloroverlay', 'patternoverlay', 'gradientoverlay', 'stroke'):
        if any(True for _ in layer.effects.find(kind)):
            return EFFECTS, '%s effect of %s' % (kind, name)
    if layer.has_vector_mask() and layer.has_stroke() and layer.stroke.enabled:
        return EFFECTS, 'vector stroke of %s' % name
    return None


def composes_otherwise(layer):
    """Settings the compositor does not follow, or follows only roughly:
    knockout, and clipped layers not blended as a group (composed apart
    inside the base's alpha, which editors' own composites do not match
    exactly)."""
    blocks = layer.tagged_blocks
    if blocks.get_data(Tag.KNOCKOUT_SETTING, 0):
        return True
    return layer.has_clip_layers() and blocks.get_data(Tag.BLEND_CLIPPING_ELEMENTS, 1) == 0


def dump(path, out):
    try:
        psd = PSDImage.open(path)
    except Exception as e:
        raise PassedOver(UNREADABLE, 'psd-tools cannot read it: %s' % type(e).__name__)
    colours = COLOUR_CHANNELS.get(psd.color_mode)
    if colours is None or psd.depth not in (8, 16, 32):
        raise PassedOver(OTHER_MODE, 'colour mode %s, %d bits' % (psd.color_mode.name, psd.depth))
    if len(list(psd.descendants())) == 0:
        raise PassedOver(NO_LAYERS, 'no layers')
    layer_of = {}
    for layer in psd.descendants():
        layer_of[id(layer._record)] = layer
        beyond = renders_beyond_pixels(layer) if layer.is_visible() else None
        if beyond is not None:
            raise PassedOver(*beyond)
        if layer.is_visible() and composes_otherwise(layer):
            raise PassedOver(COMPOSES_OTHERWISE, 'knockout or clipped layers apart in %r' % layer.name)
    header = []
    lengths = []
    blocks = []
    try:
        records = list(psd._record._iter_layers())
    except Exception as e:
        raise PassedOver(UNREADABLE, 'psd-tools cannot read its layers: %s' % type(e).__name__)
    for record, channels in records:
        blocks_data = record.tagged_blocks
        divider = blocks_data.get_data(Tag.SECTION_DIVIDER_SETTING, None)
        divider = blocks_data.get_data(Tag.NESTED_SECTION_DIVIDER_SETTING, divider)
        section_type = divider.kind.value if divider is not None else 0
        section_key = key_number(divider.blend_mode) if divider is not None and divider.blend_mode else 0
        fill = blocks_data.get_data(Tag.BLEND_FILL_OPACITY, 255)
        width = record.right - record.left
        height = record.bottom - record.top
        ids = [info.id for info in record.channel_info]
        planes = {}
        for info, data in zip(record.channel_info, channels):
            w, h = width, height
            if info.id in (ChannelID.USER_LAYER_MASK, ChannelID.REAL_USER_LAYER_MASK):
                m = record.mask_data
                if info.id == ChannelID.REAL_USER_LAYER_MASK:
                    w, h = m.real_right - m.real_left, m.real_bottom - m.real_top
                else:
                    w, h = m.right - m.left, m.bottom - m.top
            if w <= 0 or h <= 0:
                continue
            planes[info.id] = data.get_data(w, h, psd.depth, psd.version)
        mask = record.mask_data
        mask_present = 0
        mask_rect = (0, 0, 0, 0)
        mask_default = 0
        density = 255
        mask_plane = b''
        # As psd-tools reads masks: channel -3 where the real user mask flags
        # say parameters were applied, else -2; the user mask density, else
        # the vector mask density.
        if mask is not None and not mask.flags.mask_disabled:
            real = mask.real_flags is not None and mask.real_flags.parameters_applied
            if real and ChannelID.REAL_USER_LAYER_MASK in planes:
                mask_plane = planes[ChannelID.REAL_USER_LAYER_MASK]
                mask_rect = (mask.real_top, mask.real_left, mask.real_bottom, mask.real_right)
                mask_default = mask.real_background_color
            elif not real and ChannelID.USER_LAYER_MASK in planes:
                mask_plane = planes[ChannelID.USER_LAYER_MASK]
                mask_rect = (mask.top, mask.left, mask.bottom, mask.right)
                mask_default = mask.background_color
            mask_present = 1 if mask_plane else 0
            if mask.parameters:
                for value in (mask.parameters.user_mask_density, mask.parameters.vector_mask_density):
                    if value is not None:
                        density = value
                        break
        layer = layer_of.get(id(record))
        has_pixels = 1 if section_type == 0 and width > 0 and height > 0 else 0
        if layer is not None and (isinstance(layer, api_layers.AdjustmentLayer) or not layer.has_pixels()):
            has_pixels = 0
        header.append(' '.join(str(v) for v in (
            record.top, record.left, record.bottom, record.right, key_number(record.blend_mode),
            section_type, section_key, record.opacity, fill, int(record.clipping.value != 0),
            int(blocks_data.get_data(Tag.BLEND_CLIPPING_ELEMENTS, 1) == 0),
            int(record.flags.visible), has_pixels, mask_present) + mask_rect + (mask_default, density)))
        parts = [planes.get(c, b'') for c in range(colours)]
        parts.append(planes.get(ChannelID.TRANSPARENCY_MASK, b''))
        parts.append(mask_plane)
        lengths.append(' '.join(str(len(p)) for p in parts))
        blocks.extend(parts)
    try:
        colour, _, alpha = composite(psd)
    except Exception as e:
        raise PassedOver(UNREADABLE, 'psd-tools cannot compose it: %s' % type(e).__name__)
    colour = np.asarray(colour, dtype=np.float32)[:, :, :colours]
    alpha = np.asarray(alpha, dtype=np.float32)
    expected = np.concatenate((colour * alpha, alpha), axis=2).astype('<f4')
    stored_kind = 0
    stored = None
    try:
        image = np.asarray(psd.numpy(), dtype=np.float32)
        if image.shape[:2] == (psd.height, psd.width) and image.shape[2] in (colours, colours + 1):
            if image.shape[2] == colours:
                stored_kind = 1
                ones = np.ones((psd.height, psd.width, 1), dtype=np.float32)
                stored = np.concatenate((image, ones), axis=2)
            else:
                stored_kind = 2
                a = image[:, :, colours:]
                stored = np.concatenate((image[:, :, :colours] * a, a), axis=2)
    except Exception:
        stored_kind = 0
    with open(out, 'wb') as f:
        f.write(('canvas %d %d %d %d %d %d %d\n' % (psd.width, psd.height, colours, psd.depth, len(records),
                                                     stored_kind, int(psd.color_mode))).encode())
        for line in header + lengths:
            f.write((line + '\n').encode())
        for block in blocks:
            f.write(block)
        f.write(expected.tobytes())
        if stored is not None:
            f.write(stored.astype('<f4').tobytes())


def main():
    arguments = sys.argv[1:]
    for path, out in zip(arguments[0::2], arguments[1::2]):
        try:
            dump(path, out)
            continue
        except PassedOver as e:
            code, what = e.code, e.what
        except Exception as e:
            code, what = UNREADABLE, 'psd-tools fails on it: %s' % type(e).__name__
        with open(out, 'w') as f:
            f.write('left %d %s\n' % (code, what.replace('\n', ' ')))


if __name__ == '__main__':
    main()
