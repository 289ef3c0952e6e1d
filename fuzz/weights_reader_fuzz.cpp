// libFuzzer harness for the weights-file reader: every input is loaded into each network of
// fuzzNetworks() and the outcome is compared with an independent reading of the same bytes.
//
// What must hold, whatever the bytes:
//   - a load either succeeds or throws std::runtime_error with the message the reading predicts;
//   - every matrix read in full holds the file's values bit for bit, every other one keeps
//     its values, and every entry keeps its node;
//   - after a successful load, saving writes the layer count followed by exactly the bytes
//     that were read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_networks.h"
#include "tests/cpp/value_bits.h"

namespace tessaly::fuzz {
namespace {

namespace fs = std::filesystem;

using test_support::bitsOf;
using test_support::fromBits;
using test_support::valueBits;

[[noreturn]] void fail(const std::string& network, const std::string& what) {
    std::fprintf(stderr, "weights_reader_fuzz: network %s: %s\n", network.c_str(), what.c_str());
    std::abort();
}

std::uint64_t littleEndian(const std::uint8_t* in, std::size_t bytes) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < bytes; ++k) bits |= std::uint64_t{in[k]} << (8 * k);
    return bits;
}

// The matrices a load writes, in the order it reads them.
struct Slot {
    Matrix* matrix;
    const char* mismatch;
};

std::vector<Slot> slotsOf(NeuralNetwork& network) {
    std::vector<Slot> slots;
    for (const auto& layer : network.layers) {
        if (auto* linear = dynamic_cast<Linear*>(layer.get())) {
            slots.push_back({&linear->W, "Weight shape mismatch"});
            slots.push_back({&linear->b, "Bias shape mismatch"});
        }
    }
    return slots;
}

using Values = std::map<const Matrix*, std::vector<std::uint64_t>>;

// What a load of `data` must leave behind, worked out from the layout alone.
struct Prediction {
    Values values;
    std::string error;  // empty when the load succeeds
};

Prediction predict(const std::vector<Slot>& slots, Values values, const std::uint8_t* data,
                   std::size_t size) {
    std::size_t at = 0;
    auto take = [&](std::size_t bytes) {
        if (size - at < bytes) return false;
        at += bytes;
        return true;
    };
    if (!take(4)) return {values, "Unexpected end of file"};
    for (const Slot& slot : slots) {
        const std::size_t header = at;
        if (!take(8)) return {values, "Unexpected end of file"};
        const auto rows = static_cast<std::int32_t>(littleEndian(data + header, 4));
        const auto cols = static_cast<std::int32_t>(littleEndian(data + header + 4, 4));
        if (rows != slot.matrix->rows() || cols != slot.matrix->cols())
            return {values, slot.mismatch};
        const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        const std::size_t start = at;
        if (!take(8 * count)) return {values, "Unexpected end of file"};
        std::vector<std::uint64_t>& target = values[slot.matrix];
        for (std::size_t k = 0; k < count; ++k) target[k] = littleEndian(data + start + 8 * k, 8);
    }
    return {values, ""};
}

// Values no file is likely to hold, different for every entry of every matrix.
void poison(const std::vector<Slot>& slots) {
    std::uint64_t tag = 0x7FF0DEAD00000001ULL;
    for (const Slot& slot : slots)
        for (std::int32_t i = 0; i < slot.matrix->rows(); ++i)
            for (std::int32_t j = 0; j < slot.matrix->cols(); ++j)
                slot.matrix->at(i, j).setVal(fromBits(tag++));
}

std::vector<const Var::Node*> nodesOf(const std::vector<Slot>& slots) {
    std::vector<const Var::Node*> nodes;
    for (const Slot& slot : slots)
        for (std::int32_t i = 0; i < slot.matrix->rows(); ++i)
            for (std::int32_t j = 0; j < slot.matrix->cols(); ++j)
                nodes.push_back(slot.matrix->at(i, j).node());
    return nodes;
}

void appendLittleEndian(std::string& out, std::uint64_t bits, std::size_t bytes) {
    for (std::size_t k = 0; k < bytes; ++k)
        out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
}

// The file saving must produce: the layer count, then each matrix's shape and values.
std::string layoutOf(std::size_t layers, const std::vector<Slot>& slots, const Values& values) {
    std::string bytes;
    appendLittleEndian(bytes, static_cast<std::uint32_t>(layers), 4);
    for (const Slot& slot : slots) {
        appendLittleEndian(bytes, static_cast<std::uint32_t>(slot.matrix->rows()), 4);
        appendLittleEndian(bytes, static_cast<std::uint32_t>(slot.matrix->cols()), 4);
        for (std::uint64_t bits : values.at(slot.matrix)) appendLittleEndian(bytes, bits, 8);
    }
    return bytes;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Harness {
    int input_fd = -1;
    std::string input_path;   // the memfd, reached by name
    fs::path save_dir;
    std::vector<NamedNetwork> networks = fuzzNetworks();

    Harness() {
        input_fd = memfd_create("weights", MFD_CLOEXEC);
        if (input_fd < 0) fail("-", "memfd_create failed");
        input_path = "/proc/self/fd/" + std::to_string(input_fd);
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "tessaly-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) fail("-", "mkdtemp failed");
        save_dir = pattern;
    }
    ~Harness() {
        std::error_code ignored;
        fs::remove_all(save_dir, ignored);
    }

    void setInput(const std::uint8_t* data, std::size_t size) {
        if (ftruncate(input_fd, 0) != 0) fail("-", "ftruncate failed");
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(input_fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) fail("-", "pwrite failed");
            done += static_cast<std::size_t>(n);
        }
    }

    void check(NamedNetwork& named, const std::uint8_t* data, std::size_t size) {
        const std::vector<Slot> slots = slotsOf(named.network);
        poison(slots);
        Values before;
        for (const Slot& slot : slots) before[slot.matrix] = valueBits(*slot.matrix);
        const auto nodes = nodesOf(slots);
        const Prediction expected = predict(slots, before, data, size);

        std::string error;
        try {
            named.network.loadWeights(input_path);
        } catch (const std::runtime_error& e) {
            error = e.what();
            if (error.empty()) error = "<empty message>";
        }
        if (error != expected.error)
            fail(named.name,
                 "load ended with \"" + error + "\", expected \"" + expected.error + "\"");
        for (const Slot& slot : slots)
            if (valueBits(*slot.matrix) != expected.values.at(slot.matrix))
                fail(named.name, "a matrix holds values that were not read from the file");
        if (nodesOf(slots) != nodes) fail(named.name, "a load replaced an entry's node");
        if (!error.empty()) return;

        const std::string saved = (save_dir / (named.name + ".bin")).string();
        named.network.saveWeights(saved);
        if (readAll(saved) != layoutOf(named.network.layers.size(), slots, expected.values))
            fail(named.name, "saving did not write the values that were read");
    }
};

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tessaly::fuzz::Harness harness;
    harness.setInput(data, size);
    for (auto& named : harness.networks) harness.check(named, data, size);
    return 0;
}
