"""The package's functions seen as operations (name, outputs, halo, bytes
per voxel, the call), until the engine describes them itself."""
import numpy as np

HESSIAN_NAMES = ("valA", "valB", "valC", "valAz", "valAy", "valAx", "valBz", "valBy", "valBx",
                 "valCz", "valCy", "valCx")


class _Operation(object):
    def __init__(self, name, outputs, halo, bytes_per_voxel, call):
        self.name = name
        self.outputs, self.halo, self.bytes_per_voxel, self.call = outputs, halo, \
            bytes_per_voxel, call


def _moving_halo(params):
    return tuple(extent // 2 for extent in np.shape(params["element"]))


def _moving_call(name):
    def call(params, volume):
        import volumeChunks
        function = getattr(volumeChunks, name)
        return {name: function(volume, params["element"], mode=params["mode"],
                               fill=params["fill"], cval=params["cval"])}
    return call


def _hessian_halo(params):
    from .._hessian_eigen import Plan
    return Plan("hessian_eigen", params["sigma"], params["spacing"], params.get("fill", 0.0),
                False).halo


def _vesselness_halo(params):
    halos = [_hessian_halo(dict(params, sigma=sigma)) for sigma in params["sigmas"]]
    return tuple(max(halo[axis] for halo in halos) for axis in range(3))


def _hessian_call(params, volume):
    import volumeChunks
    result = volumeChunks.hessian_eigen(volume, params["sigma"], spacing=params["spacing"],
                                        mode=params["mode"], fill=params["fill"],
                                        vectors=params["vectors"])
    return _named("hessian_eigen", result)


def _vesselness_call(params, volume):
    import volumeChunks
    result = volumeChunks.vesselness(
        volume, params["sigmas"], black_ridges=params["black_ridges"], alpha=params["alpha"],
        beta=params["beta"], gamma=params["gamma"], spacing=params["spacing"],
        mode=params["mode"], directions=params["directions"])
    return _named("vesselness", result)


def _named(name, result):
    return dict(result._asdict()) if hasattr(result, "_asdict") else {name: result}


# Memory per voxel of a block with its halo: the input block, its float32 copy
# (read from the file, not mapped) and the results; measured peaks, doubled for
# the Gaussians and eigen-analysis.
OPERATIONS = {
    "average": _Operation("average", lambda p: ("average",), _moving_halo, lambda p: 14,
                          _moving_call("average")),
    "variance": _Operation("variance", lambda p: ("variance",), _moving_halo, lambda p: 14,
                           _moving_call("variance")),
    "hessian_eigen": _Operation(
        "hessian_eigen", lambda p: HESSIAN_NAMES if p["vectors"] else HESSIAN_NAMES[:3],
        _hessian_halo, lambda p: 64, _hessian_call),
    "vesselness": _Operation(
        "vesselness", lambda p: ("vesselness", "sigma", "dz", "dy", "dx") if p["directions"]
        else ("vesselness",), _vesselness_halo, lambda p: 64, _vesselness_call),
}
