import os
from pathlib import Path

import pytest

DATA = Path(os.environ.get("PSD_TEST_DATA_DIR", Path(__file__).resolve().parents[3] / "tests" / "data"))
SHARED = Path(os.environ.get("PSD_SHARED_DIR", Path(__file__).resolve().parents[4] / "shared"))
CORPUS = DATA / "corpus" / "psd-tools"
REAL = SHARED / "corpus" / "real"


def corpus_files():
    files = sorted(CORPUS.glob("*.ps[db]"))
    if REAL.is_dir():
        files += sorted(p for p in REAL.rglob("*") if p.suffix.lower() in (".psd", ".psb"))
    return files


@pytest.fixture
def corpus():
    return CORPUS


@pytest.fixture
def real_corpus():
    if not REAL.is_dir():
        pytest.skip(f"the real-world corpus is absent ({REAL})")
    return REAL
