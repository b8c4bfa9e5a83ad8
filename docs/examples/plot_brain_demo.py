"""
The brain template demo
=======================

The repository's main job, ``scripts/demo.sh``, runs
``tools/demo/volume_demo.py`` on the MNI152 T1 brain template that the
``nilearn`` package ships as package data (read with ``nibabel``; nothing is
downloaded). Here the same program runs on the template shrunk by block
means to at most 96 voxels per axis, so that it takes a few seconds.

It computes the moving mean under a Gaussian-weighted ball
(:func:`volumeOps.average`), the moving variance over a ball, the Hessian
eigenvalues (:func:`volumeChunks.hessian_eigen`), a sheet / tube / blob
structure measure from their magnitudes, and the vesselness of bright tubes
with their directions (:func:`volumeChunks.vesselness`).
"""
import importlib.util
import os
import tempfile
from pathlib import Path

import matplotlib.pyplot as plt

# The demo is a script of the repository, not part of the package: load it by
# path. (The gallery runs this file from its own folder, without __file__.)
REPO = Path(globals().get("__file__", "plot_brain_demo.py")).resolve().parents[2]
demo_file = importlib.util.spec_from_file_location("volume_demo", REPO / "tools" / "demo" / "volume_demo.py")
volume_demo = importlib.util.module_from_spec(demo_file)
demo_file.loader.exec_module(volume_demo)

# %%
# One line per stage with its time, then a summary. ``scripts/demo.sh`` runs
# the full-size template (189 x 233 x 197 voxels) in about 7 s.
figure_path = os.path.join(tempfile.mkdtemp(), "volume_demo.png")
status = volume_demo.main(["--max-size", "96", "--dpi", "70", "-o", figure_path])
assert status == 0

# %%
# The figure it wrote: three orthogonal slices through the centre of each result.
image = plt.imread(figure_path)
fig = plt.figure(figsize=(image.shape[1] / 100, image.shape[0] / 100), dpi=100)
fig.figimage(image)
plt.show()
