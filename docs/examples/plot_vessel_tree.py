"""
Vesselness of a synthetic vessel tree
=====================================

A small tree of bright tubes of three radii, with noise, goes through
:func:`volumeChunks.vesselness` at three scales. With ``directions=True`` the
call also returns, per voxel, the scale that answered most strongly and the
vessel's direction.
"""
import matplotlib.pyplot as plt
import numpy as np

import volumeChunks

# %%
# A tree of tubes
# ---------------
# Each branch is a segment with a radius; a voxel's intensity is a Gaussian
# of its distance to the nearest segment axis.
shape = (48, 96, 96)
branches = [  # (start z, y, x), (end z, y, x), radius in voxels
    ((24, 8, 48), (24, 56, 48), 3.0),     # trunk, along y
    ((24, 56, 48), (10, 88, 16), 2.0),    # two branches
    ((24, 56, 48), (38, 88, 80), 2.0),
    ((24, 32, 48), (24, 20, 88), 1.0),    # a thin twig
]
z, y, x = np.indices(shape, dtype=np.float32)
points = np.stack([z, y, x], axis=-1)
volume = np.zeros(shape, np.float32)
for start, end, radius in branches:
    a, b = np.array(start, np.float32), np.array(end, np.float32)
    t = np.clip(((points - a) @ (b - a)) / ((b - a) @ (b - a)), 0.0, 1.0)
    distance = np.linalg.norm(points - (a + t[..., None] * (b - a)), axis=-1)
    volume = np.maximum(volume, np.exp(-distance ** 2 / (2 * radius ** 2)))
volume += np.random.default_rng(0).normal(0.0, 0.05, shape).astype(np.float32)

# %%
# Vesselness at three scales
# --------------------------
# ``black_ridges=False`` asks for bright tubes on a dark background. The
# scales are Gaussian standard deviations, about the radii sought.
found = volumeChunks.vesselness(volume, [1.0, 2.0, 3.0], black_ridges=False,
                                directions=True)
print(found.vesselness.dtype, found.vesselness.shape,
      "largest response {:.3f}".format(float(found.vesselness.max())))

# %%
# The best scale follows the radius: on each branch's axis, the scale whose
# response was largest.
for start, end, radius in branches:
    middle = tuple(int(round((s + e) / 2)) for s, e in zip(start, end))
    print("branch of radius {}: best scale {} at {}".format(
        radius, float(found.sigma[middle]), middle))

# %%
# Maximum projections along z: the input, the response, the best scale where
# the response is strong, and the direction (x red, y green, z blue,
# brighter where the response is higher).
strong = found.vesselness > 0.1 * found.vesselness.max()
scale = np.where(strong, found.sigma, np.nan)
weight = found.vesselness / found.vesselness.max()
rgb = np.stack([np.abs(found.dx), np.abs(found.dy), np.abs(found.dz)], axis=-1) * weight[..., None]
top = np.argmax(found.vesselness, axis=0)   # the strongest voxel along z, per (y, x)
pick = np.take_along_axis

fig, axes = plt.subplots(1, 4, figsize=(13, 3.6), constrained_layout=True)
axes[0].imshow(volume.max(axis=0), cmap="gray")
axes[0].set_title("input")
axes[1].imshow(found.vesselness.max(axis=0), cmap="magma")
axes[1].set_title("vesselness")
shown = axes[2].imshow(np.nanmax(np.where(strong, scale, -np.inf), axis=0).clip(0),
                       cmap="viridis", vmin=0, vmax=3)
fig.colorbar(shown, ax=axes[2], shrink=0.8, label="best sigma")
axes[2].set_title("best scale")
axes[3].imshow(pick(rgb, top[None, ..., None], axis=0)[0].clip(0, 1))
axes[3].set_title("direction")
for axis in axes:
    axis.set_axis_off()
plt.show()
