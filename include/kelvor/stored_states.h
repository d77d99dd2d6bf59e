#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Dense>

namespace kelvor {

// The solution vectors stored by a run, one per stored point, all of one
// length. They live back to back in large blocks instead of one heap vector
// each: a long run stores millions of points, and per-vector headers and
// allocator overhead would otherwise cost more than the data of a small
// circuit. Blocks never move once allocated, so an element's storage stays
// put while the run appends (views into a result stay valid).
//
// The interface is that of a read-only sequence of dense vectors: elements
// are Eigen maps over the stored values.
class StoredStates {
public:
    using value_type = Eigen::Map<const Eigen::VectorXd>;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = StoredStates::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        const_iterator(const StoredStates* owner, size_t index) : owner_(owner), index_(index) {}
        const_iterator(const const_iterator& other) : owner_(other.owner_), index_(other.index_) {}
        const_iterator& operator=(const const_iterator& other) {
            owner_ = other.owner_;
            index_ = other.index_;
            return *this;
        }
        // The map lives in the iterator, so `for (auto& x : states)` binds to
        // it for the body of the loop.
        reference operator*() const {
            current_.emplace(owner_->point(index_), owner_->dimension_);
            return *current_;
        }
        pointer operator->() const { return &**this; }
        value_type operator[](difference_type n) const {
            return (*owner_)[index_ + static_cast<size_t>(n)];
        }
        const_iterator& operator++() { ++index_; return *this; }
        const_iterator operator++(int) { const_iterator old = *this; ++index_; return old; }
        const_iterator& operator--() { --index_; return *this; }
        const_iterator operator--(int) { const_iterator old = *this; --index_; return old; }
        const_iterator& operator+=(difference_type n) {
            index_ = static_cast<size_t>(static_cast<difference_type>(index_) + n);
            return *this;
        }
        const_iterator& operator-=(difference_type n) { return *this += -n; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.index_ == b.index_;
        }
        friend bool operator!=(const const_iterator& a, const const_iterator& b) {
            return !(a == b);
        }
        friend bool operator<(const const_iterator& a, const const_iterator& b) {
            return a.index_ < b.index_;
        }

    private:
        const StoredStates* owner_ = nullptr;
        size_t index_ = 0;
        mutable std::optional<value_type> current_;
    };

    StoredStates() = default;
    StoredStates(const StoredStates& other);
    StoredStates& operator=(const StoredStates& other);
    StoredStates(StoredStates&&) noexcept = default;
    StoredStates& operator=(StoredStates&&) noexcept = default;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Length of every stored vector (0 while empty).
    Eigen::Index dimension() const { return dimension_; }

    value_type operator[](size_t i) const { return value_type(point(i), dimension_); }
    // Bounds-checked access: std::out_of_range past the end.
    value_type at(size_t i) const;
    value_type front() const { return (*this)[0]; }
    value_type back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }

    // Appends a copy of x. The first vector fixes the length; a vector of
    // another length raises std::invalid_argument.
    void push_back(const Eigen::VectorXd& x);
    // Replaces the values of element i (same length as the others).
    void assign(size_t i, const Eigen::VectorXd& x);
    // Room for n points without further allocation, when known up front.
    void reserve(size_t n);
    // Shrinks to n points, or grows with zero vectors (once the length is known).
    void resize(size_t n);
    void clear();
    // Moves element k to the front, keeping the cyclic order (a ring's
    // oldest entry at k becomes element 0).
    void rotate(size_t k);

    // Storage of element i, for read-only views from outside.
    const double* data_of(size_t i) const { return point(i); }

private:
    const double* point(size_t i) const {
        return blocks_[i / block_points_].get() + (i % block_points_) * dimension_;
    }
    double* point(size_t i) {
        return blocks_[i / block_points_].get() + (i % block_points_) * dimension_;
    }
    void ensure_block_for(size_t i);
    void swap_points(size_t a, size_t b);
    void reverse(size_t first, size_t last);

    std::vector<std::unique_ptr<double[]>> blocks_;
    size_t block_points_ = 0;  // points per block, fixed by the first allocation
    size_t size_ = 0;
    Eigen::Index dimension_ = 0;
    size_t reserved_ = 0;  // the reservation hint, read when the first block is sized
};

}  // namespace kelvor
