/*
 * Supplies 32-bit seeds, from a process-wide installed source when one is set, else from a new
 * random device.
 */
#include "matrix/Seeds.h"

#include <atomic>
#include <random>

namespace tessaly {

namespace {
std::atomic<SeedSource> installedSource{nullptr};
}  // namespace

void setSeedSource(SeedSource source) { installedSource.store(source); }

std::uint32_t drawSeed() {
    // Installing null brings back the random device.
    if (const SeedSource source = installedSource.load()) return source();
    std::random_device device;
    return device();
}

}  // namespace tessaly
