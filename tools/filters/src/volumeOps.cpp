// Module definition: registers the three operations, in this order, and nothing else.
#include "volumeOps.hpp"

PYBIND11_MODULE(volumeOps, m) {
    m.def("average", &average, "average c++ function moving filters");
    m.def("variance", &variance, "variance c++ function moving filters");
    m.def("hessian", &hessian, "hessian c++ function not moving filters");
}
