/*
 * Builds y = 2x, seeds y and runs backward; x's gradient must be 2.
 */
#include <gtest/gtest.h>
#include "autodiff/Var.h"
TEST(Smoke, Builds) { tessaly::Var x(2.0); auto y = x.multiply(2.0); y.setGrad(1.0); y.backward(); EXPECT_EQ(x.getGrad(), 2.0); }
