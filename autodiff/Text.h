#pragma once

#include <string>

namespace tessaly {

// A double as the printf conversion "%f" prints it: the one number format of every text form.
std::string formatFixed(double value);

}  // namespace tessaly
