"""python3 -m psdfilter.batch on a LocalCluster of worker processes: outputs
equal `psdfilter load`'s, resumable runs, a killed worker's files redone, a
bad file reported and the rest converted."""
import json
import os
import shutil
import signal
import struct
import subprocess
import zlib

import numpy as np
import pytest

import psdfilter
from psdfilter import batch
from conftest import CORPUS

distributed = pytest.importorskip("distributed")
TOOL = os.environ.get("PSDFILTER_TOOL")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    with distributed.Client(cluster) as connected:
        yield connected
    cluster.close()


@pytest.fixture
def tree(tmp_path):
    """The corpus twice over in two folders, and a bad file."""
    src = tmp_path / "src"
    for copy in ("a", "b/c"):
        shutil.copytree(CORPUS, src / copy, ignore=shutil.ignore_patterns("LICENSE*"))
    (src / "b" / "broken.psd").write_bytes(b"8BPS" + bytes(10))
    return src


def read_pam(data):
    header, _, body = data.partition(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in header.splitlines()[1:] if b" " in line)
    shape = int(fields[b"HEIGHT"]), int(fields[b"WIDTH"]), int(fields[b"DEPTH"])
    dtype = ">u2" if int(fields[b"MAXVAL"]) > 255 else np.uint8
    pixels = np.frombuffer(body, dtype).reshape(shape)
    # Grey and resolved palettes compare as RGB.
    return np.repeat(pixels, 3, axis=2) if shape[2] == 1 else pixels


def tool_pam(path):
    done = subprocess.run([TOOL, "load", "--quiet", str(path), "-"], capture_output=True)
    return read_pam(done.stdout) if done.returncode == 0 else None


def check_outputs(src, dst, report):
    failed = {f["file"]: f for f in report["failed"]}
    assert "b/broken.psd" in failed
    for relative in batch.find_sources(src):
        output = dst / (relative + ".pam")
        if relative in failed:
            assert not output.exists()
            with pytest.raises(psdfilter.Error) as raised:
                psdfilter.load(src / relative)
            assert raised.value.status == failed[relative]["status"]
            continue
        expected = tool_pam(src / relative) if TOOL else read_pam(batch.pam_bytes(psdfilter.load(src / relative)))
        assert expected is not None, relative
        np.testing.assert_array_equal(read_pam(output.read_bytes()), expected, err_msg=relative)
    # No temporary files are left.
    assert not [p for p in dst.rglob("*") if p.name.endswith(".part")]


def test_the_tree_is_converted_and_a_second_run_skips_it(client, tree, tmp_path):
    dst = tmp_path / "dst"
    report = batch.run(tree, dst, "pam", client=client)
    sources = batch.find_sources(tree)
    assert report["files"] == len(sources) and report["skipped"] == 0
    assert report["converted"] + len(report["failed"]) == len(sources)
    assert json.loads((dst / batch.REPORT).read_text()) == report
    check_outputs(tree, dst, report)
    again = batch.run(tree, dst, "pam", client=client)
    # Only the failures are tried again.
    assert again["skipped"] == report["converted"] and again["converted"] == 0
    assert again["failed"] == report["failed"]


def test_a_killed_workers_files_are_redone(client, tree, tmp_path):
    pids = client.run(os.getpid)
    victim = sorted(pids.values())[0]
    killed = []

    def kill_once(result):
        if not killed:
            os.kill(victim, signal.SIGKILL)
            killed.append(victim)

    dst = tmp_path / "dst"
    report = batch.run(tree, dst, "pam", client=client, on_result=kill_once)
    assert killed
    assert report["converted"] + len(report["failed"]) == report["files"]
    check_outputs(tree, dst, report)
    client.wait_for_workers(3, timeout=60)


def test_thumbnails_png_and_layers(client, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    for name in ("2layers.psd", "colormodes-4x4_16bit_rgb.psd"):
        shutil.copy(CORPUS / name, src / name)
    thumbs = tmp_path / "thumbs"
    report = batch.run(src, thumbs, "thumb:32", layers=True, client=client)
    assert report["converted"] == 2 and not report["failed"]
    from PIL import Image

    with Image.open(thumbs / "2layers.psd.png") as thumb:
        assert max(thumb.size) == 32 and thumb.size[0] > thumb.size[1]  # 101 x 55, scaled down
    with Image.open(thumbs / "colormodes-4x4_16bit_rgb.psd.png") as small:
        assert small.size == (4, 4)  # never scaled up
    records = json.loads((thumbs / "2layers.psd.layers" / "layers.json").read_text())
    layers = psdfilter.layers(src / "2layers.psd")
    assert [(r["left"], r["top"], r["width"], r["height"]) for r in records] == [
        (l.left, l.top, l.pixels.shape[1], l.pixels.shape[0]) for l in layers]
    with Image.open(thumbs / "2layers.psd.layers" / "layer-1.png") as layer:
        np.testing.assert_array_equal(np.asarray(layer), layers[1].pixels)
    # PNG of 16-bit samples keeps them (one IDAT chunk, filter 0 rows).
    png = tmp_path / "png"
    batch.run(src, png, "png", client=None)
    data = (png / "colormodes-4x4_16bit_rgb.psd.png").read_bytes()
    width, height, depth, colour_type = struct.unpack(">IIBB", data[16:26])
    assert (width, height, depth, colour_type) == (4, 4, 16, 2)
    at = data.index(b"IDAT")
    length = struct.unpack(">I", data[at - 4:at])[0]
    rows = np.frombuffer(zlib.decompress(data[at + 4:at + 4 + length]), np.uint8).reshape(4, -1)
    assert (rows[:, 0] == 0).all()
    samples = rows[:, 1:].copy().view(">u2").reshape(4, 4, 3)
    np.testing.assert_array_equal(samples, psdfilter.load(src / "colormodes-4x4_16bit_rgb.psd"))


@pytest.mark.parametrize("arguments", [["--to", "jpeg"], ["--to", "thumb:0"], ["--to", "thumb:x"]])
def test_bad_targets_are_usage_errors(arguments, tmp_path):
    with pytest.raises(SystemExit) as raised:
        batch.main([str(CORPUS), str(tmp_path / "out"), *arguments])
    assert raised.value.code == 2
