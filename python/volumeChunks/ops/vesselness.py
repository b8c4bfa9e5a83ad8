"""Multiscale vesselness: the tubularity of a volume's Hessian at several
Gaussian scales, kept as a running maximum over the scales.

Per scale the kernels' fused tile smooths a block, takes its Hessian, solves
it and turns the sigma^2-scaled eigenvalues into the response, voxel by voxel
in a fixed order of operations, so the result has the same bits for any
blocks, dask chunking, number of threads and CPU. The
default gamma comes from a maximum over the whole volume and every scale,
taken by a first pass of the engine; a maximum does not depend on the order
of the voxels either.
"""
from typing import Any, Dict, List, Optional, Sequence, Union

import numpy as np

from .. import checks, engine
from .._results import VesselnessResult
from . import gaussian
from .vesselness_terms import Measure, default_divisors


MEASURES = ("frangi", "sato", "jerman")


def stages(params: Dict[str, Any], keep: bool) -> List[engine.Stage]:
    """The call's passes. With the fast solver, a first pass (Jerman's, and
    Frangi's default gamma) keeps each tile's smoothed boxes (4 bytes a voxel
    per scale) for the compute, so that each scale is smoothed once: Jerman's
    as one stage per scale (its floor is a maximum per scale), one box at a
    time; Frangi's in one stage keeping every scale's box, as its default
    gamma is one constant over all the scales. Without keep (or with the
    exact solver), one stage whose compute smooths again."""
    kind, count = params["kind"], len(params["measure"].sigmas)
    reduces = kind == "jerman" or (kind == "frangi" and params["measure"].gamma is None)
    if not (reduces and keep and params["solver"] == "fast"):
        return [engine.Stage(params, reduces)]
    if kind == "jerman":
        return [engine.Stage(dict(params, scale=index), True, 1) for index in range(count)]
    return [engine.Stage(dict(params, scale=None), True, count)]


def ridge_arguments(params: Dict[str, Any], index: int, largest_only: bool) -> tuple:
    """The kernel's (measure, black_ridges, parameters, scale, sigma, first) at one scale."""
    measure = params["measure"]
    sigma = measure.sigmas[index]
    return (params["kind"], measure.black_ridges,
            (0.0, 0.0, 0.0) if largest_only else kernel_parameters(params, index),
            sigma * sigma, sigma, index == 0)


def tile_scale(params: Dict[str, Any], source: np.ndarray, index: int, targets: List[np.ndarray],
               largest_only: bool = False, keep: Optional[np.ndarray] = None) -> Any:
    """One scale of the measure on a block, fused in the kernels: folded into
    targets, or with largest_only the scale's largest global quantity; keep:
    where the smoothed box is also written (gaussian.kept_box)."""
    plan = params["measure"].plans[index]
    return gaussian.tile(source, cut_of(params, index), plan, targets,
                         *ridge_arguments(params, index, largest_only),
                         largest_only=largest_only, keep=keep, solver=params["solver"])


def cut_of(params: Dict[str, Any], index: int) -> List[int]:
    """What a block holds on each side beyond what a scale reads."""
    measure = params["measure"]
    return [h - p for h, p in zip(measure.halo, measure.plans[index].halo)]


def kernel_parameters(params: Dict[str, Any], index: int) -> tuple:
    """The kernel's three parameters of a measure at one scale."""
    kind = params["kind"]
    if kind == "frangi":
        measure = params["measure"]
        divisor = (params["divisors"][index] if measure.gamma is None
                   else 2.0 * measure.gamma * measure.gamma)
        return (2.0 * params["alpha"] ** 2, 2.0 * params["beta"] ** 2, float(divisor))
    if kind == "jerman":
        # With directions, ties at the ceiling go by l2; the last scale ends them.
        last = index + 1 == len(params["measure"].sigmas)
        return (params["tau"] * params["largest"][index], float(params["directions"]),
                float(last))
    return (params["alpha"], params["gamma12"], params["gamma23"])


def compute(params: Dict[str, Any], sources: List[np.ndarray],
            targets: List[np.ndarray]) -> None:
    """Each scale's measure and its fold into the running outputs, per voxel in
    the kernels."""
    if "scale" in params:  # the sources are the boxes the first pass kept
        measure = params["measure"]
        indices = range(len(measure.sigmas)) if params["scale"] is None else [params["scale"]]
        for index, kept in zip(indices, sources):
            gaussian.from_kept(kept, measure.plans[index], targets,
                               *ridge_arguments(params, index, False), solver=params["solver"])
        return
    for index in range(len(params["measure"].sigmas)):
        tile_scale(params, sources[0], index, targets)


def reduce(params: Dict[str, Any], sources: List[np.ndarray],
           reuse: Optional[List[np.ndarray]] = None) -> Any:
    """The block's largest finite S^2 at each scale (0 where it has none):
    non-finite input changes no voxel beyond the stencils that reach it. For
    Jerman's measure, the largest ridge-signed eigenvalue instead. A stage
    that keeps (reuse: boxes done with) returns them with the smoothed boxes
    of its scales (0 at the others)."""
    if "scale" in params:
        count = len(params["measure"].sigmas)
        indices = range(count) if params["scale"] is None else [params["scale"]]
        largest, boxes = np.zeros(count), []
        for index in indices:
            kept = gaussian.kept_box(sources[0].shape, cut_of(params, index),
                                     params["measure"].plans[index], reuse or [])
            largest[index] = max(tile_scale(params, sources[0], index, [], True, kept), 0.0)
            boxes.append(kept)
        return largest, boxes
    largest = [tile_scale(params, sources[0], index, [], largest_only=True)
               for index in range(len(params["measure"].sigmas))]
    return np.maximum(np.array(largest, np.float64), 0.0)


def combine(params: Dict[str, Any], partials: Sequence[np.ndarray]) -> Dict[str, Any]:
    """2 gamma^2 for every scale, gamma half the largest S over the volume and
    all the scales (Jerman: the largest ridge-signed eigenvalue per scale)."""
    if params["kind"] == "jerman":
        return {"largest": np.max(np.stack(partials), axis=0)}
    return {"divisors": default_divisors(np.max(np.stack(partials), axis=0))}


def outputs(params: Dict[str, Any]) -> Sequence[str]:
    return names(params["directions"])


def names(directions: bool) -> Sequence[str]:
    """The outputs' names, with or without the best scale and direction."""
    return VesselnessResult._fields if directions else ("vesselness",)


def bytes_per_voxel(params: Dict[str, Any]) -> int:
    """Per voxel of a block with its halo: the source and the running outputs
    alone (the fused kernel works in a few planes)."""
    return 4 * (2 + len(outputs(params)))


VESSELNESS = engine.Operation(
    "vesselness", outputs=outputs, halo=lambda params: params["measure"].halo, compute=compute,
    bytes_per_voxel=bytes_per_voxel, reduce=reduce, combine=combine,
    # The fused kernel's blocks can be large: fewer halos to gather and to
    # smooth (it works in a few planes whatever the block).
    block_voxels=lambda params: 1 << 21,
    stages=stages,
    stencil=lambda params: params["measure"].plans[-1].describe(), home=__name__)


def vesselness(volume: Any, sigmas: Sequence[float], *, black_ridges: bool = True,
               alpha: float = 0.5, beta: float = 0.5, gamma: Optional[float] = None,
               spacing: Union[float, Sequence[float]] = (1, 1, 1), mode: str = "reflect",
               directions: bool = False, threads: Optional[int] = None,
               measure: str = "frangi", solver: str = "fast", tau: float = 0.5,
               gamma12: float = 0.5, gamma23: float = 0.5) -> Any:
    """Multiscale vesselness (tubularity) of a 3-D volume.

    At each scale sigma the Hessian of the volume smoothed by a Gaussian of
    standard deviation sigma (as in `hessian_eigen`) is multiplied by sigma^2,
    so that responses at different scales compare, and its eigenvalues are
    sorted by magnitude, ``|l1| <= |l2| <= |l3|``. The response is zero unless
    l2 and l3 have the sign of the ridges sought; otherwise, with
    ``Ra = |l2| / |l3|``, ``Rb = |l1| / sqrt(|l2 l3|)`` and
    ``S = sqrt(l1^2 + l2^2 + l3^2)``, it is ``(1 - exp(-Ra^2 / 2 alpha^2))
    exp(-Rb^2 / 2 beta^2) (1 - exp(-S^2 / 2 gamma^2))``. The result is the
    maximum over the scales.

    Parameters
    ----------
    volume : array_like or dask.array.Array
        A 3-D volume (z, y, x) of real numbers, read as float32.
    sigmas : sequence of floats
        The scales: Gaussian standard deviations in the units of ``spacing``,
        about the radii of the vessels sought.
    black_ridges : bool, optional
        True finds dark vessels on a bright background (l2, l3 > 0), False
        bright vessels on a dark background (l2, l3 < 0).
    alpha, beta : float, optional
        The sensitivity to Ra (plate against line) and to Rb (blob against line).
        With ``measure="sato"``, ``alpha`` weighs a positive l1 instead (the
        paper suggests 0.25).
    gamma : float, optional
        The sensitivity to S (structure against noise). None takes half the
        largest S over the whole volume and all the scales, one gamma for
        every scale: S, scaled by sigma^2, then still tells the scales apart,
        and the best scale of a Gaussian tube whose profile has standard
        deviation r is about r (r on its axis). A gamma per scale would
        cancel that scaling: every scale's strongest structure would answer
        alike, and the best scale would drift to the largest sigma.
    spacing : float or sequence of 3 floats, optional
        The voxel size along z, y and x.
    mode : {"reflect", "nearest", "mirror", "wrap", "constant"}, optional
        How the volume extends beyond its faces, with scipy.ndimage's meaning
        of each name ("constant" with zeros).
    directions : bool, optional
        Also return, per voxel, the scale whose response was largest (the
        earlier on a tie; see ``measure`` for Jerman's) and the unit
        direction of the vessel there (the eigenvector of l1).
    threads : int, optional
        Threads for NumPy input (one per core by default). Dask input runs on
        dask's scheduler instead.
    measure : {"frangi", "sato", "jerman"}, optional
        "frangi" is the response above. "sato" is Sato et al.'s (1998)
        generalised line measure on the sigma^2-scaled eigenvalues
        ``l1 >= l2 >= l3`` (bright-line order): ``|l3| (l2/l3)^gamma23
        (1 + l1/|l2|)^gamma12`` for ``l1 <= 0``, with ``(1 - alpha l1/|l2|)^gamma12``
        for ``0 < l1 < |l2|/alpha`` (``alpha`` then weighs positive l1), 0 where
        ``l2 >= 0``. "jerman" is Jerman et al.'s (2016) measure with ``tau``, on the
        eigenvalues by magnitude, the floor taken from the largest over the
        volume at each scale. Sato and Jerman take the fast solver.

        The eigenvalues are sorted by magnitude on their values rounded to
        float32, with both solvers: on a tie (``|l1| = |l2|``, as for
        diag(-1, 1, 5)) l1 is the middle eigenvalue, and on ``|l2| = |l3|``
        l3 is the lowest.

        The best scale (``directions``) says the size of a tube: on the
        axis of a Gaussian tube whose profile has standard deviation r it is
        r, with each measure ("frangi" with the default gamma or one given).
        A tie keeps the earlier scale, except at Jerman's ceiling: its
        response is 1 wherever ``l2 >= l_rho / 2``, on a tube's axis at every
        scale that sees the tube, and of the scales at 1 the best is the one
        with the largest sigma^2-scaled l2.
    solver : {"fast", "exact"}, optional
        "fast" (the default): the kernels' own deterministic eigen-solver and
        measure, fused with the smoothing and the differences, per voxel in
        double, with the same bits on every CPU whatever NumPy's dispatch;
        within about 1e-6 of "exact" and several times faster. "exact": the
        module's eigen-solver and the response in float32 operations, with
        the kernels' own exp: also the same bits on every CPU.
    tau : float, optional
        Jerman's tau, in (0, 1].
    gamma12, gamma23 : float, optional
        The exponents of Sato's generalised measure (>= 0).

    Returns
    -------
    numpy.ndarray, dask.array.Array or VesselnessResult
        The float32 response, >= 0, of the volume's shape: Frangi's in
        [0, 1), Jerman's in [0, 1], Sato's unbounded (it is in the units of
        the sigma^2-scaled eigenvalues, so it grows with the contrast); with
        ``directions`` a VesselnessResult ``(vesselness, sigma, dz, dy, dx)``,
        the direction's sign arbitrary. NumPy input gives NumPy arrays,
        computed on all cores; dask input gives lazy dask arrays. The bits do
        not depend on the chunks or the threads. With ``gamma=None`` (and with
        "jerman") a first pass takes the global constant. With the fast
        solver it keeps each scale's smoothed volume for the second pass, so
        that each scale is smoothed once, when half the free memory holds
        that (4 bytes per voxel per scale; "jerman": one scale at a time,
        with a padded copy of NumPy input); else each scale is smoothed twice.

    Examples
    --------
    >>> import numpy as np, volumeChunks
    >>> z, y, x = np.mgrid[:32, :32, :32]
    >>> tube = np.exp(-((y - 16.0) ** 2 + (x - 16.0) ** 2) / 8.0)   # bright, along z
    >>> found = volumeChunks.vesselness(tube, [1, 2, 3], black_ridges=False, directions=True)
    >>> round(float(found.vesselness[16, 16, 16]), 2), float(found.sigma[16, 16, 16])
    (0.75, 2.0)
    >>> [round(abs(float(d[16, 16, 16])), 3) for d in found[2:]]
    [1.0, 0.0, 0.0]
    """
    function = "volumeChunks.vesselness"
    mode = checks.check_mode(function, mode, checks.PADDING_MODES)
    params = checked_params(function, sigmas, black_ridges, alpha, beta, gamma, spacing,
                            directions, measure, solver, tau, gamma12, gamma23)
    threads = checks.thread_count(function, threads)
    lazy = checks.is_dask(volume)
    volume = (checks.dask_volume if lazy else checks.numpy_volume)(function, "volume", volume)
    results = engine.run(VESSELNESS, params, volume, mode=mode, cval=0.0, threads=threads)
    return VesselnessResult(*results) if params["directions"] else results[0]


def checked_params(function: str, sigmas: Sequence[float], black_ridges: bool, alpha: float,
                   beta: float, gamma: Optional[float], spacing: Any, directions: bool,
                   measure: str = "frangi", solver: str = "fast", tau: float = 0.5,
                   gamma12: float = 0.5, gamma23: float = 0.5) -> Dict[str, Any]:
    """The operation's parameters from vesselness's keywords, each checked
    once; the command line builds its own by this function too."""
    values = checks.ridge_keywords(function, MEASURES, measure, solver, sigmas, alpha, beta,
                                   gamma, tau, gamma12, gamma23)
    constants = Measure(function, values.pop("sigmas"), black_ridges, values["alpha"],
                        values["beta"], values.pop("gamma"), spacing)
    params: Dict[str, Any] = dict(values, measure=constants, directions=bool(directions))
    return params
