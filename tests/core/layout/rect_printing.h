/*
 * Lets GoogleTest show a Rect as readable numbers and compares two Rects field by field within a
 * tolerance, printing both on failure.
 */
#pragma once
#include "clients/core/layout/geometry.h"

#include <gtest/gtest.h>
#include <ostream>

inline std::ostream &operator<<(std::ostream &os, const Rect &r) {
    return os << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

// Sizes come from 32-bit float products (1.1f * 460 is 506.00003): compare to a thousandth.
inline ::testing::AssertionResult rectNear(const Rect &actual, const Rect &expected) {
    const double eps = 1e-3;
    // Both signs are tested, so this is an absolute difference; exactly eps or NaN does not count
    // as close.
    auto close = [&](double a, double b) { return a - b < eps && b - a < eps; };
    if (close(actual.x, expected.x) && close(actual.y, expected.y) && close(actual.width, expected.width) &&
        close(actual.height, expected.height))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " is not " << expected;
}
