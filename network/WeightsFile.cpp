// The weights file: a headerless little-endian int32 layer count, then per Linear layer the
// shape and binary64 values of W, then of b.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/Linear.h"
#include "network/NeuralNetwork.h"
#include "network/SafeSave.h"

namespace tessaly {

namespace {

constexpr std::size_t kInt32Bytes = 4;
constexpr std::size_t kFloat64Bytes = 8;

// The C library stops a file name at the first NUL; such a path would open a different file.
bool openablePath(const std::string& path) { return path.find('\0') == std::string::npos; }

void appendLittleEndian(std::string& out, std::uint64_t bits, std::size_t bytes) {
    for (std::size_t k = 0; k < bytes; ++k)
        out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
}

std::uint64_t decodeLittleEndian(const char* in, std::size_t bytes) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < bytes; ++k)
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[k])) << (8 * k);
    return bits;
}

void appendInt32(std::string& out, std::int32_t value) {
    appendLittleEndian(out, static_cast<std::uint32_t>(value), kInt32Bytes);
}

void appendFloat64(std::string& out, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    appendLittleEndian(out, bits, kFloat64Bytes);
}

double decodeFloat64(const char* in) {
    const std::uint64_t bits = decodeLittleEndian(in, kFloat64Bytes);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Shape, then values row by row.
void appendMatrix(std::string& out, const Matrix& m) {
    appendInt32(out, m.rows());
    appendInt32(out, m.cols());
    for (std::int32_t i = 0; i < m.rows(); ++i)
        for (std::int32_t j = 0; j < m.cols(); ++j) appendFloat64(out, m.at(i, j).getVal());
}

// The whole file, built in memory first: nothing reaches the disk before every value is encoded.
std::string encodeWeights(const std::vector<std::shared_ptr<Layer>>& layers) {
    std::string bytes;
    appendInt32(bytes, static_cast<std::int32_t>(layers.size()));
    for (const auto& layer : layers) {
        const auto* linear = dynamic_cast<const Linear*>(layer.get());
        if (!linear) continue;
        appendMatrix(bytes, linear->W);
        appendMatrix(bytes, linear->b);
    }
    return bytes;
}

class WeightsReader {
public:
    explicit WeightsReader(const std::string& path) {
        if (openablePath(path)) in_.open(path, std::ios::binary);
        if (!in_.is_open()) throw std::runtime_error("Failed to open file");
    }

    std::int32_t readInt32() {
        char bytes[kInt32Bytes];
        readExactly(bytes, sizeof bytes);
        const auto bits = static_cast<std::uint32_t>(decodeLittleEndian(bytes, kInt32Bytes));
        return static_cast<std::int32_t>(bits);
    }

    // The stored shape must equal the matrix's own before a value is read, so the buffer is
    // sized by the network and never by the file. A matrix is written only once all of its
    // values have been read.
    void readMatrixInto(Matrix& m, const char* mismatch_message) {
        const std::int32_t rows = readInt32();
        const std::int32_t cols = readInt32();
        if (rows != m.rows() || cols != m.cols()) throw std::runtime_error(mismatch_message);
        const std::size_t count =
            static_cast<std::size_t>(m.rows()) * static_cast<std::size_t>(m.cols());
        std::vector<char> bytes(count * kFloat64Bytes);
        readExactly(bytes.data(), bytes.size());
        const char* next = bytes.data();
        for (std::int32_t i = 0; i < m.rows(); ++i)
            for (std::int32_t j = 0; j < m.cols(); ++j, next += kFloat64Bytes)
                m.at(i, j).setVal(decodeFloat64(next));
    }

private:
    void readExactly(char* out, std::size_t size) {
        in_.read(out, static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(in_.gcount()) == size) return;
        if (in_.bad()) throw std::runtime_error("Failed to read file");
        throw std::runtime_error("Unexpected end of file");
    }

    std::ifstream in_;
};

}  // namespace

std::string NeuralNetwork::weightsBytes() const { return encodeWeights(layers); }

void NeuralNetwork::saveWeights(const std::string& path) const {
    saveFileSafely(path, weightsBytes());
}

void NeuralNetwork::loadWeights(const std::string& path) {
    WeightsReader reader(path);
    reader.readInt32();  // the saved layer count: informative only, never compared
    for (const auto& layer : layers) {
        auto* linear = dynamic_cast<Linear*>(layer.get());
        if (!linear) continue;
        reader.readMatrixInto(linear->W, "Weight shape mismatch");
        reader.readMatrixInto(linear->b, "Bias shape mismatch");
    }
}

}  // namespace tessaly
