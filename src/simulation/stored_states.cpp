/*
 * Keeps a growing list of equal-length double vectors in separately allocated blocks, so adding a
 * point never moves the ones already stored. The block size is chosen once, when the first block
 * is allocated, from the vector length and any reservation made before then. push_back, copying
 * and resize all call ensure_block_for before writing to point(i). reverse and rotate move points
 * in place by swapping them one at a time.
 */
#include "kelvor/stored_states.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kelvor {

namespace {

// A block holds a whole number of points and at most about 1 MiB, so the
// unused tail of the last block stays small against a long run, while a
// short run (sized by its reservation) allocates no more than it needs.
constexpr size_t kBlockBytes = size_t{1} << 20;
// Worked example for 3-entry points: 24 bytes each, so the cap is 1048576 / 24 = 43690 points. A
// reservation of 100 gives blocks of 100, no reservation gives 16, and a reservation of 10^6 gives
// 43690.
constexpr size_t kMinBlockPoints = 16;

}  // namespace

StoredStates::StoredStates(const StoredStates& other) { *this = other; }

StoredStates& StoredStates::operator=(const StoredStates& other) {
    if (this == &other) {
        return *this;
    }
    // The copy is built in a local object and moved in only at the end, so an allocation failure
    // throws before *this is changed.
    StoredStates copy;
    copy.dimension_ = other.dimension_;
    copy.reserve(other.size_);
    for (size_t i = 0; i < other.size_; ++i) {
        // point(i) can be written only after the block that holds index i / block_points_ exists.
        copy.ensure_block_for(i);
        std::copy_n(other.point(i), other.dimension_, copy.point(i));
        ++copy.size_;
    }
    *this = std::move(copy);
    return *this;
}

StoredStates::value_type StoredStates::at(size_t i) const {
    if (i >= size_) {
        throw std::out_of_range("Stored point " + std::to_string(i) + " out of range (" +
                                std::to_string(size_) + " stored)");
    }
    return (*this)[i];
}

void StoredStates::ensure_block_for(size_t i) {
    if (block_points_ == 0) {
        // A dimension of 0 is counted as 1 here, so the division below never divides by zero.
        const size_t per_point = sizeof(double) * static_cast<size_t>(std::max<Eigen::Index>(1, dimension_));
        const size_t cap = std::max<size_t>(1, kBlockBytes / per_point);
        block_points_ = std::min(cap, std::max(kMinBlockPoints, reserved_));
    }
    const size_t block = i / block_points_;
    // Appends every missing block up to the one that holds i.
    while (blocks_.size() <= block) {
        blocks_.emplace_back(new double[block_points_ * static_cast<size_t>(dimension_)]);
    }
}

void StoredStates::push_back(const Eigen::VectorXd& x) {
    // The first vector pushed into an empty store with no blocks sets the dimension for every
    // later point.
    if (size_ == 0 && blocks_.empty()) {
        dimension_ = x.size();
    } else if (x.size() != dimension_) {
        throw std::invalid_argument("Stored vectors have " + std::to_string(dimension_) +
                                    " entries; cannot store one of " +
                                    std::to_string(x.size()));
    }
    ensure_block_for(size_);
    std::copy_n(x.data(), dimension_, point(size_));
    ++size_;
}

void StoredStates::assign(size_t i, const Eigen::VectorXd& x) {
    if (i >= size_) {
        throw std::out_of_range("Stored point " + std::to_string(i) + " out of range");
    }
    if (x.size() != dimension_) {
        throw std::invalid_argument("Stored vectors have " + std::to_string(dimension_) +
                                    " entries; cannot store one of " +
                                    std::to_string(x.size()));
    }
    std::copy_n(x.data(), dimension_, point(i));
}

void StoredStates::reserve(size_t n) {
    // Once the block size is fixed, a reservation has no effect.
    if (block_points_ == 0) {
        reserved_ = std::max(reserved_, n);
    }
}

void StoredStates::resize(size_t n) {
    // Shrinking only lowers size_ and keeps the blocks for reuse. Shrinking to 0 clears
    // everything, dimension included, so the next push_back may set a new length.
    if (n <= size_) {
        size_ = n;
        if (n == 0) {
            clear();
        }
        return;
    }
    // Growing pads the store with zero vectors of the current dimension.
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(dimension_);
    while (size_ < n) {
        push_back(zero);
    }
}

void StoredStates::clear() {
    blocks_.clear();
    block_points_ = 0;
    size_ = 0;
    dimension_ = 0;
    reserved_ = 0;
}

void StoredStates::swap_points(size_t a, size_t b) {
    std::swap_ranges(point(a), point(a) + dimension_, point(b));
}

void StoredStates::reverse(size_t first, size_t last) {
    // Reverses the half-open range [first, last). For example, (0, 3) swaps 0 and 2, then stops
    // when first is 1 and last is 2.
    while (first + 1 < last) {
        --last;
        swap_points(first, last);
        ++first;
    }
}

void StoredStates::rotate(size_t k) {
    if (size_ == 0 || k % size_ == 0) {
        return;
    }
    k %= size_;
    // Three reversals: in place, no second copy of the data.
    reverse(0, k);
    reverse(k, size_);
    reverse(0, size_);
}

}  // namespace kelvor
