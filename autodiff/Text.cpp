#include "autodiff/Text.h"

#include <cstdio>

namespace tessaly {

std::string formatFixed(double value) {
    // "%f" of a large double runs to hundreds of digits, so size the buffer first.
    const int length = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%f", value);
    return text;
}

}  // namespace tessaly
