"""Good calls and every kind of bad call to the three operations, on arrays made
once and reused, for the leak tests and the valgrind run (scripts/valgrind.sh)."""
import warnings

import numpy as np

import volumeOps

COMPLEX_WARNING = getattr(np, "exceptions", np).ComplexWarning


class CallSet(object):
    """Arrays of one size and the calls made with them.

    `good` and `bad` are lists of (label, call, exception type or None); each
    call takes no argument. The arrays stay referenced here, so their
    reference counts can be compared before and after a run.
    """

    def __init__(self, n):
        rng = np.random.RandomState(n)
        shape = (n, n, n)
        self.volume = rng.standard_normal(shape).astype(np.float32)
        self.output = np.zeros(shape, np.float32)
        self.element = rng.uniform(0.5, 1.5, (3, 3, 3)).astype(np.float32)
        self.volume64 = self.volume.astype(np.float64)
        self.fortran = np.asfortranarray(self.volume)
        self.four_d = self.volume.reshape(shape + (1,))
        self.empty_four_d = np.zeros(shape + (0,), np.float32)
        self.flat = self.volume.reshape(n * n, n)
        self.even = np.ones((3, 2, 3), np.float32)
        self.strided_element = np.ones((3, 3, 6), np.float32)[:, :, ::2]
        self.output64 = np.zeros(shape, np.float64)
        self.swapped = np.zeros(shape, np.float32).astype(np.dtype(np.float32).newbyteorder())
        self.read_only = np.zeros(shape, np.float32)
        self.read_only.flags.writeable = False
        self.small_output = np.zeros((n, n, 1), np.float32)
        self.complex_volume = self.volume.astype(np.complex64)
        self.unconvertible = {"not": "an array"}
        self.as_list = self.volume.tolist()
        self.hessian_inputs = [rng.standard_normal(shape).astype(np.float32) for _ in range(9)]
        self.hessian_outputs = [np.zeros(shape, np.float32) for _ in range(12)]
        self.good = self._good_calls()
        self.bad = self._bad_calls()

    def arrays(self):
        """Every object that a call is handed."""
        return [value for value in vars(self).values() if not isinstance(value, list)] + \
            self.hessian_inputs + self.hessian_outputs + [self.as_list]

    def hessian_with(self, position, value):
        arguments = self.hessian_inputs + self.hessian_outputs
        arguments[position] = value
        return lambda: volumeOps.hessian(*arguments)

    def _good_calls(self):
        average, variance = volumeOps.average, volumeOps.variance
        v, o, e = self.volume, self.output, self.element
        return [
            ("average", lambda: average(v, o, e), None),
            ("variance", lambda: variance(v, o, e), None),
            ("float64 input", lambda: average(self.volume64, o, e), None),
            ("4-D input", lambda: variance(self.four_d, o, e), None),
            ("in place", lambda: average(o, o, e), None),
            ("nested list input", lambda: average(self.as_list, o, e), None),
            ("hessian", lambda: volumeOps.hessian(*(self.hessian_inputs + self.hessian_outputs)),
             None),
            ("hessian output aliasing an input", self.hessian_with(9, self.hessian_inputs[8]), None),
        ]

    def _bad_calls(self):
        average, variance = volumeOps.average, volumeOps.variance
        v, o, e = self.volume, self.output, self.element

        def complex_as_error():
            with warnings.catch_warnings():
                warnings.simplefilter("error", COMPLEX_WARNING)
                average(self.complex_volume, o, e)

        return [
            ("2-D input", lambda: average(self.flat, o, e), ValueError),
            ("Fortran-order input", lambda: variance(self.fortran, o, e), ValueError),
            ("input with a trailing zero extent", lambda: average(self.empty_four_d, o, e),
             ValueError),
            ("even element", lambda: variance(v, o, self.even), ValueError),
            ("2-D element", lambda: average(v, o, self.flat), ValueError),
            ("strided element", lambda: average(v, o, self.strided_element), ValueError),
            ("element with a trailing zero extent", lambda: average(v, o, self.empty_four_d),
             ValueError),
            ("float64 output, float64 input", lambda: average(self.volume64, self.output64, e),
             TypeError),
            ("byte-swapped output", lambda: variance(v, self.swapped, e), TypeError),
            ("list output", lambda: average(v, [0.0], e), TypeError),
            ("read-only output", lambda: average(v, self.read_only, e), ValueError),
            ("Fortran-order output", lambda: average(v, self.fortran, e), ValueError),
            ("output too small", lambda: variance(v, self.small_output, e), ValueError),
            ("unconvertible input", lambda: average(self.unconvertible, o, e), TypeError),
            ("complex input, warning as error", complex_as_error, TypeError),
            ("two arguments", lambda: average(v, o), TypeError),
            ("keyword argument", lambda: variance(v, o, stEl=e), TypeError),
            ("2-D hzz", self.hessian_with(0, self.flat), ValueError),
            ("hxx too small", self.hessian_with(8, self.small_output), ValueError),
            ("Fortran-order hyy", self.hessian_with(4, self.fortran), ValueError),
            ("float64 valB", self.hessian_with(10, self.output64), TypeError),
            ("read-only valCx", self.hessian_with(20, self.read_only), ValueError),
            ("valAz too small", self.hessian_with(12, self.small_output), ValueError),
            ("20 hessian arguments",
             lambda: volumeOps.hessian(*(self.hessian_inputs + self.hessian_outputs[1:])),
             TypeError),
        ]


def run(calls, rounds):
    """Makes every call `rounds` times; each must raise exactly what it lists."""
    for _ in range(rounds):
        for label, call, error in calls:
            if error is None:
                call()
                continue
            try:
                call()
            except error:
                continue
            raise AssertionError("{}: {} was not raised".format(label, error.__name__))
    return rounds * len(calls)
