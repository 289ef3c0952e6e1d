#pragma once

#include <cstddef>

#include "autodiff/Api.h"

namespace tessaly {

// Long loops (a big product, a pass over millions of nodes) ask now and then whether their
// caller wants them to stop. The Python modules install a check that raises when a signal such
// as Ctrl-C is pending. It reports by throwing; the loops are exception-safe, so a partly built
// result is discarded and a partly run pass leaves the gradients it has added.
using InterruptCheck = void (*)();
TESSALY_API void setInterruptCheck(InterruptCheck check);
TESSALY_API void checkInterrupt();

// Counts a loop's steps and checks once every so many: too rarely to cost anything measurable,
// often enough (some milliseconds) that a caller never waits long.
class InterruptPoll {
public:
    static constexpr std::size_t kStepsBetweenChecks = std::size_t{1} << 16;

    void step(std::size_t work = 1) {
        if (work >= left_) {
            left_ = kStepsBetweenChecks;
            checkInterrupt();
        } else {
            left_ -= work;
        }
    }

private:
    std::size_t left_ = kStepsBetweenChecks;
};

}  // namespace tessaly
