/*
 * Holds the process-wide interrupt check; checkInterrupt calls it if one is installed, and
 * otherwise does nothing.
 */
#include "autodiff/Interrupt.h"

#include <atomic>

namespace tessaly {

namespace {
std::atomic<InterruptCheck> installed{nullptr};
}  // namespace

void setInterruptCheck(InterruptCheck check) { installed.store(check, std::memory_order_relaxed); }

void checkInterrupt() {
    if (const InterruptCheck check = installed.load(std::memory_order_relaxed)) check();
}

}  // namespace tessaly
