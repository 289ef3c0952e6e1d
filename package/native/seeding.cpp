// ts.manual_seed: one process-wide generator hands every later initialisation its seed.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

#include "matrix/Seeds.h"
#include "package/native/bindings.h"

namespace py = pybind11;

namespace tessaly::additions {

namespace {

std::mutex generatorMutex;
std::mt19937_64 generator;
// Rebuilding a pickled layer draws weights it then overwrites; those draws must not move the
// sequence that later layers get.
thread_local bool drawsSuspended = false;

std::uint32_t nextSeed() {
    if (drawsSuspended) return 0;
    const std::lock_guard<std::mutex> lock(generatorMutex);
    return static_cast<std::uint32_t>(generator() >> 32);
}

void manualSeed(std::optional<std::uint64_t> seed) {
    if (!seed) {
        setSeedSource(nullptr);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(generatorMutex);
        generator.seed(*seed);
    }
    setSeedSource(&nextSeed);
}

bool suspendSeedDraws(bool on) {
    const bool previous = drawsSuspended;
    drawsSuspended = on;
    return previous;
}

}  // namespace

void bindSeeding(py::module_& m) {
    m.def("manual_seed", &manualSeed, py::arg("seed"));
    m.def("suspend_seed_draws", &suspendSeedDraws, py::arg("on"), "Returns the previous setting.");
}

}  // namespace tessaly::additions
