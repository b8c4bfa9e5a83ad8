"""
dask arrays and a ``dask.distributed`` cluster
==============================================

A dask array in gives a lazy dask array out: each block is computed with the
halo it gathers from its neighbours, on dask's threads by default, or on the
worker processes of a ``dask.distributed`` cluster. The bits are those of the
NumPy call, for any chunking.

Each worker process of a cluster imports the script's main module again, so
the work of a script that starts one sits under ``if __name__ == "__main__":``
(here, in every step); without it each worker would start a cluster of its
own and fail (``RuntimeError: Nanny failed to start``).
"""
import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
from dask.distributed import Client, LocalCluster

import volumeChunks


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint32), np.asarray(b).view(np.uint32))


if __name__ == "__main__":
    volume = np.random.default_rng(3).random((64, 96, 96), dtype=np.float32)
    element = np.ones((5, 5, 5), np.float32)
    reference = volumeChunks.variance(volume, element, mode="reflect")   # NumPy: all cores at once

# %%
# Lazy, on dask's threads
# -----------------------
if __name__ == "__main__":
    lazy = volumeChunks.variance(da.from_array(volume, chunks=(32, 48, 48)), element,
                                 mode="reflect")
    print(lazy)
    print("threads: same bits as NumPy:", same_bits(lazy.compute(), reference))

# %%
# Another chunking gives the same bits too.
if __name__ == "__main__":
    other = volumeChunks.variance(da.from_array(volume, chunks=(17, 40, 96)), element,
                                  mode="reflect")
    print("chunks (17, 40, 96): same bits:", same_bits(other.compute(), reference))

# %%
# On a local cluster of worker processes
# --------------------------------------
# Two workers of one thread each. Every block travels to a worker and back,
# so on one machine threads are faster; a cluster pays off when the work
# outgrows one machine (see *Larger than one machine*).
if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        on_cluster = lazy.compute()
        workers = len(client.scheduler_info()["workers"])
    print("{} workers: same bits as NumPy: {}".format(workers, same_bits(on_cluster, reference)))

    fig, axes = plt.subplots(1, 2, figsize=(8, 4), constrained_layout=True)
    axes[0].imshow(volume[32], cmap="gray")
    axes[0].set_title("input, plane z = 32")
    axes[1].imshow(on_cluster[32], cmap="magma")
    axes[1].set_title("variance 5x5x5, from the cluster")
    for axis in axes:
        axis.set_axis_off()
    plt.show()
