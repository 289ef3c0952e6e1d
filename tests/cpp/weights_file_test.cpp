/*
 * Tests the binary weights file of a NeuralNetwork, whose layout is a little-endian int32 layer
 * count followed by one record per Linear layer, each record being W and then b as int32 rows,
 * int32 cols and row-major float64 values. Each test gets a fresh temporary directory that
 * TearDown deletes. Model builds a 2 -> 3, ReLU, 3 -> 1 network whose entries are all distinct, so
 * a misplaced value shows. Loads are checked to be bit-exact and in place, and failures leave the
 * matrices read so far written, with no rollback. Snapshot and Loaded compare each of the four
 * matrices against either the saved bits or its bits from before the load.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "network/Linear.h"
#include "network/NeuralNetwork.h"
#include "network/WeightsFile.h"
#include "network/activations.h"
#include "test_support.h"
#include "value_bits.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;

using test_support::backwardFrom;
using test_support::bitsOf;
using test_support::fromBits;
using test_support::messageOf;
using test_support::valueBits;

// Distinct, exactly representable values from `start` on, so every entry is recognisable.
void fill(Matrix& m, double start) {
    // Entry (i, j) gets start + i * cols + j, so a 2x3 matrix from 1.0 holds 1..6. Small integers
    // are exact in double, so equality checks are exact.
    for (std::int32_t i = 0; i < m.rows(); ++i)
        for (std::int32_t j = 0; j < m.cols(); ++j) m.at(i, j).setVal(start + i * m.cols() + j);
}

class WeightsFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaly-weights-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer. ASSERT
        // stops the test when no directory could be made.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    static std::string readAll(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void writeAll(const std::string& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary).write(bytes.data(), bytes.size());
    }

    // Linear 2 -> 3, ReLU, Linear 3 -> 1, with recognisable values.
    struct Model {
        std::shared_ptr<Linear> first = std::make_shared<Linear>(2, 3);
        std::shared_ptr<Linear> second = std::make_shared<Linear>(3, 1);
        NeuralNetwork network{{first, std::make_shared<ReLU>(), second}};
        Model(double base) {
            fill(first->W, base);
            fill(first->b, base + 100);
            fill(second->W, base + 200);
            fill(second->b, base + 300);
        }
    };

    fs::path dir;
};

// Byte k is shifted to bits 8k, least significant first, so 03 00 00 00 gives 3. The cast to
// unsigned char keeps bytes of 0x80 and above from sign-extending. The caller keeps offset + size
// inside the string.
std::uint64_t littleEndianAt(const std::string& bytes, std::size_t offset, std::size_t size) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < size; ++k)
        bits |= std::uint64_t{static_cast<unsigned char>(bytes[offset + k])} << (8 * k);
    return bits;
}

std::int32_t int32At(const std::string& bytes, std::size_t offset) {
    // The low 32 bits go through uint32 so that a set top bit reads back as a negative int32.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(littleEndianAt(bytes, offset, 4)));
}

double float64At(const std::string& bytes, std::size_t offset) {
    return fromBits(littleEndianAt(bytes, offset, 8));
}

TEST_F(WeightsFile, LayoutIsCountThenOneLittleEndianRecordPerLinear) {
    Model model(1.0);
    model.network.saveWeights(path("w.bin"));
    const std::string bytes = readAll(path("w.bin"));
    // 4 bytes of count, then for the first Linear two 8-byte headers plus 6 and 3 doubles (88
    // bytes), and for the second two headers plus 3 and 1 doubles (48 bytes), 140 in total.
    ASSERT_EQ(bytes.size(), 4u + (16 + 48 + 24) + (16 + 24 + 8));
    EXPECT_EQ(int32At(bytes, 0), 3);  // every layer counts, the ReLU included
    std::size_t at = 4;
    // Checks the matrix's header against its own shape, then each value in row-major order,
    // advancing `at` by 8 per entry.
    const auto expectMatrix = [&](const Matrix& m) {
        EXPECT_EQ(int32At(bytes, at), m.rows());
        EXPECT_EQ(int32At(bytes, at + 4), m.cols());
        at += 8;
        for (std::int32_t i = 0; i < m.rows(); ++i)
            for (std::int32_t j = 0; j < m.cols(); ++j, at += 8)
                EXPECT_EQ(float64At(bytes, at), m.at(i, j).getVal());
    };
    expectMatrix(model.first->W);
    expectMatrix(model.first->b);
    expectMatrix(model.second->W);
    expectMatrix(model.second->b);
    // The last record ends exactly at the end of the file, so nothing follows it.
    EXPECT_EQ(at, bytes.size());
}

TEST_F(WeightsFile, RoundTripRestoresEveryBitInPlace) {
    Model model(1.0);
    // NaNs and -0.0 do not compare equal by value, so these are checked through their bits.
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity(),
                               -0.0,
                               fromBits(0x7FF4000000000123ULL),  // NaN with a payload
                               std::numeric_limits<double>::denorm_min()};
    // k / 3 and k % 3 lay the six specials over the 2x3 W row by row, so k = 4 lands on (1, 1).
    for (std::int32_t k = 0; k < 6; ++k) model.first->W.at(k / 3, k % 3).setVal(specials[k]);
    model.first->b.at(0, 2).setVal(-std::numeric_limits<double>::max());
    const auto savedW = valueBits(model.first->W);
    const auto savedB = valueBits(model.first->b);
    const auto savedW2 = valueBits(model.second->W);
    model.network.saveWeights(path("w.bin"));

    // Give the parameters gradients and history the load must not touch.
    const Matrix y = model.network.forward(Matrix(2, 2));
    const Var loss = y.at(0, 0).add(y.at(1, 0));
    backwardFrom(loss);
    const Var::Node* node = model.first->W.at(0, 0).node();
    model.first->W.at(1, 1) = model.first->W.at(1, 1).multiply(2.0);
    const double grad = model.second->W.at(2, 0).getGrad();

    // Overwrites three matrices with other values so that the load has to change them.
    fill(model.first->W, -50);
    fill(model.first->b, -60);
    fill(model.second->W, -70);
    model.network.loadWeights(path("w.bin"));

    EXPECT_EQ(valueBits(model.first->W), savedW);
    EXPECT_EQ(valueBits(model.first->b), savedB);
    EXPECT_EQ(valueBits(model.second->W), savedW2);
    EXPECT_EQ(model.first->W.at(0, 0).node(), node);
    EXPECT_EQ(model.first->W.at(1, 1).node()->parents.size(), 1u);
    EXPECT_EQ(model.second->W.at(2, 0).getGrad(), grad);
}

TEST_F(WeightsFile, RecordsFitAnyNetworkWithTheSameLinearShapes) {
    Model source(1.0);
    source.network.saveWeights(path("w.bin"));
    // Appends 13 bytes of 0x7f after the last record.
    writeAll(path("longer.bin"), readAll(path("w.bin")) + std::string(13, '\x7f'));

    Model tanhBetween(-1.0);
    // Swapping the activation leaves the Linear shapes unchanged, so the file still fits.
    tanhBetween.network.layers[1] = std::make_shared<Tanh>();
    tanhBetween.network.loadWeights(path("longer.bin"));  // trailing bytes are ignored
    EXPECT_EQ(valueBits(tanhBetween.second->b), valueBits(source.second->b));

    auto only = std::make_shared<Linear>(2, 3);
    NeuralNetwork firstOnly({only});
    // The file's count of 3 does not stop a one-layer network from taking the first record.
    firstOnly.loadWeights(path("w.bin"));
    EXPECT_EQ(valueBits(only->W), valueBits(source.first->W));
    EXPECT_EQ(valueBits(only->b), valueBits(source.first->b));

    // A Linear listed twice is written twice and read twice.
    NeuralNetwork twice({only, only});
    // The same layer appears twice, so its 88-byte record is written twice.
    twice.saveWeights(path("twice.bin"));
    EXPECT_EQ(readAll(path("twice.bin")).size(), 4u + 2 * (16 + 48 + 24));
    twice.loadWeights(path("twice.bin"));
}

TEST_F(WeightsFile, NetworkWithoutLinearLayersStoresOnlyTheCount) {
    NeuralNetwork empty({});
    empty.saveWeights(path("empty.bin"));
    // An empty network writes only a count of 0, as four little-endian bytes.
    EXPECT_EQ(readAll(path("empty.bin")), std::string("\0\0\0\0", 4));

    NeuralNetwork activations({std::make_shared<ReLU>(), std::make_shared<Softmax>()});
    activations.saveWeights(path("act.bin"));
    EXPECT_EQ(readAll(path("act.bin")), std::string("\2\0\0\0", 4));

    Model model(1.0);
    model.network.saveWeights(path("w.bin"));
    // With no Linear layer, none of the file's records is read, and the load succeeds.
    EXPECT_NO_THROW(activations.loadWeights(path("w.bin")));
    EXPECT_NO_THROW(empty.loadWeights(path("empty.bin")));
}

// Which of first W, first b, second W, second b received the file's values.
struct Loaded {
    bool w1, b1, w2, b2;
};

// Every matrix holds either the saved values or, bit for bit, what it held before the load.
class Snapshot {
public:
    // Records the bits in the order first W, first b, second W, second b, the order of Loaded's
    // fields.
    Snapshot(const Linear& first, const Linear& second)
        : bits_{valueBits(first.W), valueBits(first.b), valueBits(second.W), valueBits(second.b)} {}

    // For each matrix k, expects the saved bits if flag k is set and the earlier bits otherwise. A
    // failure names the matrix.
    static void expect(const Snapshot& now, const Snapshot& saved, const Snapshot& before,
                       Loaded loaded) {
        const bool flags[] = {loaded.w1, loaded.b1, loaded.w2, loaded.b2};
        const char* names[] = {"first W", "first b", "second W", "second b"};
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(now.bits_[k], flags[k] ? saved.bits_[k] : before.bits_[k]) << names[k];
    }

private:
    std::vector<std::uint64_t> bits_[4];
};

TEST_F(WeightsFile, ShapeMismatchStopsWithoutRollingBack) {
    Model saved(1.0);
    saved.network.saveWeights(path("w.bin"));
    const std::string good = readAll(path("w.bin"));

    // A bias record that claims two rows: the layer's W is already in when it is found.
    std::string badBias = good;
    // Offset 60 is 4 (count) + 8 (W header) + 48 (W values), the low byte of the bias rows, which
    // changes from 1 to 2.
    badBias[4 + 8 + 48] = 2;
    writeAll(path("bias.bin"), badBias);

    struct Case {
        const char* name;
        std::int32_t firstOut, secondIn;
        const char* file;
        const char* message;
        Loaded loaded;
    };
    // The first case fails on the very first W. The second loads the whole first layer and then
    // fails on (4, 1) against the file's (3, 1). The third loads the first W and then rejects its
    // bias, so each matrix is checked and written before the next one is read.
    const Case cases[] = {
        {"first weight", 4, 4, "w.bin", "Weight shape mismatch", {false, false, false, false}},
        {"second weight", 3, 4, "w.bin", "Weight shape mismatch", {true, true, false, false}},
        {"first bias", 3, 3, "bias.bin", "Bias shape mismatch", {true, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = std::make_shared<Linear>(2, c.firstOut);
        auto second = std::make_shared<Linear>(c.secondIn, 1);
        // Only the W matrices are refilled, and the b matrices keep their initial values, which
        // `before` also records.
        fill(first->W, -1000);
        fill(second->W, -2000);
        const Snapshot before(*first, *second);
        NeuralNetwork network({first, second});
        EXPECT_EQ(messageOf([&] { network.loadWeights(path(c.file)); }), c.message);
        Snapshot::expect(Snapshot(*first, *second), Snapshot(*saved.first, *saved.second), before,
                         c.loaded);
    }
}

TEST_F(WeightsFile, ShortFileFailsAndKeepsOnlyWholeMatricesRead) {
    Model saved(1.0);
    saved.network.saveWeights(path("w.bin"));
    const std::string good = readAll(path("w.bin"));
    // 140 is the size worked out in the layout test.
    ASSERT_EQ(good.size(), 140u);

    // First record: header 4..12, W 12..60, bias header 60..68, b 68..92; second from 92.
    struct Case {
        std::size_t length;
        Loaded loaded;
    };
    // A matrix counts as loaded only once its header and every value are present. At 59 the first
    // W lacks its last byte; 60 completes it. 84 stops inside b, and 92 completes the first
    // record. The second W spans 92..124, and 139 is one byte short of the second b.
    const Case cases[] = {
        {0, {false, false, false, false}},   {3, {false, false, false, false}},
        {4, {false, false, false, false}},   {10, {false, false, false, false}},
        {12, {false, false, false, false}},  {59, {false, false, false, false}},
        {60, {true, false, false, false}},   {64, {true, false, false, false}},
        {84, {true, false, false, false}},   {92, {true, true, false, false}},
        {124, {true, true, true, false}},    {139, {true, true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        writeAll(path("short.bin"), good.substr(0, c.length));
        // A base of -1000 keeps every value different from the saved model's.
        Model target(-1000.0);
        const Snapshot before(*target.first, *target.second);
        EXPECT_EQ(messageOf([&] { target.network.loadWeights(path("short.bin")); }),
                  "Unexpected end of file");
        Snapshot::expect(Snapshot(*target.first, *target.second),
                         Snapshot(*saved.first, *saved.second), before, c.loaded);
    }
}

TEST_F(WeightsFile, UnopenablePathsFailToOpen) {
    Model model(1.0);
    // Saving does not create the missing directories.
    const std::string missingDir = path("no/such/dir/w.bin");
    EXPECT_EQ(messageOf([&] { model.network.saveWeights(missingDir); }), "Failed to open file");
    EXPECT_EQ(messageOf([&] { model.network.loadWeights(path("missing.bin")); }),
              "Failed to open file");
    EXPECT_EQ(messageOf([&] { model.network.saveWeights(dir.string()); }), "Failed to open file");

    // The C library would stop at the NUL and use a different file.
    model.network.saveWeights(path("w.bin"));
    const std::string withNul = path("w.bin") + std::string("\0.other", 7);
    EXPECT_EQ(messageOf([&] { model.network.saveWeights(withNul); }), "Failed to open file");
    EXPECT_EQ(messageOf([&] { model.network.loadWeights(withNul); }), "Failed to open file");
    EXPECT_FALSE(fs::exists(path("w.bin.other")));
}

TEST_F(WeightsFile, ReadingADirectoryIsAnError) {
    Model model(1.0);
    const auto before = valueBits(model.first->W);
    const std::string message = messageOf([&] { model.network.loadWeights(dir.string()); });
    EXPECT_EQ(message, "Failed to read file");  // the system opens a directory, reading fails
    // The failed read leaves W as it was.
    EXPECT_EQ(valueBits(model.first->W), before);
}

TEST_F(WeightsFile, FailedWriteIsReported) {
    // /dev/full opens, but every write to it fails for lack of space. Systems without it skip the
    // test.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    Model model(1.0);
    EXPECT_EQ(messageOf([&] { model.network.saveWeights("/dev/full"); }), "Failed to write file");
    NeuralNetwork empty({});  // even the 4-byte count must reach the disk
    EXPECT_EQ(messageOf([&] { empty.saveWeights("/dev/full"); }), "Failed to write file");
}

// The strict reader works on bytes in memory: it places every matrix of a file that fits whole,
// and walks only records that lie inside the bytes, whatever sizes a corrupt header claims.
TEST_F(WeightsFile, StrictFitPlacesEveryMatrixOrNamesTheFirstMismatch) {
    const Model saved(1.0);
    const std::string bytes = saved.network.weightsBytes();
    Model target(-50.0);
    // The expected file size follows from the network's shapes alone, and here it equals the saved
    // bytes' length.
    EXPECT_EQ(weightsFileSize(target.network), bytes.size());

    const WeightsFit fit = fitWeights(target.network, bytes, bytes.size());
    // An empty mismatch means success, with one placement for each of the four matrices.
    ASSERT_EQ(fit.mismatch, "");
    ASSERT_EQ(fit.placements.size(), 4u);
    writePlacedWeights(fit.placements, bytes);
    EXPECT_EQ(valueBits(target.second->b), valueBits(saved.second->b));
    EXPECT_EQ(valueBits(target.first->W), valueBits(saved.first->W));

    // Skipping the 4-byte count appends just the two records, giving four records for two Linear
    // layers.
    const std::string longer = bytes + bytes.substr(4);  // the two records once more
    EXPECT_EQ(fitWeights(target.network, longer, longer.size()).mismatch,
              "this network has only 2 Linear layers");
    EXPECT_EQ(describeWeightsFile(longer, longer.size()),
              "the file was saved from 3 layers and holds 4 Linear records with W of (2, 3), "
              "(3, 1), (2, 3), (3, 1)");
    // Only 100 bytes are given, and the second argument is reported as the file's length. The
    // first record ends at 92, so it is the only whole one.
    EXPECT_EQ(describeWeightsFile(bytes.substr(0, 100), 1u << 20),
              "the file is 1048576 bytes long, was saved from 3 layers and starts with 1 Linear "
              "record with W of (2, 3)");
}

TEST_F(WeightsFile, StrictReaderNeverReadsPastTheBytesGiven) {
    Model target(0.0);
    std::string bytes = target.network.weightsBytes();
    // The second record's W claims the largest shape: 2^62 values, past any length.
    for (const std::size_t at : {92u, 96u}) bytes.replace(at, 4, "\xff\xff\xff\x7f", 4);
    EXPECT_EQ(fitWeights(target.network, bytes, bytes.size()).mismatch,
              "layer 2 (Linear(3, 1)) has W of shape (3, 1), but record 1 of the file has W of "
              "shape (2147483647, 2147483647)");
    // 140 - 92 leaves 48 bytes after the first record, which the describer reports without
    // following the huge header.
    EXPECT_EQ(describeWeightsFile(bytes, bytes.size()),
              "the file was saved from 3 layers and holds 1 Linear record with W of (2, 3), then "
              "48 bytes that form no whole record");
    // 98 bytes give only part of the second record's header, after the whole first record.
    const std::string cut = bytes.substr(0, 98);
    EXPECT_EQ(describeWeightsFile(cut, 1000),
              "the file is 1000 bytes long, was saved from 3 layers and starts with 1 Linear "
              "record with W of (2, 3)");
}

}  // namespace
}  // namespace tessaly
