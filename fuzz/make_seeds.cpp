// Writes the seed corpora of the two harnesses:
//   <weights dir>/<network>.bin  the weights file the library saves for each fuzzed network,
//                                with ordinary values and with NaN, infinities and -0.0;
//   <matrix dir>/<name>.prog     small programs that reach every kind of matrix step.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "fuzz/fuzz_networks.h"

namespace fs = std::filesystem;

namespace {

void setValues(tessaly::NeuralNetwork& network, bool special) {
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), -0.0, 5e-324};
    int k = 0;
    for (const auto& layer : network.layers) {
        auto* linear = dynamic_cast<tessaly::Linear*>(layer.get());
        if (!linear) continue;
        for (tessaly::Matrix* m : {&linear->W, &linear->b})
            for (std::int32_t i = 0; i < m->rows(); ++i)
                for (std::int32_t j = 0; j < m->cols(); ++j, ++k)
                    m->at(i, j).setVal(special ? specials[k % 4] : 0.25 * k - 1.0);
    }
}

// Step numbers as matrix_fuzz.cpp reads them: 0 construct, 1 read entry, 2 write entry,
// 3 read row, 4 add/subtract, 5 with a number, 6 matmul, 7 element-wise, 8 loss, 9 backward,
// 10 maintenance, 11 layer, 12 release, 13 refill.
const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> kPrograms = {
    {"matmul_backward", {0, 4, 5, 1, 20, 21, 22, 23, 24, 25, 0, 5, 4, 1, 30, 31, 32, 33, 34, 35,
                         6, 0, 1, 9, 1, 2, 0, 0}},
    {"broadcast", {0, 5, 5, 1, 40, 41, 42, 43, 44, 45, 46, 47, 48, 0, 3, 5, 1, 50, 51, 52, 4, 0,
                   1, 1, 4, 1, 0, 0}},
    {"indices", {0, 4, 4, 1, 1, 0, 9, 9, 1, 0, 248, 1, 2, 0, 12, 12, 0, 3, 3, 0, 9, 3, 0, 250}},
    {"losses", {0, 3, 3, 1, 2, 2, 2, 0, 5, 3, 1, 2, 2, 2, 8, 1, 0, 3, 4, 8, 0, 1, 0, 4, 9, 1,
                0, 0}},
    {"layer", {0, 4, 4, 1, 60, 61, 62, 63, 64, 65, 11, 4, 5, 0, 9, 1, 0, 0, 0}},
    {"shapes", {0, 0, 3, 1, 0, 1, 0, 1, 0, 2, 4, 0, 1, 0, 6, 1, 0, 7, 0, 13, 10, 0, 0, 10, 0, 2}},
    {"elementwise", {0, 4, 3, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 7, 0, 13, 7, 0, 15, 2, 5, 0, 4, 255,
                     5, 0, 3, 0}},
};

void writeFile(const fs::path& path, const char* bytes, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes, static_cast<std::streamsize>(size));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <weights corpus dir> <matrix corpus dir>\n", argv[0]);
        return 2;
    }
    const fs::path weights = argv[1], programs = argv[2];
    fs::create_directories(weights);
    fs::create_directories(programs);
    for (auto& named : tessaly::fuzz::fuzzNetworks()) {
        named.network.saveWeights((weights / (named.name + ".bin")).string());
        setValues(named.network, false);
        named.network.saveWeights((weights / (named.name + "_counting.bin")).string());
        setValues(named.network, true);
        named.network.saveWeights((weights / (named.name + "_special.bin")).string());
    }
    for (const auto& [name, bytes] : kPrograms)
        writeFile(programs / (name + ".prog"), reinterpret_cast<const char*>(bytes.data()),
                  bytes.size());
    return 0;
}
