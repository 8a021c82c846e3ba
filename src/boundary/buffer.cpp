// Direct reads of numeric buffers, with the element path's values.
#include "boundary/buffer.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace tovi::py {

namespace {

enum class ElementKind { Signed, Unsigned, Float, Bool };

bool is_known_array_type(PyObject* obj) {
    if (PyBytes_CheckExact(obj) || PyByteArray_CheckExact(obj) || PyMemoryView_Check(obj)) return true;
    const char* name = Py_TYPE(obj)->tp_name;
    return std::strcmp(name, "numpy.ndarray") == 0 || std::strcmp(name, "array.array") == 0;
}

// Understands the struct-module formats of native little-endian scalars.
bool parse_format(const char* format, Py_ssize_t itemsize, ElementKind& kind) {
    if (format == nullptr) format = "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (format[0] == '\0' || format[1] != '\0') return false;
    switch (format[0]) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            kind = ElementKind::Signed;
            return itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            kind = ElementKind::Unsigned;
            return itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8;
        case 'f': case 'd':
            kind = ElementKind::Float;
            return itemsize == 4 || itemsize == 8;
        case '?':
            kind = ElementKind::Bool;
            return itemsize == 1;
        default:
            return false;
    }
}

// One element as the element-by-element path would see it: integers become
// Python ints and then doubles, floats are widened to double, and the double
// is rounded to float32 last.
template <class T>
inline T load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// An integer of 1, 2, 4 or 8 bytes, signed or not, as a double.
template <class I8, class I16, class I32, class I64>
inline double load_integer(const char* p, Py_ssize_t itemsize) {
    switch (itemsize) {
        case 1: return static_cast<double>(load<I8>(p));
        case 2: return static_cast<double>(load<I16>(p));
        case 4: return static_cast<double>(load<I32>(p));
        default: return static_cast<double>(load<I64>(p));
    }
}

inline float element_to_float(const char* p, ElementKind kind, Py_ssize_t itemsize) {
    double value = 0.0;
    switch (kind) {
        case ElementKind::Float:
            if (itemsize == 4) return load<float>(p);
            value = load<double>(p);
            break;
        case ElementKind::Signed:
            value = load_integer<int8_t, int16_t, int32_t, int64_t>(p, itemsize);
            break;
        case ElementKind::Unsigned:
            value = load_integer<uint8_t, uint16_t, uint32_t, uint64_t>(p, itemsize);
            break;
        case ElementKind::Bool:
            value = *p != 0 ? 1.0 : 0.0;
            break;
    }
    return static_cast<float>(value);
}

void read_strided(const char* base, Py_ssize_t count, Py_ssize_t stride, ElementKind kind, Py_ssize_t itemsize,
                  float* out) {
    if (count == 0) return;  // an empty buffer may have no memory at all: base and out can be null
    if (kind == ElementKind::Float && itemsize == 4 && stride == 4) {
        std::memcpy(out, base, static_cast<size_t>(count) * 4);
        return;
    }
    if (kind == ElementKind::Float && itemsize == 8) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            double d;
            std::memcpy(&d, base + i * stride, 8);
            out[i] = static_cast<float>(d);
        }
        return;
    }
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = element_to_float(base + i * stride, kind, itemsize);
}

// A buffer view released on every path.
class BufferView {
public:
    explicit BufferView(PyObject* obj) {
        acquired_ = PyObject_GetBuffer(obj, &view_, PyBUF_FORMAT | PyBUF_STRIDES) == 0;
        if (!acquired_) PyErr_Clear();
    }
    ~BufferView() {
        if (acquired_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    bool acquired() const { return acquired_; }
    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool acquired_ = false;
};

// Hands the one-dimensional numeric buffer of an exact known array type to
// `read(view, kind)`; false, with no error set, for anything else.
template <class Read>
bool with_vector_buffer(PyObject* obj, Read&& read) {
    if (!is_known_array_type(obj)) return false;
    BufferView buffer(obj);
    if (!buffer.acquired()) return false;
    const Py_buffer& view = buffer.view();
    ElementKind kind;
    if (view.ndim != 1 || !parse_format(view.format, view.itemsize, kind)) return false;
    return std::forward<Read>(read)(view, kind);
}

// Stops at the first value Target cannot hold: the caller then leaves the
// whole sequence to the element path, which fails on that same value.
template <class Source, class Target>
bool copy_integers(const char* base, Py_ssize_t count, Py_ssize_t stride, Target* out) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Source value = load<Source>(base + i * stride);
        if (!std::in_range<Target>(value)) return false;
        out[i] = static_cast<Target>(value);
    }
    return true;
}

template <class Target>
bool read_integers(PyObject* obj, std::vector<Target>& out) {
    return with_vector_buffer(obj, [&](const Py_buffer& view, ElementKind kind) {
        // Float elements fail or truncate by the interpreter's rules, and
        // numpy's bool scalars are not plain integers: both stay on the
        // element path.
        if (kind != ElementKind::Signed && kind != ElementKind::Unsigned) return false;
        const Py_ssize_t count = view.shape[0];
        out.resize(static_cast<size_t>(count));
        const char* base = static_cast<const char*>(view.buf);
        const Py_ssize_t stride = view.strides[0];
        Target* target = out.data();
        const bool is_signed = kind == ElementKind::Signed;
        switch (view.itemsize) {
            case 1:
                return is_signed ? copy_integers<int8_t>(base, count, stride, target)
                                 : copy_integers<uint8_t>(base, count, stride, target);
            case 2:
                return is_signed ? copy_integers<int16_t>(base, count, stride, target)
                                 : copy_integers<uint16_t>(base, count, stride, target);
            case 4:
                return is_signed ? copy_integers<int32_t>(base, count, stride, target)
                                 : copy_integers<uint32_t>(base, count, stride, target);
            default:
                return is_signed ? copy_integers<int64_t>(base, count, stride, target)
                                 : copy_integers<uint64_t>(base, count, stride, target);
        }
    });
}

}  // namespace

bool read_vector_buffer(PyObject* obj, std::vector<float>& out) {
    return with_vector_buffer(obj, [&](const Py_buffer& view, ElementKind kind) {
        const Py_ssize_t count = view.shape[0];
        out.resize(static_cast<size_t>(count));
        read_strided(static_cast<const char*>(view.buf), count, view.strides[0], kind, view.itemsize,
                     out.data());
        return true;
    });
}

bool read_integer_buffer(PyObject* obj, std::vector<uint64_t>& out) { return read_integers(obj, out); }

bool read_integer_buffer(PyObject* obj, std::vector<int64_t>& out) { return read_integers(obj, out); }

bool read_matrix_buffer(PyObject* obj, std::vector<std::vector<float>>& out) {
    if (std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") != 0) return false;
    BufferView buffer(obj);
    if (!buffer.acquired()) return false;
    const Py_buffer& view = buffer.view();
    ElementKind kind;
    if (view.ndim != 2 || !parse_format(view.format, view.itemsize, kind)) return false;
    const Py_ssize_t rows = view.shape[0], columns = view.shape[1];
    out.clear();
    out.resize(static_cast<size_t>(rows));
    const char* base = static_cast<const char*>(view.buf);
    for (Py_ssize_t r = 0; r < rows; ++r) {
        out[static_cast<size_t>(r)].resize(static_cast<size_t>(columns));
        read_strided(base + r * view.strides[0], columns, view.strides[1], kind, view.itemsize,
                     out[static_cast<size_t>(r)].data());
    }
    return true;
}

bool Float32Rows::view(PyObject* obj) {
    release();
    if (std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") != 0) return false;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
        PyErr_Clear();
        return false;
    }
    acquired_ = true;
    ElementKind kind;
    if (view_.ndim == 2 && parse_format(view_.format, view_.itemsize, kind) && kind == ElementKind::Float &&
        view_.itemsize == 4 && view_.strides[1] == 4 && view_.strides[0] >= 0 &&
        // Rows are read as floats in place: an array unpickled from a
        // buffer may start at any byte, and is then copied instead.
        reinterpret_cast<uintptr_t>(view_.buf) % alignof(float) == 0 && view_.strides[0] % alignof(float) == 0) {
        return true;
    }
    release();
    return false;
}

void Float32Rows::release() {
    if (acquired_) PyBuffer_Release(&view_);
    acquired_ = false;
}

}  // namespace tovi::py
