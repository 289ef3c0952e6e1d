/*
 * Maps each operation tag to its library name; the unary ones come from their shared table.
 */
#include "autodiff/Op.h"

namespace tessaly {

const char* opName(Op op) {
    switch (op) {
        case Op::Leaf: return "leaf";
        case Op::Add: return "add";
        case Op::Subtract: return "subtract";
        case Op::Multiply: return "multiply";
        case Op::Divide: return "divide";
        case Op::Pow: return "pow";
// Each table entry yields its name, stringized by the preprocessor.
#define TESSALY_UNARY(Tag, name) \
    case Op::Tag: return #name;
#include "autodiff/unary_operations.def"
        case Op::Square: return "square";
        case Op::Identity: return "identity";
        case Op::ClampedLog: return "clampedLog";
        case Op::ClampedLogOneMinus: return "clampedLogOneMinus";
        case Op::BinaryCrossEntropyWithLogits: return "binaryCrossEntropyWithLogits";
    }
    // Reached only by a value naming no enumerator.
    return "unknown";
}

}  // namespace tessaly
