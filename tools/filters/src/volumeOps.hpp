// The three operations of the volumeOps module. Every array argument is a
// float32 NumPy array; outputs are written in place and the result is None.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "arrayArguments.hpp"

namespace py = pybind11;

// With forcecast, pybind11 converts an input of another dtype into a new float32 array; without
// c_style, a strided float32 input keeps its layout.
void average(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
             py::array_t<float, py::array::forcecast> stElNumpy);

// The reference loop squares value times weight: a window 1, 2, 3 under unit weights gives (14 -
// 36 / 3) / 3 = 0.67.
void variance(py::array_t<float, py::array::forcecast> imInNumpy, OutputArray imOuNumpy,
              py::array_t<float, py::array::forcecast> stElNumpy);

// Registered without argument names, so Python callers depend on this order. hessianOperation
// takes the same list and leaves hzy, hzx and hyx unread, yet they must still be passed.
void hessian(py::array_t<float, py::array::forcecast> hzzNumpy,
             py::array_t<float, py::array::forcecast> hzyNumpy,
             py::array_t<float, py::array::forcecast> hzxNumpy,
             py::array_t<float, py::array::forcecast> hyzNumpy,
             py::array_t<float, py::array::forcecast> hyyNumpy,
             py::array_t<float, py::array::forcecast> hyxNumpy,
             py::array_t<float, py::array::forcecast> hxzNumpy,
             py::array_t<float, py::array::forcecast> hxyNumpy,
             py::array_t<float, py::array::forcecast> hxxNumpy,
             OutputArray valANumpy, OutputArray valBNumpy, OutputArray valCNumpy,
             OutputArray valAzNumpy, OutputArray valAyNumpy, OutputArray valAxNumpy,
             OutputArray valBzNumpy, OutputArray valByNumpy, OutputArray valBxNumpy,
             OutputArray valCzNumpy, OutputArray valCyNumpy, OutputArray valCxNumpy);
