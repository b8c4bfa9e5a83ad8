// volumeChunks._kernels: the three operations of volumeOps, with the same
// arrays, checks and errors, that release the interpreter lock while they
// compute, so that threads (dask's default scheduler) run blocks on all cores.
// Private to the companion package.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>

#include "kernels/kernelPaths.hpp"
#include "kernels/multiplyAddPeak.hpp"
#include "kernels/targetKernels.hpp"
#include "operations.hpp"

namespace py = pybind11;

namespace {

// Builds the Python module _kernels, which exposes the filter, Hessian and ridge operations
// together with queries about the instruction-set targets. The operations are templates
// instantiated with ReleaseLock, so the bindings here only attach names, defaults and help text.
// The query helpers copy kernel-side data into new Python dicts and lists, so a caller may change
// a result without affecting the counters or the target tables.
py::dict pathCounts() {
    py::dict counts;
    for (const KernelPathCount &path : kernelPathCounts()) counts[path.name.c_str()] = path.calls;
    return counts;
}

// Lists the targets that were built, in the order builtKernelTargets gives them, including those
// this CPU cannot run; the runs entry tells the two apart.
py::list targetList() {
    const std::vector<KernelTarget> runnable = runnableKernelTargets();
    py::list targets;
    for (const KernelTarget target : builtKernelTargets()) {
        py::dict row;
        row["name"] = kernelTargetName(target);
        row["feature"] = kernelTargetFeature(target);
        row["runs"] = std::find(runnable.begin(), runnable.end(), target) != runnable.end();
        // The function pointer is only compared with null, not called, so this is fine for a
        // target whose instructions the CPU lacks.
        row["hessian_lanes"] = targetKernels(target).hessian != nullptr;
        targets.append(row);
    }
    return targets;
}

}  // namespace

// The name given here becomes part of the init function that Python looks up on import, so it must
// match the extension's file name.
PYBIND11_MODULE(_kernels, m) {
    m.doc() = "volumeOps' operations, releasing the interpreter lock while they compute";
    m.def("average", &averageOperation<ReleaseLock>,
          "Moving weighted mean: average(volume, output, element); as volumeOps.average.");
    m.def("variance", &varianceOperation<ReleaseLock>,
          "Moving weighted variance: variance(volume, output, element); as volumeOps.variance.");
    m.def("variance_centred", &centredVarianceOperation<ReleaseLock>,
          "The companion's moving weighted variance: variance_centred(volume, output, element) "
          "writes sum(w (v - m)^2) / sum(w), m = sum(w v) / sum(w), over each window, computed "
          "in double on the window shifted by its value under the largest weight (the centre's "
          "when it has it), never below 0, then rounded to float32. The weights must be finite "
          "and >= 0 with a positive sum. Arrays and other checks as variance.");
    // Takes its 21 arrays as separate arguments. The error messages number them by position, so
    // the order must stay in step with readPositions and with the outputs starting at 10.
    m.def("hessian", &hessianOperation<ReleaseLock>,
          "Eigen-analysis of a Hessian field: 9 components, then 12 outputs; as volumeOps.hessian.");
    // pybind11/stl.h converts the two Python lists to vectors. The output list is copied but its
    // entries still refer to the caller's own arrays, so results land there.
    m.def("eigen_fast", &fastEigenOperation<ReleaseLock>, py::arg("fields"), py::arg("outputs"),
          "The fast eigen-solver: eigen_fast([hzz, hyz, hyy, hxz, hxy, hxx], outputs) with 3 "
          "outputs (valA >= valB >= valC) or 12 (with the unit vectors, in hessian's order). "
          "The same bits on every CPU; non-finite matrices take the exact solver.");
    // pybind11 pairs each py::arg with a parameter by position, so these names must follow the
    // order of ridgeOperation's parameters; swapping two of one type would silently exchange their
    // values.
    m.def("ridge_scale", &ridgeOperation<ReleaseLock>, py::arg("fields"), py::arg("outputs"),
          py::arg("measure"), py::arg("black_ridges"), py::arg("parameters"), py::arg("scale"),
          py::arg("sigma"), py::arg("first"), py::arg("largest_only") = false,
          "One scale of a ridge measure ('frangi', 'sato', 'jerman') from the six Hessian fields "
          "(hzz, hyz, hyy, hxz, hxy, hxx) times scale, folded into outputs [response] or "
          "[response, sigma, dz, dy, dx]. parameters: frangi (2 alpha^2, 2 beta^2, 2 gamma^2), "
          "jerman (tau * the scale's largest, -, -), sato (alpha, gamma12, gamma23). With "
          "largest_only, returns the scale's largest S^2 (frangi) or ridge-signed eigenvalue "
          "(jerman) over finite voxels and writes nothing.");
    // The empty default measure selects eigen-results. Error messages refer to source, weights,
    // outputs and keep as arguments 1, 3, 5 and 13, so a new parameter belongs after keep, as
    // solver does. The default values are converted to Python objects once, when the module is
    // imported.
    m.def("hessian_tile", &tileOperation<ReleaseLock>, py::arg("source"), py::arg("offset"),
          py::arg("weights"), py::arg("divisors"), py::arg("outputs"), py::arg("measure") = "",
          py::arg("black_ridges") = true,
          py::arg("parameters") = std::array<double, 3>{0.0, 0.0, 0.0}, py::arg("scale") = 1.0f,
          py::arg("sigma") = 0.0f, py::arg("first") = true, py::arg("largest_only") = false,
          py::arg("keep") = py::none(), py::arg("solver") = "fast",
          "The Hessian of a Gaussian-smoothed block, computed plane by plane and handed row by "
          "row to the fast eigen-solver (measure '': 3 or 12 outputs, as eigen_fast) or to one "
          "scale of a ridge measure (as ridge_scale). solver 'exact': the module's eigen-solver "
          "(as hessian) instead, and with measure 'frangi' its response in float32 operations "
          "with the kernels' own exp, parameters (2 alpha^2, 2 beta^2, 2 gamma^2) rounded to "
          "float32; largest_only then returns the largest finite float32 S^2. source: the block; offset: where the box "
          "starts in it, on each side; weights: the 1-D Gaussians along z, y, x; divisors: of "
          "hzz, hyy, hxx, hyz, hxz, hxy. The outputs are the box less radius + 1 on each side. "
          "The bits are those of average along each axis, the float32 differences, then "
          "eigen_fast or ridge_scale. keep: a float32 array of the outputs' extents + 2 along "
          "each axis, into which the smoothed values are also written, for hessian_kept.");
    // Skips the smoothing by starting from the box that hessian_tile wrote to keep, so it takes no
    // offset or weights. The sizes agree: a tile with 28 outputs along an axis keeps 30 values,
    // and 30 less 1 on each side gives 28 again.
    m.def("hessian_kept", &keptTileOperation<ReleaseLock>, py::arg("smoothed"),
          py::arg("divisors"), py::arg("outputs"), py::arg("measure") = "",
          py::arg("black_ridges") = true,
          py::arg("parameters") = std::array<double, 3>{0.0, 0.0, 0.0}, py::arg("scale") = 1.0f,
          py::arg("sigma") = 0.0f, py::arg("first") = true, py::arg("largest_only") = false,
          py::arg("solver") = "fast",
          "hessian_tile from the smoothed values it kept: the outputs are smoothed's extents "
          "less 1 on each side, with the bits hessian_tile gives them.");
    // Asks for the target on each call instead of storing a name at import.
    m.def("kernel_target", [] { return kernelTargetName(kernelTarget()); },
          "The instruction-set target the kernels run on this CPU (VOLUMEOPS_SIMD forces one).");
    m.def("targets", &targetList,
          "Every instruction-set target this build has, from the slowest to the fastest: "
          "dicts of name (as VOLUMEOPS_SIMD spells it), feature (the CPU flag it needs, '' "
          "for none), runs (on this CPU) and hessian_lanes (hessian has vectorised loops).");
    m.def("path_counts", &pathCounts,
          "How many calls each kernel path has run in this process, by name.");
    m.def("_peak_multiply_add",
          [](double seconds) {
              // The target is chosen while the interpreter lock is still held; only the
              // measurement runs without it.
              const KernelTarget target = kernelTarget();
              // Other Python threads can run during the measurement. The guard takes the lock back
              // when the lambda returns, before pybind11 builds the Python float from the result.
              const py::gil_scoped_release unlocked;
              // Scales pairs per second to billions: 3.2e10 becomes 32.
              return multiplyAddPeak(target, seconds) / 1e9;
          },
          py::arg("seconds") = 0.2,
          "For benchmarks: the best rate of separate float32 multiplies and adds (no FMA) that "
          "one core reaches at this CPU's kernel vector width, in G multiply+add pairs per "
          "second, measured over about `seconds`.");
}
