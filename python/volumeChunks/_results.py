"""The named tuples that the companion's functions return."""
import collections

HessianResult = collections.namedtuple(
    "HessianResult",
    ["valA", "valB", "valC", "valAz", "valAy", "valAx",
     "valBz", "valBy", "valBx", "valCz", "valCy", "valCx"])

HessianEigenvalues = collections.namedtuple("HessianEigenvalues", ["valA", "valB", "valC"])

VesselnessResult = collections.namedtuple("VesselnessResult",
                                          ["vesselness", "sigma", "dz", "dy", "dx"])
