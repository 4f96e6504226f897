"""The gdk-pixbuf loader in gdk-pixbuf's own clients: Pixbuf.new_from_file,
PixbufLoader (the incremental interface) and gdk-pixbuf-thumbnailer, with a
private loaders cache that lists ours beside the system's. Pixels must
equal `psdfilter load`'s; bad files give an error, never a crash."""
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

LOADER = os.environ.get("PSD_PIXBUF_LOADER")
QUERY = os.environ.get("PSD_QUERY_LOADERS", "gdk-pixbuf-query-loaders")
SYSTEM_LOADERS = Path(os.environ.get("PSD_SYSTEM_LOADER_DIR", "/nonexistent"))
TOOL = os.environ.get("PSDFILTER_TOOL")
DATA = Path(os.environ["PSD_TEST_DATA_DIR"])
REAL = Path(os.environ.get("PSD_SHARED_DIR", "/nonexistent")) / "corpus" / "real"

if not LOADER or not TOOL:
    pytest.skip("the loader or the psdfilter tool is not built", allow_module_level=True)


def make_cache(directory):
    loaders = sorted(str(p) for p in SYSTEM_LOADERS.glob("*.so")) + [LOADER]
    cache = directory / "loaders.cache"
    cache.write_text(subprocess.run([QUERY, *loaders], check=True, capture_output=True, text=True).stdout)
    return cache


# The cache must be in place before gdk-pixbuf reads it (at its first use).
_cache_dir = Path(os.environ.get("TMPDIR", "/tmp")) / f"psdfilter-pixbuf-test-{os.getpid()}"
_cache_dir.mkdir(mode=0o700, exist_ok=True)
CACHE = make_cache(_cache_dir)
os.environ["GDK_PIXBUF_MODULE_FILE"] = str(CACHE)

import gi  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402


def corpus_files():
    files = sorted((DATA / "corpus" / "psd-tools").glob("*.ps[db]"))
    if REAL.is_dir():
        files += sorted(p for p in REAL.rglob("*") if p.suffix.lower() in (".psd", ".psb"))
    return files


def read_pam(data):
    header, _, body = data.partition(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in header.splitlines()[1:] if b" " in line)
    width, height, depth = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
    if int(fields[b"MAXVAL"]) > 255:
        samples = (np.frombuffer(body, ">u2") >> 8).astype(np.uint8)
    else:
        samples = np.frombuffer(body, np.uint8)
    return samples.reshape(height, width, depth)


def tool_pixels(path):
    """`psdfilter load` at its own depth, as 8-bit RGB or RGBA; None when it
    refuses the file."""
    done = subprocess.run([TOOL, "load", "--quiet", str(path), "-"], capture_output=True)
    if done.returncode != 0:
        return None
    pixels = read_pam(done.stdout)
    if pixels.shape[2] == 1:
        pixels = np.repeat(pixels, 3, axis=2)
    return pixels


def pixbuf_pixels(pixbuf):
    channels = pixbuf.get_n_channels()
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    data = np.frombuffer(pixbuf.read_pixel_bytes().get_data(), np.uint8)
    rows = [data[y * stride: y * stride + width * channels] for y in range(height)]
    return np.stack(rows).reshape(height, width, channels) if rows else np.zeros((0, width, channels), np.uint8)


def test_the_private_cache_lists_our_loader():
    names = [f.get_name() for f in GdkPixbuf.Pixbuf.get_formats()]
    assert "psd" in names and "png" in names


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: f"{p.parent.name}/{p.name}")
def test_new_from_file_and_the_stream_loader_give_the_tools_pixels(path):
    expected = tool_pixels(path)
    data = path.read_bytes()
    if expected is None:
        # A file the module refuses: an error from both interfaces.
        with pytest.raises(GLib.Error):
            GdkPixbuf.Pixbuf.new_from_file(str(path))
        loader = GdkPixbuf.PixbufLoader.new_with_type("psd")
        with pytest.raises(GLib.Error):
            loader.write(data)
            loader.close()
        return
    from_file = pixbuf_pixels(GdkPixbuf.Pixbuf.new_from_file(str(path)))
    np.testing.assert_array_equal(from_file, expected)
    loader = GdkPixbuf.PixbufLoader.new_with_type("psd")
    for start in range(0, len(data), 65536):
        loader.write(data[start:start + 65536])
    loader.close()
    np.testing.assert_array_equal(pixbuf_pixels(loader.get_pixbuf()), expected)


def test_resolution_becomes_the_dpi_options():
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(str(DATA / "corpus" / "psd-tools" / "gray1.psd"))
    assert (pixbuf.get_option("x-dpi"), pixbuf.get_option("y-dpi")) == ("300", "300")


@pytest.mark.parametrize(
    "data",
    [b"", b"8BPS", b"8BPS" + bytes(22), (DATA / "corpus" / "psd-tools" / "1layer.psd").read_bytes()[:2000],
     b"8BPS\x00\x01" + b"\xff" * 4000,
     # A header that promises 30000 x 30000 RGB pixels, with no data.
     b"8BPS\x00\x01" + bytes(6) + bytes.fromhex("0003 00007530 00007530 0008 0003") + bytes(14),
     b"8BPS\x00\x01" + bytes(6) + bytes.fromhex("0003 00004e20 00004e20 0008 0003") + bytes(14)],
    ids=["empty", "signature-only", "short-header", "truncated", "garbage-header", "huge-30000",
         "large-20000-no-data"],
)
def test_bad_streams_give_an_error(data, tmp_path):
    loader = GdkPixbuf.PixbufLoader.new_with_type("psd")
    with pytest.raises(GLib.Error) as raised:
        loader.write(data)
        loader.close()
    assert "PSD file" in raised.value.message or raised.value.message
    path = tmp_path / "bad.psd"
    path.write_bytes(data)
    with pytest.raises(GLib.Error):
        GdkPixbuf.Pixbuf.new_from_file(str(path))
    # The temporary copies are gone.
    assert not list(Path(os.environ.get("TMPDIR", "/tmp")).glob("psdfilter-pixbuf-??????"))


def thumbnail(path, out, size=256):
    env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=str(CACHE))
    return subprocess.run(["gdk-pixbuf-thumbnailer", "-s", str(size), str(path), str(out)], env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: f"{p.parent.name}/{p.name}")
def test_the_thumbnailer_makes_thumbnails(path, tmp_path):
    expected = tool_pixels(path)
    out = tmp_path / "thumb.png"
    done = thumbnail(path, out)
    if expected is None:
        assert done.returncode != 0 and not out.exists()
        assert done.returncode > 0, "the thumbnailer crashed"
        return
    assert done.returncode == 0, done.stderr
    thumb = pixbuf_pixels(GdkPixbuf.Pixbuf.new_from_file(str(out)))
    height, width = expected.shape[:2]
    assert max(thumb.shape[:2]) == 256
    # The thumbnailer scales the loaded picture (gdk-pixbuf, bilinear): so
    # must the tool's pixels.
    channels = expected.shape[2]
    source = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(expected.tobytes()), GdkPixbuf.Colorspace.RGB,
                                             channels == 4, 8, width, height, width * channels)
    scaled = pixbuf_pixels(source.scale_simple(thumb.shape[1], thumb.shape[0], GdkPixbuf.InterpType.BILINEAR))
    difference = np.abs(thumb[:, :, :3].astype(int) - scaled[:, :, :3].astype(int))
    assert difference.max() <= 1, f"{(difference > 1).sum()} samples differ by more than 1"
