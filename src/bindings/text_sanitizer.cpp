// TextSanitizer and sanitize_text_content: wrappers over the sanitizer core.
//
// The text is read in place from the str's own storage (1, 2 or 4 bytes per
// character) rather than through its UTF-8 form, so a long str costs only the
// characters the sanitizer looks at: nothing is encoded or copied whole.
#include <cstdint>
#include <vector>

#include "bindings/classes.h"
#include "boundary/method.h"
#include "boundary/released.h"
#include "sanitizer/sanitize_text.h"
#include "sanitizer/surrogates.h"

namespace tovi::bindings {

namespace {

struct NoState {};

const py::Entry<0> kNew{.params = {"TextSanitizer.__new__()", {}}};
const py::Entry<1> kSanitize{.params = {"TextSanitizer.sanitize()", {"text"}}, .receiver = &text_sanitizer_class};
const py::Entry<1> kFunction{.params = {"sanitize_text_content()", {"text"}}};

// A str argument read in place: the borrowed-text rule (a str with a UTF-8
// form), viewed through the str's own 1-, 2- or 4-byte storage.
struct StrStorage {
    PyObject* str = nullptr;
    int kind = 0;
    const void* data = nullptr;
    size_t length = 0;
};

// A str holding a lone surrogate has no UTF-8 form: let the interpreter's
// encoder raise its own UnicodeEncodeError (the first surrogate of the str is
// the one found, so the error names the same position).
bool raise_no_utf8_form(PyObject* text) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(text, &size) == nullptr) return false;
    throw py::InternalFault{"a str holding a surrogate was encoded to UTF-8"};
}

// The str's storage in bytes: what decides whether reading it is worth
// letting the interpreter lock go. A str is immutable and the call's
// argument keeps it alive, so its storage may be read without the lock.
double storage_bytes(const StrStorage& text) {
    return static_cast<double>(text.length) * static_cast<double>(text.kind);
}

template <class Unit>
bool free_of_surrogates(const StrStorage& text) {
    py::Released released(py::worth_releasing(storage_bytes(text)));
    const bool free = !sanitizer::contains_surrogate(static_cast<const Unit*>(text.data), text.length);
    (void)released.restore();  // the search never asks for a stop
    return free;
}

// Found by the conversion of arguments through argument-dependent lookup.
// The whole str is checked for surrogates, also beyond the characters the
// sanitizer reads: a str without a UTF-8 form is refused whatever its
// length, as for every other text argument. Only 2- and 4-byte strs can
// hold them.
bool extract(PyObject* obj, StrStorage& out) {
    if (!PyUnicode_Check(obj)) {
        py::raise_conversion_error(obj, "PyString");
        return false;
    }
    if (PyUnicode_READY(obj) < 0) return false;
    out = StrStorage{obj, PyUnicode_KIND(obj), PyUnicode_DATA(obj), static_cast<size_t>(PyUnicode_GET_LENGTH(obj))};
    switch (out.kind) {
        case PyUnicode_1BYTE_KIND:
            return true;
        case PyUnicode_2BYTE_KIND:
            return free_of_surrogates<uint16_t>(out) || raise_no_utf8_form(obj);
        case PyUnicode_4BYTE_KIND:
            return free_of_surrogates<uint32_t>(out) || raise_no_utf8_form(obj);
        default:
            throw py::InternalFault{"str of unknown kind"};
    }
}

// The scan reads at most the first kInputLimit characters; when those are
// worth it, it runs without the interpreter lock. Only the result, at most
// 2,000 characters, is built with it.
template <class Unit>
PyObject* sanitized(const StrStorage& text) {
    std::vector<Unit> units;
    {
        const size_t read = text.length < sanitizer::kInputLimit ? text.length : sanitizer::kInputLimit;
        py::Released released(py::worth_releasing(static_cast<double>(read) * sizeof(Unit)));
        units = sanitizer::sanitize_text(static_cast<const Unit*>(text.data), text.length);
        if (!released.restore()) return nullptr;
    }
    return py::built(PyUnicode_FromKindAndData(text.kind, units.data(), static_cast<Py_ssize_t>(units.size())));
}

PyObject* sanitize(const StrStorage& text) {
    switch (text.kind) {
        case PyUnicode_1BYTE_KIND:
            return sanitized<uint8_t>(text);
        case PyUnicode_2BYTE_KIND:
            return sanitized<uint16_t>(text);
        default:
            return sanitized<uint32_t>(text);
    }
}

PyObject* ts_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return py::call_constructor(kNew, text_sanitizer_class, args, kwargs, [] { return NoState{}; });
}

PyObject* ts_sanitize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<NoState>(kSanitize, self, args, nargs, kwnames,
                                      [](const NoState&, const StrStorage& text) { return sanitize(text); });
}

PyObject* sanitize_text_content(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::call_fastcall<void>(kFunction, nullptr, args, nargs, kwnames,
                                   [](const StrStorage& text) { return sanitize(text); });
}

// A sanitizer holds nothing: it pickles as a new one.
PyObject* ts_reduce(PyObject*, PyObject*) {
    return py::guarded([&]() -> PyObject* { return reduce_to_new_object(text_sanitizer_class); });
}

PyMethodDef methods[] = {
    py::fastcall_method("sanitize", ts_sanitize,
                        "sanitize($self, text)\n--\n\n净化文本：移除 Base64 图片数据"),
    py::noargs_method("__reduce__", ts_reduce, "__reduce__($self)\n--\n\n"),
    {},
};

}  // namespace

py::ClassBinding text_sanitizer_class{
    .name = "TextSanitizer",
    .signature = "()",
    .body = "文本清洗器\n使用正则表达式高效清洗文本内容",
    .basicsize = sizeof(py::Instance<NoState>),
    .dealloc = py::dealloc_instance<NoState>,
    .constructor = ts_new,
    .methods = methods,
};

PyMethodDef sanitize_text_content_def = py::fastcall_method(
    "sanitize_text_content", sanitize_text_content, "sanitize_text_content(text)\n--\n\n模块级辅助函数：清洗文本内容");

}  // namespace tovi::bindings
