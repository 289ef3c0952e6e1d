// The reflected forms take a plain number where the operation they stand for takes a constant
// Var: the same value, derivative, flag and recorded uses, bit for bit.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "autodiff/Var.h"
#include "value_bits.h"

namespace tessaly {
namespace {

using test_support::bitsOf;

// One reflected form: a name, the reflected call, and the same operation written with a constant
// Var.
struct Reflected {
    const char* name;
    std::function<Var(const Var&, double)> direct;
    std::function<Var(const Var&, double)> withConstantVar;
};

class ReflectedOps : public ::testing::TestWithParam<Reflected> {};

TEST_P(ReflectedOps, MatchTheOperationOnAConstantVar) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Includes signed zeros, a subnormal, values near overflow, infinity and NaN. Comparing bits
    // catches -0.0 against 0.0 and differing NaN payloads.
    for (double x : {2.5, -0.0, 0.0, 1e-310, -3e300, inf, nan}) {
        for (double c : {3.0, -0.0, inf, 1e308}) {
            for (bool tracks : {true, false}) {
                const Var a(x, tracks), b(x, tracks);
                const Var ours = GetParam().direct(a, c);
                const Var theirs = GetParam().withConstantVar(b, c);
                ASSERT_EQ(bitsOf(ours.getVal()), bitsOf(theirs.getVal())) << x << " " << c;
                ASSERT_EQ(ours.requiresGrad(), theirs.requiresGrad());
                ASSERT_EQ(ours.node()->op, theirs.node()->op);
                ASSERT_EQ(ours.node()->parents.size(), theirs.node()->parents.size());
                // The operand's child counter must rise by the same amount in both forms.
                ASSERT_EQ(a.node()->child_count, b.node()->child_count);
                // Without tracking there is no parent list to compare beyond its size, which was
                // checked above.
                if (!tracks) continue;
                ASSERT_EQ(ours.node()->parents.size(), 1u);
                // The one parent is the operand itself; the constant leaves no parent record.
                EXPECT_TRUE(ours.node()->parents[0].var.sameNode(a));
                ASSERT_EQ(bitsOf(ours.node()->parents[0].derivative),
                          bitsOf(theirs.node()->parents[0].derivative));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ReflectedOps,
    ::testing::Values(
        Reflected{"SubtractFrom", [](const Var& x, double c) { return x.subtractFrom(c); },
                  [](const Var& x, double c) { return Var(c, false).subtract(x); }},
        Reflected{"DivideInto", [](const Var& x, double c) { return x.divideInto(c); },
                  [](const Var& x, double c) { return Var(c, false).divide(x); }},
        Reflected{"Negate", [](const Var& x, double) { return x.negate(); },
                  [](const Var& x, double) { return x.multiply(Var(-1.0, false)); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaly
