// TextSanitizer and sanitize_text_content: wrappers over the sanitizer core.
//
// The text is read in place from the str's own storage (1, 2 or 4 bytes per
// character) rather than through its UTF-8 form, so a long str costs only the
// characters the sanitizer looks at: nothing is encoded or copied whole.
#include <cstdint>
#include <vector>

#include "bindings/classes.h"
#include "boundary/binding.h"
#include "boundary/errors.h"
#include "boundary/results.h"
#include "sanitizer/sanitize_text.h"
#include "sanitizer/surrogates.h"

namespace tovi::bindings {

namespace {

struct NoState {};

const py::Params<0> kNewParams{"TextSanitizer.__new__()", {}};
const py::Params<1> kSanitizeParams{"TextSanitizer.sanitize()", {"text"}};
const py::Params<1> kFunctionParams{"sanitize_text_content()", {"text"}};

template <class Unit>
PyObject* to_str(int kind, const std::vector<Unit>& units) {
    return py::built(PyUnicode_FromKindAndData(kind, units.data(), static_cast<Py_ssize_t>(units.size())));
}

// A str holding a lone surrogate has no UTF-8 form: let the interpreter's
// encoder raise its own UnicodeEncodeError (the first surrogate of the str is
// the one found, so the error names the same position).
PyObject* raise_no_utf8_form(PyObject* text) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(text, &size) == nullptr) return nullptr;
    throw py::InternalFault{"a str holding a surrogate was encoded to UTF-8"};
}

// The borrowed-text rule for `text`, then sanitize_text on the str's storage.
//
// The whole str is checked for surrogates, also beyond the characters the
// sanitizer reads: a str without a UTF-8 form is refused whatever its length,
// as for every other text argument. Only 2- and 4-byte strs can hold them.
PyObject* sanitize_str(PyObject* text) {
    if (!PyUnicode_Check(text)) {
        py::raise_conversion_error(text, "PyString");
        py::rewrite_argument_error("text");
        return nullptr;
    }
    if (PyUnicode_READY(text) < 0) return nullptr;
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            return to_str(kind, sanitizer::sanitize_text(static_cast<const uint8_t*>(data), length));
        case PyUnicode_2BYTE_KIND: {
            const auto* units = static_cast<const uint16_t*>(data);
            if (sanitizer::contains_surrogate(units, length)) return raise_no_utf8_form(text);
            return to_str(kind, sanitizer::sanitize_text(units, length));
        }
        case PyUnicode_4BYTE_KIND: {
            const auto* units = static_cast<const uint32_t*>(data);
            if (sanitizer::contains_surrogate(units, length)) return raise_no_utf8_form(text);
            return to_str(kind, sanitizer::sanitize_text(units, length));
        }
        default:
            throw py::InternalFault{"str of unknown kind"};
    }
}

PyObject* ts_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return py::guarded([&]() -> PyObject* {
        py::ArgSlots<0> slots;
        if (!py::bind(kNewParams, args, kwargs, slots)) return nullptr;
        return py::new_instance(text_sanitizer_class, NoState{});
    });
}

PyObject* ts_sanitize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::ArgSlots<1> slots;
        if (!py::bind(kSanitizeParams, args, nargs, kwnames, slots)) return nullptr;
        py::Receiver<NoState> sanitizer_(self, text_sanitizer_class, py::Access::Shared);
        if (!sanitizer_) return nullptr;
        return sanitize_str(slots[0]);
    });
}

PyObject* sanitize_text_content(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guarded([&]() -> PyObject* {
        py::ArgSlots<1> slots;
        if (!py::bind(kFunctionParams, args, nargs, kwnames, slots)) return nullptr;
        return sanitize_str(slots[0]);
    });
}

PyMethodDef methods[] = {
    {"sanitize", py::fastcall(ts_sanitize), METH_FASTCALL | METH_KEYWORDS,
     "sanitize($self, text)\n--\n\n净化文本：移除 Base64 图片数据"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

py::ClassBinding text_sanitizer_class{
    "TextSanitizer",
    "()",
    "文本清洗器\n使用正则表达式高效清洗文本内容",
    sizeof(py::Instance<NoState>),
    py::dealloc_instance<NoState>,
    ts_new,
    nullptr,
    methods,
    nullptr,
};

PyMethodDef sanitize_text_content_def = {
    "sanitize_text_content", py::fastcall(sanitize_text_content), METH_FASTCALL | METH_KEYWORDS,
    "sanitize_text_content(text)\n--\n\n模块级辅助函数：清洗文本内容"};

}  // namespace tovi::bindings
