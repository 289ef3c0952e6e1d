// The weights file: a headerless little-endian int32 layer count, then per Linear layer the
// shape and binary64 values of W, then of b.
#include "network/WeightsFile.h"

#include <algorithm>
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

// Field widths of the format: counts and shape numbers take 4 bytes, each value 8.
constexpr std::size_t kInt32Bytes = 4;
constexpr std::size_t kFloat64Bytes = 8;

// The C library stops a file name at the first NUL; such a path would open a different file.
bool openablePath(const std::string& path) { return path.find('\0') == std::string::npos; }

// Writes the low `bytes` bytes of `bits`, least significant first; 0x01020304 with 4 bytes appends
// 04 03 02 01.
void appendLittleEndian(std::string& out, std::uint64_t bits, std::size_t bytes) {
    for (std::size_t k = 0; k < bytes; ++k)
        out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
}

std::uint64_t decodeLittleEndian(const char* in, std::size_t bytes) {
    std::uint64_t bits = 0;
    // Each byte is widened as unsigned char before the shift, so a byte such as 0xFF cannot
    // sign-extend into the higher bits.
    for (std::size_t k = 0; k < bytes; ++k)
        bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[k])) << (8 * k);
    return bits;
}

void appendInt32(std::string& out, std::int32_t value) {
    // The unsigned conversion stores negatives in two's complement: -1 is written as FF FF FF FF.
    appendLittleEndian(out, static_cast<std::uint32_t>(value), kInt32Bytes);
}

void appendFloat64(std::string& out, double value) {
    std::uint64_t bits;
    // The bit pattern is copied as it is, so infinities, NaN payloads and signed zeros come back
    // unchanged.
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
    // Shape first, so a reader can check it before reading the values.
    appendInt32(out, m.rows());
    appendInt32(out, m.cols());
    for (std::int32_t i = 0; i < m.rows(); ++i)
        for (std::int32_t j = 0; j < m.cols(); ++j) appendFloat64(out, m.at(i, j).getVal());
}

// The whole file, built in memory first: nothing reaches the disk before every value is encoded.
std::string encodeWeights(const std::vector<std::shared_ptr<Layer>>& layers) {
    std::string bytes;
    // The count covers every layer, but records follow only for Linear layers: a network of a
    // Linear, a non-Linear and another Linear layer writes 3 and then two records.
    appendInt32(bytes, static_cast<std::int32_t>(layers.size()));
    for (const auto& layer : layers) {
        const auto* linear = dynamic_cast<const Linear*>(layer.get());
        if (!linear) continue;
        appendMatrix(bytes, linear->W);
        appendMatrix(bytes, linear->b);
    }
    return bytes;
}

// Reads a weights file for loadWeights; each read delivers exactly the bytes asked for or throws.
class WeightsReader {
public:
    explicit WeightsReader(const std::string& path) {
        // A path holding a NUL is never opened, so it fails like any other path that cannot be
        // opened.
        if (openablePath(path)) in_.open(path, std::ios::binary);
        if (!in_.is_open()) throw std::runtime_error("Failed to open file");
    }

    std::int32_t readInt32() {
        char bytes[kInt32Bytes];
        readExactly(bytes, sizeof bytes);
        // Decoded as unsigned, then converted, so FF FF FF FF reads back as -1.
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
        // A short read is an I/O failure when bad() is set and otherwise the file ending early.
        if (static_cast<std::size_t>(in_.gcount()) == size) return;
        if (in_.bad()) throw std::runtime_error("Failed to read file");
        throw std::runtime_error("Unexpected end of file");
    }

    std::ifstream in_;
};

}  // namespace

std::string NeuralNetwork::weightsBytes() const { return encodeWeights(layers); }

void NeuralNetwork::saveWeights(const std::string& path) const {
    // The bytes are encoded completely before saveFileSafely touches the disk.
    saveFileSafely(path, weightsBytes());
}

void NeuralNetwork::loadWeights(const std::string& path) {
    WeightsReader reader(path);
    reader.readInt32();  // the saved layer count: informative only, never compared
    // Records are matched to Linear layers by order alone. A shape mismatch or short file midway
    // throws after the earlier matrices already hold their new values.
    for (const auto& layer : layers) {
        auto* linear = dynamic_cast<Linear*>(layer.get());
        if (!linear) continue;
        reader.readMatrixInto(linear->W, "Weight shape mismatch");
        reader.readMatrixInto(linear->b, "Bias shape mismatch");
    }
}

namespace {

// rows and cols of one matrix.
constexpr std::size_t kShapeBytes = 2 * kInt32Bytes;
// Records walked to describe a file: no network has this many Linear layers.
constexpr std::size_t kRecordsWalked = 10000;

// The caller must ensure that 4 bytes exist at `offset`.
std::int32_t int32At(std::string_view data, std::size_t offset) {
    const auto bits =
        static_cast<std::uint32_t>(decodeLittleEndian(data.data() + offset, kInt32Bytes));
    return static_cast<std::int32_t>(bits);
}

// 64-bit fields hold a stored int32 shape and a matrix's own shape alike, so both compare and
// print without narrowing.
struct Shape {
    std::int64_t rows;
    std::int64_t cols;

    bool operator==(const Shape& other) const { return rows == other.rows && cols == other.cols; }
};

Shape shapeAt(std::string_view data, std::size_t offset) {
    return {int32At(data, offset), int32At(data, offset + kInt32Bytes)};
}

std::string shapeText(const Shape& shape) {
    return "(" + std::to_string(shape.rows) + ", " + std::to_string(shape.cols) + ")";
}

template <typename Count>
std::string plural(Count count, const std::string& word) {
    // plural(1, "byte") gives "1 byte", plural(3, "byte") gives "3 bytes".
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// Whether `count` values fit in the `available` bytes left, without overflowing.
bool valuesFit(std::uint64_t count, std::uint64_t available) {
    // Dividing the space, not multiplying the count, cannot overflow: 100 bytes hold 12 values,
    // and a count near 2^62 is refused rather than wrapping.
    return count <= available / kFloat64Bytes;
}

struct Records {
    std::vector<Shape> shapes;  // of W, record by record
    std::size_t end;            // where the last whole record ends
};

// The whole, well-formed records from `offset` on, at most kRecordsWalked of them.
Records wholeRecords(std::string_view data, std::size_t offset) {
    Records records{{}, offset};
    while (data.size() - offset >= kShapeBytes && records.shapes.size() < kRecordsWalked) {
        const Shape w = shapeAt(data, offset);
        if (w.rows < 0 || w.cols < 0) break;
        const std::uint64_t after_shape = data.size() - offset - kShapeBytes;
        const auto w_count =
            static_cast<std::uint64_t>(w.rows) * static_cast<std::uint64_t>(w.cols);
        // After W's values, room must remain for b's shape; the subtraction cannot wrap because
        // valuesFit has just passed.
        if (!valuesFit(w_count, after_shape) ||
            after_shape - w_count * kFloat64Bytes < kShapeBytes)
            break;
        const std::size_t bias = offset + kShapeBytes + w_count * kFloat64Bytes;
        if (!(shapeAt(data, bias) == Shape{1, w.cols})) break;
        if (!valuesFit(static_cast<std::uint64_t>(w.cols), data.size() - bias - kShapeBytes))
            break;
        records.shapes.push_back(w);
        offset = bias + kShapeBytes + static_cast<std::size_t>(w.cols) * kFloat64Bytes;
        records.end = offset;
    }
    return records;
}

}  // namespace

// Per Linear layer, two shapes plus (rows + 1) * cols values: Linear(3, 2) takes 16 + 8 * 4 * 2 =
// 80 bytes, and with the 4-byte count a one-layer network needs 84.
std::uint64_t weightsFileSize(const NeuralNetwork& net) {
    std::uint64_t size = kInt32Bytes;
    for (const auto& layer : net.layers) {
        const auto* linear = dynamic_cast<const Linear*>(layer.get());
        if (!linear) continue;
        const auto rows = static_cast<std::uint64_t>(linear->W.rows());
        const auto cols = static_cast<std::uint64_t>(linear->W.cols());
        size += 2 * kShapeBytes + kFloat64Bytes * (rows + 1) * cols;
    }
    return size;
}

// Checks `data` against the network without changing it. On success each matrix gets a placement
// giving the offset of its values. On failure no placements are kept, and the mismatch text says
// why.
WeightsFit fitWeights(NeuralNetwork& net, std::string_view data, std::uint64_t size) {
    WeightsFit fit;
    // Clearing here means placements gathered before a failure are never returned.
    auto refuse = [&fit](std::string why) {
        fit.placements.clear();
        fit.mismatch = std::move(why);
        return fit;
    };
    std::vector<std::pair<std::size_t, Linear*>> linears;
    for (std::size_t position = 0; position < net.layers.size(); ++position)
        if (auto* linear = dynamic_cast<Linear*>(net.layers[position].get()))
            linears.emplace_back(position, linear);
    if (data.size() < kInt32Bytes)
        return refuse("it is " + plural(data.size(), "byte") +
                      " long, too short for the layer count");
    // The count is compared with every layer, as encodeWeights wrote it, not only the Linear ones.
    if (int32At(data, 0) != static_cast<std::int64_t>(net.layers.size()))
        return refuse("this network has " + plural(net.layers.size(), "layer"));

    std::size_t offset = kInt32Bytes;
    for (std::size_t record = 0; record < linears.size(); ++record) {
        const auto& [position, layer] = linears[record];
        const std::string where = "layer " + std::to_string(position) + " (" + layer->name + ")";
        // The data ends exactly where this record would start.
        if (offset == data.size())
            return refuse("this network has " + plural(linears.size(), "Linear layer") + "; " +
                          where + " has no record");
        const std::size_t start = offset;
        const auto in_dim = static_cast<std::uint64_t>(layer->W.rows());
        const auto out_dim = static_cast<std::uint64_t>(layer->W.cols());
        // Linear(3, 2) needs 16 + 8 * 4 * 2 = 80 bytes.
        const std::uint64_t needed = 2 * kShapeBytes + kFloat64Bytes * (in_dim + 1) * out_dim;
        const std::string truncated = "the file ends " + std::to_string(data.size() - start) +
                                      " bytes into the record for " + where + ", which needs " +
                                      std::to_string(needed);
        // W before b, the order encodeWeights writes them.
        for (auto [matrix, part] : {std::pair<Matrix*, const char*>{&layer->W, "W"},
                                    std::pair<Matrix*, const char*>{&layer->b, "b"}}) {
            if (data.size() - offset < kShapeBytes) return refuse(truncated);
            const Shape own{matrix->rows(), matrix->cols()};
            const Shape stored = shapeAt(data, offset);
            if (!(stored == own))
                return refuse(where + " has " + part + " of shape " + shapeText(own) +
                              ", but record " + std::to_string(record) + " of the file has " +
                              part + " of shape " + shapeText(stored));
            offset += kShapeBytes;
            // Recorded before the values are known to fit; a refusal below clears it again.
            fit.placements.push_back({matrix, offset});
            const auto count =
                static_cast<std::uint64_t>(own.rows) * static_cast<std::uint64_t>(own.cols);
            if (!valuesFit(count, data.size() - offset)) return refuse(truncated);
            offset += count * kFloat64Bytes;
        }
    }
    // Bytes are left over. When they read as whole records ending exactly at `size`, the file came
    // from a network with more Linear layers; otherwise they are reported as trailing bytes.
    if (offset != size) {
        const Records extra = wholeRecords(data, offset);
        if (!extra.shapes.empty() && extra.end == size)
            return refuse("this network has only " + plural(linears.size(), "Linear layer"));
        return refuse("the file has " + plural(size - offset, "byte") + " after the last record");
    }
    return fit;
}

// Expects placements from fitWeights on this same data: no bounds are checked here.
void writePlacedWeights(const std::vector<WeightsPlacement>& placements, std::string_view data) {
    for (const WeightsPlacement& placed : placements) {
        Matrix& m = *placed.matrix;
        const char* next = data.data() + placed.offset;
        for (std::int32_t i = 0; i < m.rows(); ++i)
            for (std::int32_t j = 0; j < m.cols(); ++j, next += kFloat64Bytes)
                m.at(i, j).setVal(decodeFloat64(next));
    }
}

std::string describeWeightsFile(std::string_view data, std::uint64_t size) {
    // Too short even for the layer count: nothing to describe.
    if (data.size() < kInt32Bytes) return "";
    const std::int32_t count = int32At(data, 0);
    const Records records = wholeRecords(data, kInt32Bytes);
    std::string walked = plural(records.shapes.size(), "Linear record");
    if (!records.shapes.empty()) {
        walked += " with W of ";
        const std::size_t listed = std::min<std::size_t>(records.shapes.size(), 8);
        for (std::size_t k = 0; k < listed; ++k)
            walked += (k ? ", " : "") + shapeText(records.shapes[k]);
        if (records.shapes.size() > 8) walked += ", ...";
    }
    // When `data` holds only the start of the file or the walk hit its cap, the text describes a
    // beginning, not the whole file.
    if (data.size() < size || records.shapes.size() == kRecordsWalked)  // described from its start
        return "the file is " + plural(size, "byte") + " long, was saved from " +
               plural(count, "layer") + " and starts with " + walked;
    std::string text =
        "the file was saved from " + plural(count, "layer") + " and holds " + walked;
    // Any bytes after the last whole record are counted.
    if (records.end != data.size())
        text += ", then " + plural(data.size() - records.end, "byte") +
                " that form no whole record";
    return text;
}

}  // namespace tessaly
