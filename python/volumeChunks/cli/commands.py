"""The command table: for each computing command, its options, the operation
it runs (from volumeChunks.ops) and how the parsed options become that
operation's parameters and the engine's boundary options. The operation gives
the outputs, the halo and the bytes per voxel."""
import collections

from .. import checks
from ..checks import MODES, PADDING_MODES, SOLVERS
from ..ops import OPERATIONS
from ..ops.hessian_eigen import names as eigen_names
from ..ops.gaussian import LARGEST_REACH, TRUNCATE, Plan
from ..ops.variance import FORMULAS
from ..ops.vesselness import MEASURES, checked_params
from ..ops.vesselness import names as vesselness_names
from .errors import UsageError
from .memory import check_reach
from .options import element_reach, element_text, make_element, positive_float, voxel_size

# names: the outputs' names from the options alone, before the input is
# open; params: the operation's parameters, built once the input is.
Command = collections.namedtuple("Command", ["name", "help", "options", "operation", "params",
                                             "names"])


def moving_options(sub):
    sub.add_argument("--element", required=True, type=element_text, metavar="ELEMENT",
                     help="structuring element: ball:R (weights 1 within radius R), box:R or "
                          "box:RZ,RY,RX (all ones, extents 2R+1), or a .npy file of weights")
    sub.add_argument("--mode", choices=MODES, default="reflect",
                     help="border handling, as in SciPy; valid leaves --fill where the element "
                          "does not fit (default reflect)")
    sub.add_argument("--fill", type=float, default=float("nan"),
                     help="value where the element does not fit, mode valid (default nan)")
    sub.add_argument("--cval", type=float, default=0.0,
                     help="value outside the volume, mode constant (default 0)")


def variance_options(sub):
    moving_options(sub)
    sub.add_argument("--formula", choices=list(FORMULAS), default="centred",
                     help="centred: sum(w (v - m)^2) / sum(w), each window centred in double, "
                          "accurate on offset data, never negative, weights >= 0 (default); "
                          "module: volumeOps.variance's float32 one-pass bits, which cancel "
                          "when the mean is large against the spread")


def spacing_option(sub):
    sub.add_argument("--spacing", nargs=3, type=voxel_size, metavar=("Z", "Y", "X"),
                     help="voxel size along z, y, x (default: the input's, from NIfTI, ImageJ "
                          "or OME metadata or zarr attributes, else 1 1 1)")


def hessian_options(sub):
    sub.add_argument("--sigma", required=True, type=positive_float,
                     help="standard deviation of the Gaussian, in units of --spacing")
    spacing_option(sub)
    sub.add_argument("--mode", choices=MODES, default="reflect",
                     help="border handling, as in SciPy; valid leaves --fill where the Gaussian "
                          "does not fit (default reflect)")
    sub.add_argument("--fill", type=float, default=float("nan"),
                     help="value where the Gaussian does not fit, mode valid (default nan)")
    sub.add_argument("--no-vectors", dest="vectors", action="store_false",
                     help="eigenvalues only (valA, valB, valC)")
    sub.add_argument("--solver", choices=SOLVERS, default="exact",
                     help="exact: the module's eigen-solver (default); fast: the kernels' own "
                          "closed-form solver, the same bits on every CPU")


def vesselness_options(sub):
    sub.add_argument("--sigmas", required=True, nargs="+", type=positive_float, metavar="SIGMA",
                     help="Gaussian scales, in units of --spacing")
    ridges = sub.add_mutually_exclusive_group()
    ridges.add_argument("--black-ridges", dest="black_ridges", action="store_true", default=True,
                        help="dark vessels on a bright background (default)")
    ridges.add_argument("--bright-ridges", dest="black_ridges", action="store_false",
                        help="bright vessels on a dark background")
    sub.add_argument("--alpha", type=float, default=0.5, help="plate sensitivity (default 0.5)")
    sub.add_argument("--beta", type=float, default=0.5, help="blob sensitivity (default 0.5)")
    sub.add_argument("--gamma", type=float, default=None,
                     help="structure sensitivity (default: half the largest Hessian norm)")
    spacing_option(sub)
    sub.add_argument("--mode", choices=PADDING_MODES, default="reflect",
                     help="border handling (default reflect)")
    sub.add_argument("--directions", action="store_true",
                     help="also write the best sigma and the vessel direction (dz, dy, dx)")
    sub.add_argument("--measure", choices=MEASURES, default="frangi",
                     help="the ridge measure: frangi (default), sato or jerman (these two "
                          "run on the fast solver only)")
    sub.add_argument("--solver", choices=SOLVERS, default="fast",
                     help="fast: the kernels' own solver and measure, the same bits on every "
                          "CPU (default); exact: the module's eigen-solver and NumPy's formulas")
    sub.add_argument("--tau", type=float, default=0.5, help="jerman's tau, in (0, 1] (default 0.5)")
    sub.add_argument("--gamma12", type=float, default=0.5,
                     help="sato's exponent of the l1 term (default 0.5)")
    sub.add_argument("--gamma23", type=float, default=0.5,
                     help="sato's exponent of the l2/l3 term (default 0.5)")


def moving_params(args, spacing, shape):
    """The operation's parameters and the engine's boundary options. shape:
    the volume's, against which the element is checked before it is made."""
    reach = element_reach(args.element)
    if reach is not None:
        check_reach("--element " + args.element, reach, shape)
    element = checks.element_array("volumeops " + args.command, make_element(args.element))
    check_reach("--element " + args.element, [n // 2 for n in element.shape], shape)
    kernel = args.command
    if args.command == "variance":
        kernel = FORMULAS[args.formula]
        if args.formula == "centred":
            checks.variance_weights("volumeops variance", element)
    return ({"kernel": kernel, "element": element},
            {"mode": args.mode, "cval": args.cval, "fill": args.fill})


def check_gaussian(option, sigmas, spacing, shape):
    """Refuses, naming option, a Gaussian reaching past the farthest allowed
    or (shape given) past the volume: before any of its weights is built."""
    for sigma in sigmas:
        for axis, step in enumerate(spacing or (1.0, 1.0, 1.0)):
            reach = TRUNCATE * sigma / step
            if not reach < LARGEST_REACH:
                raise UsageError("{} {:g}: reaches {:g} voxels along {} (voxel size {:g}); a "
                                 "Gaussian may reach at most {}".format(
                                     option, sigma, reach, "zyx"[axis], step, LARGEST_REACH))
        if shape is not None:
            check_reach(option, Plan.halo_of(sigma, spacing or (1.0, 1.0, 1.0)), shape)


def hessian_params(args, spacing, shape):
    check_gaussian("--sigma", [args.sigma], spacing, shape)
    plan = Plan("volumeops hessian", args.sigma, spacing or (1.0, 1.0, 1.0), args.fill,
                args.vectors)
    return ({"plan": plan, "solver": args.solver},
            {"mode": args.mode, "cval": 0.0, "fill": plan.fill})


def vesselness_params(args, spacing, shape):
    check_gaussian("--sigmas", args.sigmas, spacing, shape)
    params = checked_params("volumeops vesselness", tuple(args.sigmas), args.black_ridges,
                            args.alpha, args.beta, args.gamma, spacing or (1.0, 1.0, 1.0),
                            args.directions, args.measure, args.solver, args.tau, args.gamma12,
                            args.gamma23)
    return params, {"mode": args.mode, "cval": 0.0, "fill": float("nan")}


COMMANDS = collections.OrderedDict((row.name, row) for row in [
    Command("average", "moving weighted mean under a structuring element",
            moving_options, "average", moving_params, lambda args: ("average",)),
    Command("variance", "moving weighted variance under a structuring element",
            variance_options, "variance", moving_params, lambda args: ("variance",)),
    Command("hessian", "eigenvalues and eigenvectors of the Hessian of the volume smoothed by a "
                       "Gaussian", hessian_options, "hessian_eigen", hessian_params,
            lambda args: eigen_names(args.vectors)),
    Command("vesselness", "multi-scale vesselness (tubular structure) measure",
            vesselness_options, "vesselness", vesselness_params,
            lambda args: vesselness_names(args.directions)),
])


def operation(command):
    """The Operation that runs a command."""
    return OPERATIONS[COMMANDS[command].operation]
