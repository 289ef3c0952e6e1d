#pragma once

#include <cstddef>
#include <functional>

// How many threads the compiled loops may use. Work is only ever split where every sum keeps its
// order (rows of a product, rows of a weight gradient), so results are the same for any count.
namespace tessaly::additions::compiled {

void setThreadCount(int count);
int threadCount();

// Runs body(begin, end) over [0, count) in contiguous ranges: on this thread alone when the work
// (count x costPerItem operations) is too small to share, otherwise on up to threadCount()
// threads, started for this call and joined before it returns.
void parallelFor(std::size_t count, double costPerItem,
                 const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace tessaly::additions::compiled
