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
        case Op::Sin: return "sin";
        case Op::Cos: return "cos";
        case Op::Tan: return "tan";
        case Op::Sec: return "sec";
        case Op::Csc: return "csc";
        case Op::Cot: return "cot";
        case Op::Log: return "log";
        case Op::Exp: return "exp";
        case Op::Abs: return "abs";
        case Op::Relu: return "relu";
        case Op::LeakyRelu: return "leakyRelu";
        case Op::Tanh: return "tanh";
        case Op::Sigmoid: return "sigmoid";
        case Op::Silu: return "silu";
        case Op::Elu: return "elu";
        case Op::Square: return "square";
        case Op::Identity: return "identity";
        case Op::ClampedLog: return "clampedLog";
        case Op::ClampedLogOneMinus: return "clampedLogOneMinus";
        case Op::BinaryCrossEntropyWithLogits: return "binaryCrossEntropyWithLogits";
    }
    return "unknown";
}

}  // namespace tessaly
