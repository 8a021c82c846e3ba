// Conversion rules: one extract() overload per native type. Each returns
// false with a Python exception set; arg() applies the argument-error rule
// for the parameter's name on top.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary/buffer.h"
#include "boundary/errors.h"
#include "boundary/py_ref.h"
#include "boundary/python.h"

namespace tovi::py {

// Unsigned 64-bit: int, bool, int subclasses and objects with __index__.
bool extract(PyObject* obj, uint64_t& out);
// Signed 64-bit.
bool extract(PyObject* obj, int64_t& out);
// Float: exact floats are read directly, the rest through __float__/__index__.
bool extract(PyObject* obj, double& out);
// 32-bit float: the float rule, then rounded to nearest.
bool extract(PyObject* obj, float& out);
// Optional unsigned: None or an absent slot (nullptr) give nullopt.
bool extract(PyObject* obj, std::optional<uint64_t>& out);
// Truth value: any object, as `bool(obj)` sees it; an absent optional slot
// (nullptr) is false.
struct Truth {
    bool value = false;
};
bool extract(PyObject* obj, Truth& out);
// Owned text: the str's UTF-8 bytes.
bool extract(PyObject* obj, std::string& out);

// Borrowed text: a UTF-8 view valid while the argument is alive.
struct BorrowedText {
    std::string_view utf8;
};
bool extract(PyObject* obj, BorrowedText& out);

// A vector of 32-bit floats from any sequence except str. One-dimensional
// buffers of exact numpy.ndarray, array.array, memoryview, bytes and
// bytearray objects holding floats or integers are read directly, with the
// same values the element-by-element path gives.
bool extract(PyObject* obj, std::vector<float>& out);

// Ids: a sequence of integers by the element rule. One-dimensional integer
// buffers of the array types above are copied straight out of the buffer,
// with the element path's values; one holding a value the id type cannot
// hold takes the element path, so the error is the interpreter's own.
bool extract(PyObject* obj, std::vector<uint64_t>& out);
bool extract(PyObject* obj, std::vector<int64_t>& out);

// Rows of float vectors: a sequence of float vectors. A C-contiguous
// two-dimensional float32/float64 numpy array is read row by row from its
// buffer.
bool extract(PyObject* obj, std::vector<std::vector<float>>& out);

// Rows of float vectors for a batch: a float32 numpy matrix with contiguous
// rows is viewed in place; anything else is converted as a sequence of float
// vectors (the same values: a float32 element is copied unchanged).
class FloatRows {
public:
    size_t count() const { return matrix_.viewed() ? matrix_.rows() : converted_.size(); }
    const float* row(size_t i) const { return matrix_.viewed() ? matrix_.row(i) : converted_[i].data(); }
    size_t length(size_t i) const { return matrix_.viewed() ? matrix_.columns() : converted_[i].size(); }

private:
    friend bool extract(PyObject* obj, FloatRows& out);
    Float32Rows matrix_;
    std::vector<std::vector<float>> converted_;
};
bool extract(PyObject* obj, FloatRows& out);

// A tuple of exactly two items, converted in order.
template <class A, class B>
struct Pair {
    A first;
    B second;
};

// A tuple of exactly three items, converted in order.
template <class A, class B, class C>
struct Triple {
    A first;
    B second;
    C third;
};

// The container part of every sequence rule: refuses str and non-sequences,
// returns a new iterator and the reported length (0 when unknown).
Ref begin_sequence(PyObject* obj, Py_ssize_t& reported_length);

// A tuple of `size` items, else TypeError (not a tuple) or ValueError.
bool check_tuple_of(PyObject* obj, Py_ssize_t size);

template <class A, class B>
bool extract(PyObject* obj, Pair<A, B>& out) {
    if (!check_tuple_of(obj, 2)) return false;
    return extract(PyTuple_GET_ITEM(obj, 0), out.first) && extract(PyTuple_GET_ITEM(obj, 1), out.second);
}

template <class A, class B, class C>
bool extract(PyObject* obj, Triple<A, B, C>& out) {
    if (!check_tuple_of(obj, 3)) return false;
    return extract(PyTuple_GET_ITEM(obj, 0), out.first) && extract(PyTuple_GET_ITEM(obj, 1), out.second) &&
           extract(PyTuple_GET_ITEM(obj, 2), out.third);
}

// A reported length is only a hint: a sequence may report any length and
// yield anything. Room for at most 1 MiB of elements is reserved up front;
// beyond that the array grows as the iteration fills it.
template <class T>
void reserve_for_hint(std::vector<T>& out, Py_ssize_t reported_length) {
    constexpr size_t kMaxReserved = (size_t{1} << 20) / sizeof(T) + 1;
    out.reserve(std::min(static_cast<size_t>(reported_length), kMaxReserved));
}

// Sequence of X, element by element through the iterator.
template <class T>
bool extract_sequence(PyObject* obj, std::vector<T>& out) {
    Py_ssize_t reported_length = 0;
    Ref iter = begin_sequence(obj, reported_length);
    if (!iter) return false;
    out.clear();
    reserve_for_hint(out, reported_length);
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        T value{};
        if (!extract(item.get(), value)) return false;
        out.push_back(std::move(value));
    }
    return !PyErr_Occurred();
}

template <class T>
bool extract(PyObject* obj, std::vector<T>& out) {
    return extract_sequence(obj, out);
}

// Dict of K to V: pairs in the dict's order, guarded against the dict
// changing while its keys and values are converted.
bool dict_next_guarded(PyObject* dict, Py_ssize_t initial_size, Py_ssize_t& remaining, Py_ssize_t& pos,
                       PyObject*& key, PyObject*& value);
bool check_dict(PyObject* obj);

template <class K, class V>
bool extract(PyObject* obj, std::vector<std::pair<K, V>>& out) {
    if (!check_dict(obj)) return false;
    const Py_ssize_t initial = PyDict_GET_SIZE(obj);
    Py_ssize_t remaining = initial, pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    out.clear();
    out.reserve(static_cast<size_t>(initial));  // the dict's own size: real entries
    while (dict_next_guarded(obj, initial, remaining, pos, key, value)) {
        // Converting may run Python code that mutates the dict: hold both.
        const Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
        std::pair<K, V> entry{};
        if (!extract(held_key.get(), entry.first) || !extract(held_value.get(), entry.second)) return false;
        out.push_back(std::move(entry));
    }
    return true;
}

// Optional X: None or an absent slot (nullptr) give nullopt, anything else
// takes X's rule.
template <class T>
bool extract(PyObject* obj, std::optional<T>& out) {
    if (obj == nullptr || obj == Py_None) {
        out.reset();
        return true;
    }
    T value{};
    if (!extract(obj, value)) return false;
    out = std::move(value);
    return true;
}

// An optional parameter left out (an absent slot, nullptr) gives nullopt;
// anything given, None too, takes X's rule, so None is no way to ask for the
// default of a number.
template <class T>
struct Omittable {
    std::optional<T> value;
};

template <class T>
bool extract(PyObject* obj, Omittable<T>& out) {
    if (obj == nullptr) {
        out.value.reset();
        return true;
    }
    T value{};
    if (!extract(obj, value)) return false;
    out.value = std::move(value);
    return true;
}

// Converts parameter `name` by its rule; on failure applies the argument
// error rule and returns false.
template <class T>
bool arg(const char* name, PyObject* obj, T& out) {
    if (extract(obj, out)) return true;
    rewrite_argument_error(name);
    return false;
}

}  // namespace tovi::py
