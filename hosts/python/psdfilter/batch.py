"""Converts a tree of PSD/PSB files on Dask distributed.

    python3 -m psdfilter.batch SRC DST [--to png|pam|thumb:SIZE] [--layers]
                               [--scheduler ADDRESS] [--workers N] [--serial]

Every file below SRC (*.psd, *.psb) becomes DST/<same relative path> with
the suffix of the output (.png, .pam, or .png for thumb:SIZE, whose longer
side is at most SIZE); with --layers also DST/<relative path>.layers/ with
layer-N.png (RGBA) for every layer with pixels and layers.json. Outputs are
written atomically (a temporary file renamed into place), so a file whose
output exists was converted completely and is skipped when the run is
repeated. Every failure is recorded with its status in
DST/batch-report.json; the rest are converted.

Without --scheduler a local cluster of this machine's cores does the work;
with it, the workers of that scheduler, which must see SRC and DST at the
same paths (a shared file system).
"""
import argparse
import json
import os
import struct
import sys
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np

import psdfilter

SUFFIXES = (".psd", ".psb")
REPORT = "batch-report.json"


# ---------------------------------------------------------------------------
# Writers
# ---------------------------------------------------------------------------
def png_bytes(pixels):
    """PNG of an (H, W, C) uint8 or uint16 array, C 1 to 4."""
    height, width, channels = pixels.shape
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    depth = 16 if pixels.dtype == np.uint16 else 8
    samples = pixels.astype(">u2") if depth == 16 else pixels
    rows = samples.reshape(height, -1).view(np.uint8)
    raw = np.hstack([np.zeros((height, 1), np.uint8), rows]).tobytes()  # filter 0 on every row

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6))
            + chunk(b"IEND", b""))


def pam_bytes(pixels):
    height, width, channels = pixels.shape
    tuple_type = {1: "GRAYSCALE", 2: "GRAYSCALE_ALPHA", 3: "RGB", 4: "RGB_ALPHA"}[channels]
    maxval = 65535 if pixels.dtype == np.uint16 else 255
    header = (f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH {channels}\nMAXVAL {maxval}\n"
              f"TUPLTYPE {tuple_type}\nENDHDR\n").encode()
    samples = pixels.astype(">u2") if maxval == 65535 else pixels
    return header + samples.tobytes()


def thumbnail(pixels, size):
    """The picture scaled down (area averaging) so that its longer side is at
    most size, as 8-bit samples."""
    if pixels.dtype == np.uint16:
        pixels = (pixels >> 8).astype(np.uint8)
    height, width = pixels.shape[:2]
    scale = max(height, width) / size
    if scale <= 1:
        return pixels
    from PIL import Image

    mode = {1: "L", 3: "RGB", 4: "RGBA"}[pixels.shape[2]]
    image = Image.fromarray(pixels[:, :, 0] if mode == "L" else pixels, mode)
    image.thumbnail((size, size), Image.Resampling.BOX)
    out = np.asarray(image)
    return out[:, :, None] if out.ndim == 2 else out


def write_atomically(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=path.parent)
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


# ---------------------------------------------------------------------------
# One file (runs on a worker)
# ---------------------------------------------------------------------------
def output_of(dst, relative, target):
    suffix = ".pam" if target == "pam" else ".png"
    return Path(dst) / (relative + suffix)


def layers_folder_of(dst, relative):
    return Path(dst) / (relative + ".layers")


def is_done(dst, relative, target, layers):
    if not output_of(dst, relative, target).exists():
        return False
    return not layers or layers_folder_of(dst, relative).is_dir()


def encode(pixels, target):
    if target == "pam":
        return pam_bytes(pixels)
    if target.startswith("thumb:"):
        return png_bytes(thumbnail(pixels, int(target.split(":", 1)[1])))
    return png_bytes(pixels)


def write_layers(path, folder):
    """Every layer with pixels as layer-N.png, and layers.json; the folder
    appears complete or not at all."""
    folder.parent.mkdir(parents=True, exist_ok=True)
    temporary = Path(tempfile.mkdtemp(prefix=f".{folder.name}.", dir=folder.parent))
    try:
        records = []
        for index, layer in enumerate(psdfilter.layers(path)):
            height, width = layer.pixels.shape[:2]
            if width and height:
                (temporary / f"layer-{index}.png").write_bytes(png_bytes(layer.pixels))
            records.append({"index": index, "left": layer.left, "top": layer.top, "width": width,
                            "height": height, "opacity": layer.opacity, "blend": layer.blend,
                            "name": layer.name})
        (temporary / "layers.json").write_text(json.dumps(records, indent=2))
        os.replace(temporary, folder)
    except BaseException:
        for item in temporary.iterdir():
            item.unlink()
        temporary.rmdir()
        raise


def convert_one(src, dst, relative, target, layers):
    """Converts SRC/relative; returns (relative, None, None) or (relative,
    status, message) when it failed (status None: not the module's)."""
    path = Path(src) / relative
    try:
        write_atomically(output_of(dst, relative, target), encode(psdfilter.load(path), target))
        if layers:
            folder = layers_folder_of(dst, relative)
            if not folder.is_dir():
                write_layers(path, folder)
        return relative, None, None
    except psdfilter.Error as error:
        return relative, error.status, error.message
    except (OSError, ValueError) as error:
        return relative, None, str(error)


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------
def find_sources(src):
    src = Path(src)
    found = [p for p in src.rglob("*") if p.suffix.lower() in SUFFIXES and p.is_file()]
    return sorted(str(p.relative_to(src)) for p in found)


def check_target(target):
    if target in ("png", "pam"):
        return target
    if target.startswith("thumb:") and target[6:].isdigit() and int(target[6:]) > 0:
        return target
    raise ValueError(f"--to takes png, pam or thumb:SIZE, not {target!r}")


def run(src, dst, target="png", layers=False, client=None, on_result=None, progress=None):
    """Converts the tree; client None does the work in this process, one file
    after another. Returns the report (also written to DST/batch-report.json)."""
    check_target(target)
    src, dst = os.path.abspath(src), os.path.abspath(dst)
    started = time.perf_counter()
    sources = find_sources(src)
    pending = [r for r in sources if not is_done(dst, r, target, layers)]
    failures = []
    converted = 0

    def record(result):
        nonlocal converted
        relative, status, message = result
        if message is None:
            converted += 1
        else:
            failures.append({"file": relative, "status": status, "message": message})
        done = converted + len(failures)
        if progress is not None:
            progress(done, len(pending))
        if on_result is not None:
            on_result(result)

    if client is None:
        for relative in pending:
            record(convert_one(src, dst, relative, target, layers))
    else:
        from distributed import as_completed

        futures = client.map(convert_one, [src] * len(pending), [dst] * len(pending), pending,
                             [target] * len(pending), [layers] * len(pending), pure=False)
        for future in as_completed(futures):
            record(future.result())
    seconds = time.perf_counter() - started
    report = {
        "source": src, "destination": dst, "to": target, "layers": layers,
        "files": len(sources), "skipped": len(sources) - len(pending), "converted": converted,
        "failed": sorted(failures, key=lambda f: f["file"]), "seconds": round(seconds, 3),
        "files_per_second": round(len(pending) / seconds, 2) if seconds > 0 else None,
    }
    remove_stale_parts(Path(dst))
    write_atomically(Path(dst) / REPORT, (json.dumps(report, indent=2) + "\n").encode())
    return report


def remove_stale_parts(dst):
    """A worker killed while writing leaves its temporary file behind; once
    every file is done no write is under way, so what is left is stale."""
    for part in dst.rglob(".*.part"):
        try:
            part.unlink()
        except FileNotFoundError:
            pass


def print_progress(done, total):
    if sys.stderr.isatty():
        print(f"\rconverted {done}/{total}", end="" if done < total else "\n", file=sys.stderr, flush=True)
    elif done == total or done % 100 == 0:
        print(f"converted {done}/{total}", file=sys.stderr, flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m psdfilter.batch", description=__doc__.splitlines()[0])
    parser.add_argument("src", help="the folder of PSD/PSB files")
    parser.add_argument("dst", help="the folder of the outputs")
    parser.add_argument("--to", default="png", help="png (default), pam or thumb:SIZE")
    parser.add_argument("--layers", action="store_true", help="also every layer as PNG")
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler")
    parser.add_argument("--workers", type=int, help="worker processes of the local cluster (default: cores)")
    parser.add_argument("--serial", action="store_true", help="no cluster: one file after another here")
    arguments = parser.parse_args(argv)
    try:
        check_target(arguments.to)
    except ValueError as error:
        parser.error(str(error))
    if not os.path.isdir(arguments.src):
        parser.error(f"{arguments.src}: not a folder")

    if arguments.serial:
        report = run(arguments.src, arguments.dst, arguments.to, arguments.layers, None, progress=print_progress)
    else:
        from distributed import Client, LocalCluster

        if arguments.scheduler:
            client, cluster = Client(arguments.scheduler), None
        else:
            cluster = LocalCluster(n_workers=arguments.workers or os.cpu_count(), threads_per_worker=1,
                                   processes=True, dashboard_address=None)
            client = Client(cluster)
        try:
            report = run(arguments.src, arguments.dst, arguments.to, arguments.layers, client,
                         progress=print_progress)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    for failure in report["failed"]:
        status = failure["status"]
        code = f" (status {status})" if status is not None else ""
        print(f"psdfilter.batch: {failure['file']}: {failure['message']}{code}", file=sys.stderr)
    print(f"{report['converted']} converted, {report['skipped']} skipped, {len(report['failed'])} failed "
          f"in {report['seconds']} s ({report['files_per_second']} files/s); report: "
          f"{os.path.join(report['destination'], REPORT)}")
    return 1 if report["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
