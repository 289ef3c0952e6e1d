#pragma once

#include <cstdint>

#include "autodiff/Api.h"

namespace tessaly {

// Where weight initialisations get the 32-bit seeds of their generators: the platform's random
// device, unless a source is installed (the tessaly package's manual_seed installs one). The
// source must be safe to call from any thread.
using SeedSource = std::uint32_t (*)();
TESSALY_API void setSeedSource(SeedSource source);  // nullptr: the random device again
TESSALY_API std::uint32_t drawSeed();

}  // namespace tessaly
