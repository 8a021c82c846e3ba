// The conversion rules, and the direct buffer path for array-like vectors.
#include "boundary/convert.h"

#include <cstring>

#include "boundary/py_ref.h"

namespace tovi::py {

bool extract(PyObject* obj, uint64_t& out) {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool extract(PyObject* obj, int64_t& out) {
    static_assert(sizeof(long) == sizeof(int64_t), "PyLong_AsLong must cover 64 bits");
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool extract(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool extract(PyObject* obj, float& out) {
    double wide = 0.0;
    if (!extract(obj, wide)) return false;
    out = static_cast<float>(wide);
    return true;
}

bool extract(PyObject* obj, std::optional<uint64_t>& out) {
    if (obj == nullptr || obj == Py_None) {
        out.reset();
        return true;
    }
    uint64_t value = 0;
    if (!extract(obj, value)) return false;
    out = value;
    return true;
}

bool extract(PyObject* obj, BorrowedText& out) {
    if (!PyUnicode_Check(obj)) {
        raise_conversion_error(obj, "PyString");
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return false;
    out.utf8 = std::string_view(data, static_cast<size_t>(size));
    return true;
}

bool extract(PyObject* obj, std::string& out) {
    BorrowedText text;
    if (!extract(obj, text)) return false;
    out.assign(text.utf8);
    return true;
}

Ref begin_sequence(PyObject* obj, Py_ssize_t& reported_length) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return Ref();
    }
    if (!PySequence_Check(obj)) {
        raise_conversion_error(obj, "Sequence");
        return Ref();
    }
    Py_ssize_t length = PySequence_Size(obj);
    if (length < 0) {
        PyErr_Clear();
        length = 0;
    }
    reported_length = length;
    return Ref::steal(PyObject_GetIter(obj));
}

bool check_tuple_of_three(PyObject* obj) {
    if (!PyTuple_Check(obj)) {
        raise_conversion_error(obj, "PyTuple");
        return false;
    }
    if (PyTuple_GET_SIZE(obj) != 3) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %d, but got tuple of length %zd", 3,
                     PyTuple_GET_SIZE(obj));
        return false;
    }
    return true;
}

bool check_dict(PyObject* obj) {
    if (!PyDict_Check(obj)) {
        raise_conversion_error(obj, "PyDict");
        return false;
    }
    return true;
}

bool dict_next_guarded(PyObject* dict, Py_ssize_t initial_size, Py_ssize_t& remaining, Py_ssize_t& pos,
                       PyObject*& key, PyObject*& value) {
    if (PyDict_GET_SIZE(dict) != initial_size) throw InternalFault{"dictionary changed size during iteration"};
    if (!PyDict_Next(dict, &pos, &key, &value)) return false;
    if (remaining == 0) throw InternalFault{"dictionary keys changed during iteration"};
    --remaining;
    return true;
}

// ---------------------------------------------------------------------------
// Direct buffer reads. Only exact types whose element iteration we know take
// this path, so no user-defined __iter__ or __float__ is ever skipped.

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

inline float element_to_float(const char* p, ElementKind kind, Py_ssize_t itemsize) {
    double value = 0.0;
    switch (kind) {
        case ElementKind::Float:
            if (itemsize == 4) return load<float>(p);
            value = load<double>(p);
            break;
        case ElementKind::Signed:
            value = static_cast<double>(itemsize == 1   ? load<int8_t>(p)
                                        : itemsize == 2 ? load<int16_t>(p)
                                        : itemsize == 4 ? load<int32_t>(p)
                                                        : load<int64_t>(p));
            break;
        case ElementKind::Unsigned:
            value = static_cast<double>(itemsize == 1   ? load<uint8_t>(p)
                                        : itemsize == 2 ? load<uint16_t>(p)
                                        : itemsize == 4 ? load<uint32_t>(p)
                                                        : load<uint64_t>(p));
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

// Reads a one-dimensional buffer; false when the object must take the
// element path instead (no error is left set).
bool try_read_vector_buffer(PyObject* obj, std::vector<float>& out) {
    if (!is_known_array_type(obj)) return false;
    BufferView buffer(obj);
    if (!buffer.acquired()) return false;
    const Py_buffer& view = buffer.view();
    ElementKind kind;
    if (view.ndim != 1 || !parse_format(view.format, view.itemsize, kind)) return false;
    const Py_ssize_t count = view.shape[0];
    out.resize(static_cast<size_t>(count));
    read_strided(static_cast<const char*>(view.buf), count, view.strides[0], kind, view.itemsize, out.data());
    return true;
}

bool try_read_matrix_buffer(PyObject* obj, std::vector<std::vector<float>>& out) {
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

}  // namespace

Float32Rows::Float32Rows(PyObject* obj) {
    if (std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") != 0) return;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
        PyErr_Clear();
        return;
    }
    acquired_ = true;
    ElementKind kind;
    usable_ = view_.ndim == 2 && parse_format(view_.format, view_.itemsize, kind) && kind == ElementKind::Float &&
              view_.itemsize == 4 && view_.strides[1] == 4 && view_.strides[0] >= 0;
}

Float32Rows::~Float32Rows() {
    if (acquired_) PyBuffer_Release(&view_);
}

bool extract(PyObject* obj, std::vector<float>& out) {
    if (try_read_vector_buffer(obj, out)) return true;
    // Lists and tuples are read by index, exactly as their iterators would
    // (a list that shrinks while an element converts ends the loop early).
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        const bool is_list = PyList_CheckExact(obj);
        Py_ssize_t size = is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
        out.clear();
        out.reserve(static_cast<size_t>(size));
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(obj) : size); ++i) {
            PyObject* item = is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
            if (PyFloat_CheckExact(item)) {
                out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
                continue;
            }
            // Converting runs Python code that may drop the list's reference.
            const Ref held = Ref::borrow(item);
            float value = 0.0f;
            if (!extract(held.get(), value)) return false;
            out.push_back(value);
        }
        return true;
    }
    return extract_sequence(obj, out);
}

bool extract(PyObject* obj, std::vector<std::vector<float>>& out) {
    if (try_read_matrix_buffer(obj, out)) return true;
    return extract_sequence(obj, out);
}

}  // namespace tovi::py
