#pragma once

#include <string>

#include "autodiff/Api.h"

namespace tessaly {

// Makes `bytes` the whole content of the file at `path` without ever leaving it half-written:
// a regular file (or a new one) is replaced by rename() once every byte is on disk, whatever
// other processes do to the path meanwhile; devices, pipes and files without a name are written
// in place, and so is a file mounted over its name, once the bytes are safely on disk beside it. Throws std::runtime_error "Failed to open file" when the path
// cannot take a file and "Failed to write file" when writing, syncing or renaming fails.
TESSALY_API void saveFileSafely(const std::string& path, const std::string& bytes);

}  // namespace tessaly
