#pragma once

#include <cstdint>

#include "autodiff/Api.h"

namespace tessaly {

// The operation that made a node, kept in one byte of the node so that a picture of the graph
// can name it. Nodes built by a constructor, detach() or a constant are leaves.
enum class Op : std::uint8_t {
    Leaf,
    Add,
    Subtract,
    Multiply,
    Divide,
    Pow,
    // The element-wise operations, in the order of their table.
#define TESSALY_UNARY(Tag, name) Tag,
#include "autodiff/unary_operations.def"
    Square,    // the squared difference of MSELoss
    Identity,  // passes its first parent on unchanged (see CrossEntropyLoss)
    // The package's binary cross-entropies: log(x) and log(1 - x) floored at -100 (derivative 0
    // where floored), and the whole with-logits term of one entry over (logit, target).
    ClampedLog,
    ClampedLogOneMinus,
    BinaryCrossEntropyWithLogits,
};

// The library's name for the operation: "add", "leakyRelu", "leaf"...
TESSALY_API const char* opName(Op op);

}  // namespace tessaly
