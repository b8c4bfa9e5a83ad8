"""
Out of core on the command line, with the manifest and ``verify``
=================================================================

``volumeops`` computes files block by block within a memory budget, so a
volume larger than the budget (or than the machine's memory) goes from file
to file. Here a 10 MiB volume goes through ``volumeops average`` with a
budget of 4 MiB; then ``volumeops verify`` recomputes the hashes that the
manifest holds, and catches one changed voxel.

The command needs the file formats' packages: ``pip install ".[files]"``.
"""
import json
import os
import subprocess
import sys
import tempfile

import matplotlib.pyplot as plt
import numpy as np

import volumeChunks

work = tempfile.mkdtemp()
source = os.path.join(work, "scan.npy")
target = os.path.join(work, "mean.npy")
z, y, x = np.indices((160, 128, 128), dtype=np.float32)
volume = np.sin(x / 7) * np.cos(y / 11) + np.sin(z / 13) \
    + np.random.default_rng(2).normal(0, 0.4, x.shape).astype(np.float32)
np.save(source, volume.astype(np.float32))
print("input: {} float32, {:.1f} MiB".format(volume.shape, os.path.getsize(source) / 2 ** 20))


def volumeops(*arguments):
    """Runs the command (``python -m volumeChunks`` is the same as ``volumeops``)."""
    done = subprocess.run([sys.executable, "-m", "volumeChunks", *arguments],
                          capture_output=True, text=True)
    print("$ volumeops " + " ".join(arguments).replace(work + os.sep, ""))
    print((done.stdout + done.stderr).strip().replace(work + os.sep, ""))
    print("exit status", done.returncode)
    return done.returncode


# %%
# The run
# -------
# ``--memory 4M`` bounds the blocks in flight on the two ``--workers``
# threads; the input is read and the output written slab by slab.
status = volumeops("average", source, target, "--element", "ball:2", "--mode", "nearest",
                   "--memory", "4M", "--workers", "2", "--quiet")
assert status == 0

# %%
# The manifest
# ------------
# ``mean.npy.manifest.json``, written last, records the arguments, the
# input's and each output's SHA-256 (of the values as little-endian float32,
# whatever the file format), the versions, the kernels' target and the blocks.
with open(target + ".manifest.json") as handle:
    manifest = json.load(handle)
for key in ("command", "input", "outputs", "kernel_target", "blocks", "peak_memory"):
    print("{}: {}".format(key, json.dumps(manifest.get(key)).replace(work + os.sep, "")))
assert not manifest["blocks"]["in_memory_call"]   # it went block by block

# %%
# The same bits as the in-memory call
# -----------------------------------
result = np.load(target)
reach = np.arange(-2, 3)
zz, yy, xx = np.meshgrid(reach, reach, reach, indexing="ij")
ball = (zz ** 2 + yy ** 2 + xx ** 2 <= 2 ** 2).astype(np.float32)   # what ball:2 means
in_memory = volumeChunks.average(volume, ball, mode="nearest")
print("same bits as volumeChunks.average in memory:",
      np.array_equal(result.view(np.uint32), in_memory.view(np.uint32)))

# %%
# ``verify``
# ----------
# On this machine or another, ``verify`` recomputes each output's hash.
volumeops("verify", target)

# %%
# One changed voxel, and ``verify`` fails with exit status 1.
changed = np.load(target, mmap_mode="r+")
changed[80, 64, 64] += 1e-3
changed.flush()
del changed
assert volumeops("verify", target) == 1

# %%
fig, axes = plt.subplots(1, 2, figsize=(8, 4), constrained_layout=True)
axes[0].imshow(volume[80], cmap="gray")
axes[0].set_title("scan.npy, plane z = 80")
axes[1].imshow(result[80], cmap="gray")
axes[1].set_title("mean.npy (ball:2, nearest)")
for axis in axes:
    axis.set_axis_off()
plt.show()
