"""
Moving filters and boundary modes, against SciPy
================================================

:func:`volumeChunks.average` and :func:`volumeChunks.variance` take SciPy's
boundary modes. Each mode pads the volume by half the element and computes
every voxel; ``"valid"`` (the default) computes only the voxels around which
the whole element fits, and fills the rest with NaN.

The results agree with ``scipy.ndimage.correlate(volume, element, mode=...) /
element.sum()`` up to float32 rounding (SciPy sums in double precision), and
they are the very bits of one :func:`volumeOps.average` call on the padded
volume.
"""
import matplotlib.pyplot as plt
import numpy as np
import scipy.ndimage as ndi

import volumeChunks
import volumeOps

rng = np.random.default_rng(1)
z, y, x = np.indices((24, 32, 40), dtype=np.float32)
volume = (x / 4 + np.sin(y / 3) + rng.normal(0, 0.3, x.shape)).astype(np.float32)
element = rng.uniform(0.5, 1.5, (3, 5, 7)).astype(np.float32)   # odd extents, any weights

# SciPy's mode names and numpy.pad's for the same padding.
PADS = {"reflect": "symmetric", "mirror": "reflect", "nearest": "edge",
        "wrap": "wrap", "constant": "constant"}
half = [(n // 2, n // 2) for n in element.shape]

# %%
# Each mode against SciPy and against one module call on the padded volume
# ------------------------------------------------------------------------
results = {}
for mode, pad in PADS.items():
    ours = volumeChunks.average(volume, element, mode=mode, cval=0.0)
    peer = ndi.correlate(volume.astype(np.float64), element.astype(np.float64),
                         mode=mode, cval=0.0) / element.sum(dtype=np.float64)
    padded = np.pad(volume, half, mode=pad)
    whole = np.zeros_like(padded)
    volumeOps.average(padded, whole, element)
    inner = whole[tuple(slice(h, h + n) for (h, _), n in zip(half, volume.shape))]
    same_bits = np.array_equal(ours.view(np.uint32), inner.view(np.uint32))
    print("{:<8} largest difference from SciPy {:.1e}; same bits as volumeOps on the "
          "padded volume: {}".format(mode, float(np.abs(ours - peer).max()), same_bits))
    results[mode] = ours

valid = volumeChunks.average(volume, element)
print("valid    NaN on the border: {} of {} voxels".format(int(np.isnan(valid).sum()), valid.size))

# %%
# The variance takes the same modes: here the weighted variance
# sum(w (v - m)^2) / sum(w) against two SciPy correlations.
var = volumeChunks.variance(volume, element, mode="nearest")
weights = element.astype(np.float64) / element.sum(dtype=np.float64)
mean = ndi.correlate(volume.astype(np.float64), weights, mode="nearest")
peer = ndi.correlate(volume.astype(np.float64) ** 2, weights, mode="nearest") - mean ** 2
print("variance, nearest: largest difference from SciPy {:.1e}".format(float(np.abs(var - peer).max())))

# %%
# Near the left face (x = 0) the modes differ: a row of the input and of
# each mode's moving average.
row = (12, 16)
fig, ax = plt.subplots(figsize=(8, 4), constrained_layout=True)
ax.plot(volume[row][:14], "k.", label="input")
for mode, ours in results.items():
    ax.plot(ours[row][:14], marker="o", markersize=3, label=mode)
ax.plot(valid[row][:14], "k-", linewidth=3, alpha=0.4, label="valid (NaN at the border)")
ax.set_xlabel("x")
ax.set_ylabel("value")
ax.legend(ncol=2, fontsize=8)
plt.show()
