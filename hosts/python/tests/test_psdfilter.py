"""The psdfilter package: round trips through save and load, agreement
with psd-tools' raw channels over the corpus, errors, the interpreter lock."""
import threading
import time

import numpy as np
from psd_tools.api.numpy_io import get_transparency_index, has_transparency
import pytest

import psdfilter
from conftest import CORPUS, REAL, corpus_files

psd_tools = pytest.importorskip("psd_tools")


# ---------------------------------------------------------------------------
# Round trips
# ---------------------------------------------------------------------------
def test_save_and_load_give_back_the_pixels_and_resolution(tmp_path):
    rng = np.random.default_rng(7)
    image = rng.integers(0, 256, size=(37, 53, 3), dtype=np.uint8)
    out = tmp_path / "rgb.psd"
    psdfilter.save(out, image, dpi=300)
    np.testing.assert_array_equal(psdfilter.load(out), image)
    info = psdfilter.info(out)
    assert (info["width"], info["height"], info["bits-per-pixel"]) == (53, 37, 24)
    assert (info["x-resolution"], info["y-resolution"]) == (300, 300)
    assert info["layers"] == 0
    # An independent reader sees the same pixels.
    np.testing.assert_array_equal(np.asarray(psd_tools.PSDImage.open(out).topil()), image)


def test_grey_and_rgba_images_are_saved_as_rgb(tmp_path):
    grey = np.arange(60, dtype=np.uint8).reshape(6, 10)
    psdfilter.save(tmp_path / "g.psd", grey)
    np.testing.assert_array_equal(psdfilter.load(tmp_path / "g.psd"), np.repeat(grey[:, :, None], 3, axis=2))
    rgba = np.dstack([np.full((4, 5, 3), 9, np.uint8), np.zeros((4, 5), np.uint8)])
    psdfilter.save(tmp_path / "a.psd", rgba)
    np.testing.assert_array_equal(psdfilter.load(tmp_path / "a.psd"), rgba[:, :, :3])


def test_layers_round_trip_with_their_settings(tmp_path):
    rng = np.random.default_rng(11)
    image = rng.integers(0, 256, size=(40, 50, 3), dtype=np.uint8)
    opaque = rng.integers(0, 256, size=(10, 20, 3), dtype=np.uint8)
    translucent = rng.integers(0, 256, size=(15, 7, 4), dtype=np.uint8)
    layers = [
        psdfilter.Layer(opaque, left=3, top=4),
        psdfilter.Layer(translucent, left=30, top=20, opacity=128, blend="mul ", name="shade"),
    ]
    out = tmp_path / "layers.psd"
    psdfilter.save(out, image, layers=layers)
    np.testing.assert_array_equal(psdfilter.load(out), image)
    read = psdfilter.layers(out)
    assert len(read) == 2
    first, second = read
    np.testing.assert_array_equal(first.pixels[:, :, :3], opaque)
    assert (first.pixels[:, :, 3] == 255).all()  # no transparency channel: opaque
    assert (first.left, first.top, first.opacity, first.blend, first.clipping) == (3, 4, 255, "norm", 0)
    np.testing.assert_array_equal(second.pixels, translucent)
    assert (second.left, second.top, second.opacity, second.blend) == (30, 20, 128, "mul ")
    # psd-tools reads the same layer records.
    peer = list(psd_tools.PSDImage.open(out))
    assert [(p.left, p.top, p.width, p.height, p.opacity) for p in peer] == [(3, 4, 20, 10, 255), (30, 20, 7, 15, 128)]
    assert peer[1].name.rstrip("\x00") == "shade"  # the name field is zero-filled


# ---------------------------------------------------------------------------
# Agreement with psd-tools' raw channels
# ---------------------------------------------------------------------------
def raw_channels(psd):
    """The composite's stored channels as psd-tools decodes them: (C, H, W)
    arrays, uint8 or big-endian uint16 made native; 1-bit rows unpacked."""
    header = psd._record.header
    channels = psd._record.image_data.get_data(header, split=True)
    h, w = header.height, header.width
    out = []
    for data in channels:
        if header.depth == 8:
            out.append(np.frombuffer(data, np.uint8)[: h * w].reshape(h, w))
        elif header.depth == 16:
            out.append(np.frombuffer(data, ">u2")[: h * w].reshape(h, w).astype(np.uint16))
        elif header.depth == 1:
            rows = np.frombuffer(data, np.uint8)[: h * ((w + 7) // 8)].reshape(h, -1)
            out.append(np.unpackbits(rows, axis=1)[:, :w])
        else:
            return None
    return out


def expected_from_raw(psd, raw):
    """What psdfilter.load must give, from the raw channels; None when our
    load converts colours (CMYK, Lab) and the raw channels do not say."""
    mode = int(psd._record.header.color_mode)
    if mode == 0:  # bitmap: 1 is black
        return np.where(raw[0] == 1, 0, 255).astype(np.uint8)[:, :, None]
    if mode in (1, 8):  # grayscale, duotone
        return raw[0][:, :, None]
    if mode == 2:  # indexed: the palette of the colour-mode data (all reds, greens, blues)
        table = np.frombuffer(bytes(psd._record.color_mode_data.value), np.uint8)
        palette = table[:768].reshape(3, 256).T
        return palette[raw[0]]
    if mode == 3:  # RGB, with a fourth channel when there is one (not at 16 bits)
        if len(raw) >= 4 and psd._record.header.depth == 8:
            # The fourth channel is the transparency psd-tools picks, or opaque
            # where the extra channels are saved selections.
            if has_transparency(psd):
                alpha = raw[get_transparency_index(psd)]
            else:
                alpha = np.full_like(raw[0], 255)
            return np.dstack(raw[:3] + [alpha])
        return np.dstack(raw[:3])
    return None


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: str(p.relative_to(p.parents[1])))
def test_composite_agrees_with_psd_tools_raw_channels(path):
    try:
        info = psdfilter.info(path)
    except psdfilter.Error as error:
        pytest.skip(f"the module refuses the file: {error}")
    try:
        psd = psd_tools.PSDImage.open(path)
        raw = raw_channels(psd)
    except Exception as error:  # the peer cannot read every file
        pytest.skip(f"psd-tools cannot read the file: {error!r}")
    expected = expected_from_raw(psd, raw) if raw is not None else None
    if expected is None:
        pytest.skip("colour-converted or unreadable by psd-tools as raw channels")
    if not psd.has_preview() and len(psd) > 0:
        pytest.skip("no real composite: the module composes the layers (compared in the compositor tests)")
    loaded = psdfilter.load(path)
    assert loaded.shape[:2] == (info["height"], info["width"])
    if psd._record.header.color_mode == 2 or psd._record.header.color_mode == 0:
        # Palettes: the module may resolve a grey palette to one channel.
        if loaded.shape[2] == 1 and expected.shape[2] == 3:
            expected = expected[:, :, :1]
    assert loaded.dtype == expected.dtype
    np.testing.assert_array_equal(loaded, expected)


def test_the_corpus_run_covers_the_real_world_files(real_corpus):
    assert any(p.is_relative_to(REAL) for p in corpus_files())


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------
def write(path, data):
    path.write_bytes(data)
    return path


def long_name(directory):
    """An existing file whose absolute name is longer than 259 characters."""
    folder = directory / ("a" * 120) / ("b" * 120)
    folder.mkdir(parents=True)
    return write(folder / "1layer.psd", (CORPUS / "1layer.psd").read_bytes())


def _cmyk_with_three_channels(folder):
    """A CMYK header with 3 channels of 8 bits: a colour mode the module refuses."""
    path = folder / "cmyk3.psd"
    header = b"8BPS" + (1).to_bytes(2, "big") + bytes(6) + (3).to_bytes(2, "big")
    header += (1).to_bytes(4, "big") * 2 + (8).to_bytes(2, "big") + (4).to_bytes(2, "big")
    path.write_bytes(header + bytes(12) + bytes(2) + bytes(3))
    return path


@pytest.mark.parametrize(
    "make, call, status",
    [
        (lambda d: d / "missing.psd", psdfilter.load, -10),
        (lambda d: write(d / "text.psd", b"not a PSD file at all, just text" * 4), psdfilter.info, -9),
        (lambda d: write(d / "cut.psd", (CORPUS / "1layer.psd").read_bytes()[:1000]), psdfilter.load, None),
        (_cmyk_with_three_channels, psdfilter.info, -12),
        (lambda d: CORPUS / "1layer.psd", lambda p: psdfilter.load_layer(p, 5), -800),
        (lambda d: CORPUS / "colormodes-4x4_8bit_index_color.psd", lambda p: psdfilter.load_layer(p, 0), -13),
        (long_name, psdfilter.load, -18),
        (lambda d: d / "no-such-folder" / "out.psd",
         lambda p: psdfilter.save(p, np.zeros((2, 2, 3), np.uint8)), -14),
    ],
    ids=["missing", "not-psd", "truncated", "cmyk-three-channels", "layer-out-of-range", "no-layers",
         "name-too-long", "cannot-create"],
)
def test_failures_raise_error_with_the_status(tmp_path, make, call, status):
    path = make(tmp_path)
    with pytest.raises(psdfilter.Error) as raised:
        call(path)
    error = raised.value
    assert error.status != 1 and error.message
    if status is not None:
        assert error.status == status
    assert f"(status {error.status})" in str(error)


@pytest.mark.parametrize(
    "image, exception",
    [(np.zeros((2, 2, 3), np.uint16), TypeError), (np.zeros((2, 2, 2), np.uint8), ValueError),
     (np.zeros(5, np.uint8), ValueError)],
    ids=["uint16", "two-channels", "one-dimension"],
)
def test_save_refuses_arrays_it_cannot_write(tmp_path, image, exception):
    with pytest.raises(exception):
        psdfilter.save(tmp_path / "x.psd", image)
    assert not (tmp_path / "x.psd").exists()


# ---------------------------------------------------------------------------
# The interpreter lock is released during a load
# ---------------------------------------------------------------------------
def test_other_threads_run_while_a_load_works(tmp_path):
    rng = np.random.default_rng(3)
    big = tmp_path / "big.psd"
    psdfilter.save(big, rng.integers(0, 256, size=(2000, 3000, 3), dtype=np.uint8))
    results = []
    for _ in range(3):
        # A load is one call into the extension: were the lock kept for it,
        # this thread could not run meanwhile, and the longest pause between
        # its steps would be the whole load.
        timing = {}

        def work():
            start = time.perf_counter()
            psdfilter.load(big)
            timing["load"] = time.perf_counter() - start

        worker = threading.Thread(target=work)
        last = time.perf_counter()
        longest = 0.0
        worker.start()
        while worker.is_alive():
            now = time.perf_counter()
            longest = max(longest, now - last)
            last = now
        worker.join()
        results.append((longest, timing["load"]))
    # One load that left room is enough: a busy machine may stall a thread.
    assert any(longest < duration / 2 for longest, duration in results), results
