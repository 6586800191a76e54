/*
 * Stores a window's frames × width values in one contiguous block and exposes each row as a span.
 * Rows are reached by index or by a forward iterator that steps the pointer by the row width.
 * Construction from nested rows pads every row with zeros to the longest row's width, while assign
 * repeats one row a given number of times. Comparisons are made either against another block or
 * against nested vectors.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

namespace vocalith {

// One window's rows of values per frame (log-probabilities or speaker weights), frames × width in one
// block. Nested vectors took a heap block per frame, and a recording's windows then grew memory by
// tens of megabytes an hour. Reads like a vector of rows; rows of unequal length given to it are padded
// with zeros to the longest.
class WindowFrames {
public:
    // A forward iterator whose position is just a pointer. Equality compares only that pointer, so
    // an iterator should be compared only with iterators from the same block.
    template <class Value>
    class Rows {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::span<Value>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::span<Value>;

        Rows() = default;
        Rows(Value* at, std::size_t width) : at_(at), width_(width) {}
        std::span<Value> operator*() const { return {at_, width_}; }
        Rows& operator++() {
            at_ += width_;
            return *this;
        }
        Rows operator++(int) {
            Rows before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Rows& other) const { return at_ == other.at_; }

    private:
        Value* at_ = nullptr;
        std::size_t width_ = 0;
    };
    using iterator = Rows<float>;
    using const_iterator = Rows<const float>;

    WindowFrames() = default;
    WindowFrames(std::size_t rows, std::size_t width, float value = 0.0f)
        : rows_(rows), width_(width), values_(rows * width, value) {}
    WindowFrames(const std::vector<std::vector<float>>& rows) { assignRows(rows.begin(), rows.end()); }
    WindowFrames(std::initializer_list<std::vector<float>> rows) { assignRows(rows.begin(), rows.end()); }

    // Every row becomes a copy of row, and the width is row's length, so assign(3, {1, 2}) stores
    // 1, 2, 1, 2, 1, 2.
    void assign(std::size_t rows, const std::vector<float>& row) {
        rows_ = rows;
        width_ = row.size();
        values_.clear();
        values_.reserve(rows * width_);
        for (std::size_t r = 0; r < rows; ++r) values_.insert(values_.end(), row.begin(), row.end());
    }

    std::size_t size() const { return rows_; }
    bool empty() const { return rows_ == 0; }
    std::size_t width() const { return width_; }
    // Row row starts at row × width in the flat block. The index is not range-checked.
    std::span<float> operator[](std::size_t row) { return {values_.data() + row * width_, width_}; }
    std::span<const float> operator[](std::size_t row) const { return {values_.data() + row * width_, width_}; }
    std::span<const float> front() const { return (*this)[0]; }
    iterator begin() { return {values_.data(), width_}; }
    iterator end() { return {values_.data() + rows_ * width_, width_}; }
    const_iterator begin() const { return {values_.data(), width_}; }
    const_iterator end() const { return {values_.data() + rows_ * width_, width_}; }

    bool operator==(const WindowFrames& other) const {
        // Two blocks with no rows are equal whatever their widths. Otherwise the row count, width
        // and every value must match.
        return rows_ == other.rows_ && (rows_ == 0 || (width_ == other.width_ && values_ == other.values_));
    }
    // Each stored row must match the given row in length as well as in values. A block built from
    // {{1, 2}, {3}} is padded to {3, 0} in its second row, so it equals {{1, 2}, {3, 0}} but not
    // its own source.
    bool operator==(const std::vector<std::vector<float>>& rows) const {
        if (rows.size() != rows_) return false;
        for (std::size_t r = 0; r < rows_; ++r) {
            const auto row = (*this)[r];
            if (!std::equal(row.begin(), row.end(), rows[r].begin(), rows[r].end())) return false;
        }
        return true;
    }

private:
    template <class Iterator>
    void assignRows(Iterator first, Iterator last) {
        // For example, {{1, 2}, {3}} gives 2 rows of width 2, stored as 1, 2, 3, 0.
        rows_ = static_cast<std::size_t>(std::distance(first, last));
        width_ = 0;
        for (auto it = first; it != last; ++it) width_ = std::max(width_, it->size());
        values_.assign(rows_ * width_, 0.0f);
        std::size_t r = 0;
        for (auto it = first; it != last; ++it, ++r) std::copy(it->begin(), it->end(), values_.begin() + r * width_);
    }

    std::size_t rows_ = 0;
    std::size_t width_ = 0;
    std::vector<float> values_;
};

}  // namespace vocalith
