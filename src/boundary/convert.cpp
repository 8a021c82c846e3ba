// The conversion rules.
#include "boundary/convert.h"

#include "boundary/buffer.h"
#include "boundary/py_ref.h"

namespace tovi::py {

bool extract(PyObject* obj, uint64_t& out) {
    // PyNumber_Index accepts int, its subclasses and objects with __index__; a float raises
    // TypeError here.
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // All-ones is both a valid result and the error sentinel, so only a pending error means
    // failure; a negative or too-large value raises OverflowError.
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
    // -1.0 is a legitimate value, so failure is signalled only by a pending error.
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
    // A parameter left out (nullptr) and an explicit None both give nullopt.
    if (obj == nullptr || obj == Py_None) {
        out.reset();
        return true;
    }
    uint64_t value = 0;
    if (!extract(obj, value)) return false;
    out = value;
    return true;
}

bool extract(PyObject* obj, Truth& out) {
    if (obj == nullptr) {
        out.value = false;
        return true;
    }
    // This may run __bool__ or __len__; a negative result means they raised.
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out.value = truth != 0;
    return true;
}

bool extract(PyObject* obj, BorrowedText& out) {
    // str subclasses pass too; any other type raises TypeError naming "PyString".
    if (!PyUnicode_Check(obj)) {
        raise_conversion_error(obj, "PyString");
        return false;
    }
    Py_ssize_t size = 0;
    // The UTF-8 buffer is owned by the str, so the view lives only as long as obj; a string
    // containing lone surrogates fails here.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return false;
    out.utf8 = std::string_view(data, static_cast<size_t>(size));
    return true;
}

bool extract(PyObject* obj, std::string& out) {
    BorrowedText text;
    if (!extract(obj, text)) return false;
    // Copied out so the text outlives the argument.
    out.assign(text.utf8);
    return true;
}

Ref begin_sequence(PyObject* obj, Py_ssize_t& reported_length) {
    // str is itself a sequence, so it has to be refused before the sequence check, or each
    // character would become an element.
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
        // The length is only a reservation hint, so a failing __len__ is cleared and treated as 0
        // rather than failing the conversion.
        PyErr_Clear();
        length = 0;
    }
    reported_length = length;
    return Ref::steal(PyObject_GetIter(obj));
}

bool check_tuple_of(PyObject* obj, Py_ssize_t size) {
    if (!PyTuple_Check(obj)) {
        raise_conversion_error(obj, "PyTuple");
        return false;
    }
    if (PyTuple_GET_SIZE(obj) != size) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd", size,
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
    // Size is checked before every step; a change throws a C++ InternalFault rather than setting a
    // Python error.
    if (PyDict_GET_SIZE(dict) != initial_size) throw InternalFault{"dictionary changed size during iteration"};
    if (!PyDict_Next(dict, &pos, &key, &value)) return false;
    // More entries than the initial size, with the size unchanged, means keys were replaced while
    // iterating.
    if (remaining == 0) throw InternalFault{"dictionary keys changed during iteration"};
    --remaining;
    return true;
}

bool extract(PyObject* obj, std::vector<float>& out) {
    // Lists and tuples are read by index, exactly as their iterators would
    // (a list that shrinks while an element converts ends the loop early).
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // Only exact lists and tuples take this path; subclasses go through the iterator, so an
        // overriding __iter__ is honoured.
        const bool is_list = PyList_CheckExact(obj);
        Py_ssize_t size = is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
        out.clear();
        out.reserve(static_cast<size_t>(size));
        // A list's size is read again on each pass. For example, if the second of three items
        // clears the list while converting, the loop stops with two values; a tuple's size cannot
        // change.
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(obj) : size); ++i) {
            PyObject* item = is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
            // An exact float runs no Python code, so it needs no held reference.
            if (PyFloat_CheckExact(item)) {
                out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
                continue;
            }
            // Converting runs Python code that may drop the list's reference.
            const Ref held = Ref::borrow(item);
            float value = 0.0f;
            // On failure out keeps the values converted so far.
            if (!extract(held.get(), value)) return false;
            out.push_back(value);
        }
        return true;
    }
    // A false result here carries no error and just means the object was not a readable buffer.
    if (read_vector_buffer(obj, out)) return true;
    return extract_sequence(obj, out);
}

bool extract(PyObject* obj, std::vector<uint64_t>& out) {
    // An integer buffer holding a value that does not fit returns false, so the element path
    // raises the interpreter's own error.
    if (read_integer_buffer(obj, out)) return true;
    return extract_sequence(obj, out);
}

bool extract(PyObject* obj, std::vector<int64_t>& out) {
    if (read_integer_buffer(obj, out)) return true;
    return extract_sequence(obj, out);
}

bool extract(PyObject* obj, std::vector<std::vector<float>>& out) {
    if (read_matrix_buffer(obj, out)) return true;
    return extract_sequence(obj, out);
}

bool extract(PyObject* obj, FloatRows& out) {
    // The float32 matrix is viewed in place, so none of its rows are copied; anything else is
    // converted into converted_.
    if (out.matrix_.view(obj)) return true;
    return extract(obj, out.converted_);
}

}  // namespace tovi::py
