#include "matrix/Matrix.h"

#include <unistd.h>

#include <limits>
#include <new>
#include <random>
#include <stdexcept>

#include "autodiff/Interrupt.h"
#include "autodiff/Text.h"
#include "matrix/Seeds.h"

namespace tessaly {

namespace {

// This machine's physical memory in bytes, measured once: every result matrix is checked
// against it.
std::uint64_t physicalBytes() {
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || pageSize <= 0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    }();
    return bytes;
}

// How many entries (handle plus node) the physical memory could hold at most.
std::uint64_t maxEntries() {
    return physicalBytes() / static_cast<std::uint64_t>(sizeof(Var) + sizeof(Var::Node));
}

// The grid size, refusing shapes that cannot exist: negative ones as the standard
// container does, and ones whose nodes could never fit in this machine's memory before
// a single node is made.
std::size_t checkedSize(std::int32_t rows, std::int32_t cols) {
    if (rows < 0 || (rows > 0 && cols < 0))
        throw std::length_error("cannot create std::vector larger than max_size()");
    if (rows == 0) return 0;
    const auto entries = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
    if (entries > maxEntries()) throw std::bad_alloc();
    return static_cast<std::size_t>(entries);
}

}  // namespace

void Matrix::requireRoomForNodes(double nodes) {
    if (nodes * static_cast<double>(sizeof(Var::Node)) > static_cast<double>(physicalBytes()))
        throw std::bad_alloc();
}

bool Matrix::anyTracks() const {
    for (const Var& entry : data_)
        if (entry.requiresGrad()) return true;
    return false;
}

Matrix::Matrix(std::int32_t rows, std::int32_t cols, bool requires_grad)
    : rows_(rows), cols_(cols), requires_grad_(requires_grad) {
    const std::size_t size = checkedSize(rows, cols);
    data_.reserve(size);
    InterruptPoll poll;
    for (std::size_t k = 0; k < size; ++k) {
        poll.step();
        data_.emplace_back(0.0, requires_grad);
    }
}

Matrix::Matrix(std::int32_t rows, std::int32_t cols, Unfilled)
    : rows_(rows), cols_(cols), requires_grad_(true), data_(checkedSize(rows, cols)) {}

void Matrix::resetGradAndParents() {
    for (Var& entry : data_) entry.resetGradAndParents();
}

void Matrix::noGrad() {
    for (Var& entry : data_) entry.noGrad();
}

Matrix Matrix::detach() const {
    Matrix copy(rows_, cols_, Unfilled{});
    copy.requires_grad_ = false;
    for (std::size_t k = 0; k < data_.size(); ++k) copy.data_[k] = data_[k].detach();
    return copy;
}

void Matrix::randomInit() {
    // A fresh seed and generator per entry, by design: from the random device, values are never
    // reproducible; only an installed seed source makes them so.
    InterruptPoll poll;
    for (Var& entry : data_) {
        poll.step(64);  // a device opened per entry: slow
        std::mt19937 generator(drawSeed());
        const double u = std::generate_canonical<double, 53>(generator);
        entry.setVal(u * 0.02 - 0.01);
    }
}

std::string Matrix::formatEntries(double (Var::*field)() const) const {
    std::string text;
    for (std::int32_t i = 0; i < rows_; ++i) {
        for (std::int32_t j = 0; j < cols_; ++j) {
            text += formatFixed((at(i, j).*field)());
            text += ' ';
        }
        text += '\n';
    }
    return text;
}

std::string Matrix::getValsMatrix() const { return formatEntries(&Var::getVal); }

std::string Matrix::getGradsMatrix() const { return formatEntries(&Var::getGrad); }

std::string Matrix::toString() const {
    return "Matrix(" + std::to_string(rows_) + ", " + std::to_string(cols_) + ") = \n" +
           getValsMatrix();
}

}  // namespace tessaly
