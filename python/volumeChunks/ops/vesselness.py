"""Multiscale vesselness: the tubularity of a volume's Hessian at several
Gaussian scales, kept as a running maximum over the scales.

Per scale the Hessian's eigenvalues, scaled by sigma^2, are turned into the
response by float32 element-wise operations in a fixed order, so the result
has the same bits for any blocks, dask chunking and number of threads. The
default gamma comes from a maximum over the whole volume and every scale,
taken by a first pass of the engine; a maximum does not depend on the order
of the voxels either.
"""
from typing import Any, Dict, List, Optional, Sequence, Union

import numpy as np

from .. import checks, engine
from .._results import VesselnessResult
from . import gaussian
from .hessian import check_solver, fast
from .vesselness_terms import positive
from .vesselness_terms import (Measure, Running, default_divisors, l1_vector, response,
                               scale_terms, structure_divisor)


def scales(params: Dict[str, Any], source: np.ndarray):
    """(index, sigma, eigen-results, terms, S^2, l1's masks) of each scale of a block."""
    measure = params["measure"]
    for index, (sigma, plan) in enumerate(zip(measure.sigmas, measure.plans)):
        shape = tuple(n - 2 * h for n, h in zip(source.shape, measure.halo))
        eigen = [np.empty(shape, np.float32) for _ in range(12)]
        gaussian.eigen(gaussian.trimmed(source, measure.halo, plan), plan, eigen)
        with np.errstate(invalid="ignore", over="ignore"):  # non-finite input: warned once
            terms = scale_terms(eigen, measure, sigma)
        yield (index, sigma, eigen) + tuple(terms)


MEASURES = ("frangi", "sato", "jerman")


def kind_of(params: Dict[str, Any]) -> str:
    """The measure's name; params made before the measures had one are Frangi's."""
    return params.get("kind", "frangi")


def stages(params: Dict[str, Any]) -> List[Dict[str, Any]]:
    """Jerman's measure with the fast solver on NumPy input: one scale at a
    time, each tile keeping its smoothed box (4 bytes a voxel, one scale's
    alone) from the first pass for the second, so that each scale is smoothed
    once. Frangi's default gamma is one constant over every scale: its first
    pass takes all the scales before any response, in one stage."""
    if not (fast(params) and kind_of(params) == "jerman"):
        return [params]
    # A stage's compute pass leaves its tile's box here, and the next stage's
    # first pass takes it again: the same pages, not fresh ones to fault in.
    spare = {}  # type: Dict[tuple, List[np.ndarray]]
    return [dict(params, scale=index, spare=spare)
            for index in range(len(params["measure"].sigmas))]


def ridge_arguments(params: Dict[str, Any], index: int, largest_only: bool) -> tuple:
    """The kernel's (measure, black_ridges, parameters, scale, sigma, first) at one scale."""
    measure = params["measure"]
    sigma = measure.sigmas[index]
    return (kind_of(params), measure.black_ridges,
            (0.0, 0.0, 0.0) if largest_only else fast_parameters(params, index),
            sigma * sigma, sigma, index == 0)


def fast_scale(params: Dict[str, Any], source: np.ndarray, index: int, targets: List[np.ndarray],
               largest_only: bool = False, keep: Optional[np.ndarray] = None) -> Any:
    """One scale of the fast measure on a block, fused in the kernels: folded
    into targets, or with largest_only the scale's largest global quantity;
    keep: where the smoothed box is also written (gaussian.kept_box)."""
    plan = params["measure"].plans[index]
    return gaussian.tile(source, cut_of(params, index), plan, targets,
                         *ridge_arguments(params, index, largest_only),
                         largest_only=largest_only, keep=keep)


def cut_of(params: Dict[str, Any], index: int) -> List[int]:
    """What a block holds on each side beyond what a scale reads."""
    measure = params["measure"]
    return [h - p for h, p in zip(measure.halo, measure.plans[index].halo)]


def fast_parameters(params: Dict[str, Any], index: int) -> tuple:
    """The kernel's three parameters of a measure at one scale."""
    kind = kind_of(params)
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


def compute_fast(params: Dict[str, Any], sources: List[np.ndarray],
                 targets: List[np.ndarray]) -> None:
    """Each scale's measure and its fold into the running outputs, per voxel in
    the kernels (own exp and log, the fast eigen-solver)."""
    for index in range(len(params["measure"].sigmas)):
        fast_scale(params, sources[0], index, targets)


def compute(params: Dict[str, Any], sources: List[np.ndarray],
            targets: List[np.ndarray]) -> None:
    if "scale" in params:  # a stage: the source is the box its first pass kept
        index = params["scale"]
        gaussian.from_kept(sources[0], params["measure"].plans[index], targets,
                           *ridge_arguments(params, index, False))
        if index + 1 < len(params["measure"].sigmas):
            gaussian.spare_box(params["spare"], sources[0])
        return
    if fast(params):
        compute_fast(params, sources, targets)
        return
    measure, directions = params["measure"], len(targets) > 1
    running = Running(targets)
    for index, sigma, eigen, terms, s2, which in scales(params, sources[0]):
        if measure.gamma is None:
            divisor = params["divisors"][index]
        else:
            divisor = structure_divisor(measure.gamma)
        running.update((slice(None),) * 3, index == 0, response(terms, s2, divisor), sigma,
                       l1_vector(eigen, which) if directions else None)


def reduce(params: Dict[str, Any], sources: List[np.ndarray]) -> np.ndarray:
    """The block's largest finite S^2 at each scale (0 where it has none):
    non-finite input changes no voxel beyond the stencils that reach it. With
    the fast solver, Jerman's largest ridge-signed eigenvalue instead."""
    if "scale" in params:  # a stage: one scale, its smoothed box kept (0 at the others)
        index = params["scale"]
        kept = gaussian.kept_box(sources[0].shape, cut_of(params, index),
                                 params["measure"].plans[index], params["spare"])
        largest = np.zeros(len(params["measure"].sigmas))
        largest[index] = max(fast_scale(params, sources[0], index, [], True, kept), 0.0)
        return engine.Kept(largest, [kept])
    if fast(params):
        largest = [fast_scale(params, sources[0], index, [], largest_only=True)
                   for index in range(len(params["measure"].sigmas))]
        return np.maximum(np.array(largest, np.float64), 0.0)
    return np.array([largest_finite(s2) for _, _, _, _, s2, _ in scales(params, sources[0])],
                    np.float32)


def largest_finite(values: np.ndarray) -> np.float32:
    finite = values[np.isfinite(values)]
    return finite.max() if finite.size else np.float32(0)


def combine(params: Dict[str, Any], partials: Sequence[np.ndarray]) -> Dict[str, Any]:
    """2 gamma^2 for every scale, gamma half the largest S over the volume and
    all the scales (Jerman: the largest ridge-signed eigenvalue per scale)."""
    if kind_of(params) == "jerman":
        return {"largest": np.max(np.stack(partials), axis=0)}
    return {"divisors": default_divisors(np.max(np.stack(partials), axis=0))}


def outputs(params: Dict[str, Any]) -> Sequence[str]:
    return VesselnessResult._fields if params["directions"] else ("vesselness",)


def bytes_per_voxel(params: Dict[str, Any]) -> int:
    """Per voxel of a block with its halo. Exact: one scale's Hessian (as
    hessian_eigen), the response's float32 temporaries, and the running
    maximum with its scale and direction. Fast: the source and the running
    outputs alone (the fused kernel works in a few planes)."""
    return 4 * (2 + len(outputs(params))) if fast(params) else 128


def reduces(params: Dict[str, Any]) -> bool:
    """Whether a call takes the first pass: Jerman's, and Frangi's default gamma."""
    return kind_of(params) == "jerman" or (
        kind_of(params) == "frangi" and params["measure"].gamma is None)


VESSELNESS = engine.Operation(
    "vesselness", outputs=outputs, halo=lambda params: params["measure"].halo, compute=compute,
    bytes_per_voxel=bytes_per_voxel, reduce=reduce, combine=combine,
    # The fused kernel's blocks can be larger: fewer halos to gather and to
    # smooth (it works in a few planes whatever the block).
    block_voxels=lambda params: 1 << 21 if fast(params) else 1 << 17,
    reduces=reduces, stages=stages,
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
        module's eigen-solver and float32 NumPy formulas (their last bit
        follows NumPy's exp, which may differ between CPUs).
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
        "jerman") a first pass takes the global constant, and each scale is
        smoothed twice (once per pass), except for "jerman" on NumPy input,
        which keeps a padded copy of the volume and one scale's smoothed
        volume between a scale's two passes (about 8 bytes per voxel).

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


def non_negative(function: str, name: str, value: Any) -> float:
    return 0.0 if value == 0 and not isinstance(value, bool) else positive(function, name, value)


def checked_params(function: str, sigmas: Sequence[float], black_ridges: bool, alpha: float,
                   beta: float, gamma: Optional[float], spacing: Any, directions: bool,
                   measure: str = "frangi", solver: str = "fast", tau: float = 0.5,
                   gamma12: float = 0.5, gamma23: float = 0.5) -> Dict[str, Any]:
    """The operation's parameters from vesselness's keywords, checked; the
    command line builds its own the same way."""
    if measure not in MEASURES:
        raise ValueError("{}: measure must be 'frangi', 'sato' or 'jerman', got {!r}".format(
            function, measure))
    solver = check_solver(function, solver)
    if measure != "frangi" and solver != "fast":
        raise ValueError("{}: measure {!r} takes solver='fast'".format(function, measure))
    constants = Measure(function, sigmas, black_ridges, alpha, beta, gamma, spacing)
    params: Dict[str, Any] = {"measure": constants, "directions": bool(directions), "kind": measure,
                              "solver": solver, "alpha": positive(function, "alpha", alpha),
                              "beta": positive(function, "beta", beta),
                              "tau": positive(function, "tau", tau),
                              "gamma12": non_negative(function, "gamma12", gamma12),
                              "gamma23": non_negative(function, "gamma23", gamma23)}
    if params["tau"] > 1:
        raise ValueError("{}: tau must be in (0, 1], got {!r}".format(function, tau))
    return params
