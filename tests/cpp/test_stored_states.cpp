/*
 * Checks a store of equal-length vectors: points pushed one by one are read back by index, back()
 * and iteration. The first push fixes the length until clear(); a push or assign of another length
 * throws invalid_argument, and an index past the end throws out_of_range. rotate reorders a
 * wrapped ring, copies are independent, and resize cuts or pads with zeros.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kelvor/stored_states.h"

using kelvor::StoredStates;
using Eigen::VectorXd;

namespace {

// Entry i of the point is base + i, so a read value shows both which point it came from and its
// index.
VectorXd point(Eigen::Index n, double base) {
    VectorXd v(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        v[i] = base + static_cast<double>(i);
    }
    return v;
}

}  // namespace

// Values survive across block boundaries and element storage never moves
// while points are appended (Python views rely on that).
TEST(StoredStates, AppendsAcrossBlocksWithoutMovingStorage) {
    for (Eigen::Index n : {Eigen::Index{3}, Eigen::Index{200000}}) {
        StoredStates s;
        s.push_back(point(n, 0.0));
        const double* first = s.data_of(0);
        // The wide case stores 12 points of 200000 doubles and the narrow case 100000 points of 3.
        const size_t count = n > 1000 ? 12 : 100000;
        for (size_t k = 1; k < count; ++k) {
            s.push_back(point(n, static_cast<double>(k)));
        }
        ASSERT_EQ(s.size(), count);
        EXPECT_EQ(s.dimension(), n);
        EXPECT_EQ(s.data_of(0), first);
        // With count 12 the stride count / 7 is 1, so every point is checked; with 100000 about
        // seven are sampled.
        for (size_t k = 0; k < count; k += count / 7) {
            EXPECT_EQ(s[k][0], static_cast<double>(k));
            EXPECT_EQ(s[k][n - 1], static_cast<double>(k) + static_cast<double>(n - 1));
        }
        EXPECT_EQ(s.back()[0], static_cast<double>(count - 1));
        size_t seen = 0;
        for (auto& v : s) {  // binds to the iterator's map
            EXPECT_EQ(v.size(), n);
            ++seen;
        }
        EXPECT_EQ(seen, count);
    }
}

TEST(StoredStates, RefusesVectorsOfAnotherLengthAndOutOfRangeAccess) {
    StoredStates s;
    s.push_back(point(3, 1.0));
    EXPECT_THROW(s.push_back(point(4, 1.0)), std::invalid_argument);
    // Index 0 exists, so the length alone is refused here.
    EXPECT_THROW(s.assign(0, point(2, 1.0)), std::invalid_argument);
    EXPECT_THROW(s.assign(1, point(3, 1.0)), std::out_of_range);
    EXPECT_THROW(s.at(1), std::out_of_range);
    EXPECT_EQ(s.size(), 1u);
    s.clear();
    s.push_back(point(5, 0.0));  // a cleared store takes a new length
    EXPECT_EQ(s.dimension(), 5);
}

// A ring that wrapped is put back in time order by one rotation.
TEST(StoredStates, RotateRestoresRingOrder) {
    StoredStates s;
    for (int k = 0; k < 7; ++k) {
        s.push_back(point(2, k));
    }
    // Point 3 comes first and points 0 to 2 move to the end.
    s.rotate(3);
    const double expected[] = {3, 4, 5, 6, 0, 1, 2};
    for (size_t k = 0; k < 7; ++k) {
        EXPECT_EQ(s[k][0], expected[k]);
        EXPECT_EQ(s[k][1], expected[k] + 1);
    }
    // Rotating by the full size leaves the order as it was.
    s.rotate(7);
    EXPECT_EQ(s[0][0], 3.0);
}

TEST(StoredStates, CopiesAreIndependentAndResizeTruncates) {
    StoredStates a;
    for (int k = 0; k < 40; ++k) {
        a.push_back(point(3, k));
    }
    StoredStates b = a;
    b.assign(0, point(3, 99.0));
    b.resize(2);
    EXPECT_EQ(a[0][0], 0.0);
    EXPECT_EQ(a.size(), 40u);
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0][0], 99.0);
    b.resize(4);
    // Growing from 2 to 4 points fills the new points with zeros.
    EXPECT_EQ(b[3][2], 0.0);
    EXPECT_TRUE(b[1].isApprox(a[1]));
}
