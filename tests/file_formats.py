"""The guard of the command line's tests: they need CPython 3.7 or later and
the readers of NIfTI, TIFF and zarr."""
import sys

import pytest


def require_file_formats():
    """(nibabel, tifffile, zarr), or the calling test module skipped with the reason."""
    if sys.version_info < (3, 7):
        pytest.skip("the command line and its file formats need CPython 3.7 or later",
                    allow_module_level=True)
    return (pytest.importorskip("nibabel", reason="NIfTI files need nibabel"),
            pytest.importorskip("tifffile", reason="TIFF files need tifffile"),
            pytest.importorskip("zarr", reason="zarr stores need zarr"))
