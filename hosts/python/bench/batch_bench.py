#!/usr/bin/python3
"""Files per second of psdfilter.batch on a local Dask cluster against the
same work done serially in one process.

    PYTHONPATH=build/default/hosts/python hosts/python/bench/batch_bench.py [SRC] [--workers N] [--to png]

SRC defaults to the real-world corpus (../shared/corpus/real beside the
repository), else tests/data/corpus/psd-tools.
"""
import argparse
import os
import tempfile
import time
from pathlib import Path

from psdfilter import batch


def main():
    root = Path(__file__).resolve().parents[3]
    default = root.parent / "shared" / "corpus" / "real"
    if not default.is_dir():
        default = root / "tests" / "data" / "corpus" / "psd-tools"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("src", nargs="?", default=str(default))
    parser.add_argument("--workers", type=int, default=min(8, os.cpu_count()))
    parser.add_argument("--to", default="png")
    arguments = parser.parse_args()

    from distributed import Client, LocalCluster

    with tempfile.TemporaryDirectory() as work:
        serial = batch.run(arguments.src, Path(work) / "serial", arguments.to, client=None)
        cluster = LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        with Client(cluster) as client:
            started = time.perf_counter()
            parallel = batch.run(arguments.src, Path(work) / "parallel", arguments.to, client=client)
            wall = time.perf_counter() - started
        cluster.close()
    files = serial["files"] - serial["skipped"]
    print(f"{arguments.src}: {files} files to {arguments.to}, {len(serial['failed'])} refused")
    print(f"serial (one process):       {serial['seconds']:7.2f} s  {files / serial['seconds']:8.1f} files/s")
    print(f"LocalCluster, {arguments.workers} workers:  {wall:7.2f} s  {files / wall:8.1f} files/s"
          f"  (speed-up {serial['seconds'] / wall:.1f}x; cluster start-up not counted)")
    assert parallel["converted"] == serial["converted"]


if __name__ == "__main__":
    main()
