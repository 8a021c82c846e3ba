// Array-like vectors read straight from their buffers: exact numpy.ndarray,
// array.array, memoryview, bytes and bytearray objects holding floats or
// integers give exactly the values the element-by-element conversion would,
// without an element object each. Only exact types whose element iteration
// is known take this path, so no user-defined __iter__ or __float__ is ever
// skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "boundary/python.h"

namespace tovi::py {

// A one-dimensional buffer of numbers read into `out`. False, with no error
// set, when `obj` must take the element path instead.
bool read_vector_buffer(PyObject* obj, std::vector<float>& out);

// A one-dimensional buffer of integers of the same array types copied into
// `out`. False, with no error set, when `obj` must take the element path: a
// float, bool or unknown format, and also any element the target type cannot
// hold, so that the element path raises the interpreter's own error for it.
// The values are copied, never viewed: the array may be written once the
// interpreter lock is released.
bool read_integer_buffer(PyObject* obj, std::vector<uint64_t>& out);
bool read_integer_buffer(PyObject* obj, std::vector<int64_t>& out);

// A two-dimensional numpy array of numbers read row by row. False, with no
// error set, otherwise.
bool read_matrix_buffer(PyObject* obj, std::vector<std::vector<float>>& out);

// A two-dimensional float32 numpy array whose rows are contiguous, viewed in
// place for as long as this object lives.
class Float32Rows {
public:
    Float32Rows() = default;
    ~Float32Rows() { release(); }
    Float32Rows(const Float32Rows&) = delete;
    Float32Rows& operator=(const Float32Rows&) = delete;

    // Views `obj` when it is such an array; false (no error set) otherwise.
    bool view(PyObject* obj);
    bool viewed() const { return acquired_; }

    size_t rows() const { return static_cast<size_t>(view_.shape[0]); }
    size_t columns() const { return static_cast<size_t>(view_.shape[1]); }
    const float* row(size_t i) const {
        return reinterpret_cast<const float*>(static_cast<const char*>(view_.buf) +
                                              static_cast<Py_ssize_t>(i) * view_.strides[0]);
    }

private:
    void release();

    Py_buffer view_{};
    bool acquired_ = false;
};

}  // namespace tovi::py
