/*
 * Keeps one process-wide thread count and splits a loop over [0, count) into contiguous ranges,
 * each on a thread started for the call, with the calling thread running the first range itself. A
 * thread-local flag is set while a range runs, so any parallelFor reached from inside it runs
 * serially and work is never split twice.
 */
#include "package/native/compiled/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace tessaly::additions::compiled {

namespace {

// Read by every parallelFor; setThreadCount keeps it at least 1.
std::atomic<int> threads{1};

// Work shared out already runs its inner loops on the thread it was given.
thread_local bool sharing = false;

// Below this many operations per thread, starting a thread costs more than it saves.
constexpr double kWorkPerThread = 2e5;

}  // namespace

void setThreadCount(int count) { threads.store(std::max(1, count)); }

int threadCount() { return threads.load(); }

void parallelFor(std::size_t count, double costPerItem,
                 const std::function<void(std::size_t, std::size_t)>& body) {
    const double work = static_cast<double>(count) * costPerItem;
    // Example: 1000 items at cost 1000 make 1e6 operations, worth 5 threads; with 8 allowed, parts
    // = min(8, 5, 1000) = 5, and part p covers [200p, 200(p+1)).
    const auto useful = static_cast<std::size_t>(std::max(1.0, work / kWorkPerThread));
    const std::size_t parts =
        std::min({static_cast<std::size_t>(threadCount()), useful, std::max<std::size_t>(count, 1)});
    if (parts <= 1 || sharing) {
        body(0, count);
        return;
    }
    std::vector<std::thread> helpers;
    std::vector<std::exception_ptr> failures(parts);
    const auto range = [&](std::size_t part) {
        // Saves the flag and restores it afterwards, so the calling thread gets back the value it
        // had before range(0).
        const bool outer = sharing;
        sharing = true;
        try {
            body(count * part / parts, count * (part + 1) / parts);
        } catch (...) {
            failures[part] = std::current_exception();
        }
        sharing = outer;
    };
    helpers.reserve(parts - 1);
    for (std::size_t part = 1; part < parts; ++part) helpers.emplace_back(range, part);
    range(0);
    for (std::thread& helper : helpers) helper.join();
    // Every helper is joined before this point, and only the first failure in part order is
    // rethrown.
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace tessaly::additions::compiled
