"""The volumeOps plugin for napari: vesselness and ridges, Hessian eigenvalues
and moving mean and variance as dock widgets under Layers > Filter, computed
block by block on worker threads, and a reader for the volumeops command
line's results. napari finds it through napari.yaml beside this file."""
