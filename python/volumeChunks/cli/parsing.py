"""The parser of volumeops, built from the command table."""
import argparse

from .commands import COMMANDS
from .errors import PROGRAM, UsageError
from .options import memory_size, natural, positive_float, positive_int


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        command = self.prog[len(PROGRAM):].strip()
        raise UsageError("{}: {}".format(command, message) if command else message)


def version():
    try:
        from importlib import metadata
        return metadata.version("volumeOps")
    except Exception:  # a source tree that was never installed
        return "unknown (not installed)"


def build_parser():
    """The argparse parser of volumeops: one subcommand per row of the command
    table, with the options every computing command shares, and verify."""
    parser = _Parser(prog=PROGRAM, description=(
        "Moving mean and variance, Hessian eigen-analysis and vesselness of 3-D volumes in files, "
        "computed block by block within a memory budget, with a manifest of hashes."))
    parser.add_argument("--version", action="version",
                        version="{} {}".format(PROGRAM, version()))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True
    for command in COMMANDS.values():
        sub = commands.add_parser(command.name, help=command.help, description=command.help)
        sub.add_argument("input", metavar="IN",
                         help="input volume: .nii, .nii.gz, .tif, .tiff, .npy, a zarr array or "
                              "an OME-Zarr image")
        sub.add_argument("output", metavar="OUT",
                         help="output: .zarr, .ome.zarr, .npy, .nii, .nii.gz, .tif or .tiff")
        command.options(sub)
        shared_options(sub)

    sub = commands.add_parser("verify", help="recompute the output hashes of OUT.manifest.json",
                              description="Recompute each output's SHA-256 and compare it with "
                                          "the manifest's; exit 0 if all match, 1 otherwise.")
    sub.add_argument("output", metavar="OUT", help="the output path given to the computing command, "
                                                   "or its .manifest.json")
    sub.add_argument("--quiet", action="store_true", help="only the exit status")
    return parser


def shared_options(sub):
    sub.add_argument("--series", type=int, default=None, metavar="N",
                     help="the series of a TIFF input that holds several (counted from 0)")
    sub.add_argument("--level", type=int, default=None, metavar="N",
                     help="the level of an OME-Zarr input (default 0, full resolution)")
    sub.add_argument("--volume", type=natural, default=None, metavar="N",
                     help="the volume of a 4-D NIfTI input, along its fourth axis (counted from 0)")
    sub.add_argument("--channel", type=natural, default=None, metavar="C",
                     help="the channel of a TIFF or OME-Zarr input with a channel axis "
                          "(counted from 0)")
    sub.add_argument("--pyramid", type=int, nargs="?", const=0, default=None, metavar="N",
                     help="with an .ome.zarr output, add N levels to each array: 2x2x2 means, "
                          "the first voxel for sigma, the strongest response's for directions "
                          "(default: until the largest axis is at most 64 voxels)")
    sub.add_argument("--memory", type=memory_size, default=None, metavar="SIZE",
                     help="memory budget for the blocks in flight, e.g. 512M or 2G (default: a "
                          "quarter of the physical memory)")
    sub.add_argument("--workers", type=positive_int, default=None, metavar="N",
                     help="worker threads (default: all cores)")
    sub.add_argument("--scheduler", metavar="ADDRESS",
                     help="run on an existing dask.distributed cluster at ADDRESS")
    sub.add_argument("--overwrite", action="store_true", help="replace existing outputs")
    sub.add_argument("--max-ratio", type=positive_float, default=None, metavar="R",
                     help="the most data a compressed input may claim per byte of its files "
                          "(default 1000)")
    sub.add_argument("--quiet", action="store_true", help="no progress output and no warnings")
