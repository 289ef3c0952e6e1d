#pragma once

#include <string>

#include "autodiff/Api.h"

namespace tessaly {

// Makes `bytes` the whole content of the file at `path` without ever leaving it half-written:
// a regular file (or a new one) is replaced by rename() once every byte is on disk; devices and
// pipes are written in place. Throws std::runtime_error "Failed to open file" when the path
// cannot take a file and "Failed to write file" when writing, syncing or renaming fails.
TESSALY_API void saveFileSafely(const std::string& path, const std::string& bytes);

}  // namespace tessaly
