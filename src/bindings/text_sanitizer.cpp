// TextSanitizer and sanitize_text_content: wrappers over the sanitizer core.
#include "bindings/classes.h"
#include "boundary/binding.h"
#include "boundary/errors.h"

namespace tovi::bindings {

namespace {

struct NoState {};

PyObject* not_built(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return py::guarded([&]() -> PyObject* { throw py::InternalFault{"TextSanitizer is not built yet"}; });
}

PyMethodDef methods[] = {
    {"sanitize", py::fastcall(not_built), METH_FASTCALL | METH_KEYWORDS,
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
    nullptr,
    nullptr,
    methods,
    nullptr,
};

PyMethodDef sanitize_text_content_def = {
    "sanitize_text_content", py::fastcall(not_built), METH_FASTCALL | METH_KEYWORDS,
    "sanitize_text_content(text)\n--\n\n模块级辅助函数：清洗文本内容"};

}  // namespace tovi::bindings
