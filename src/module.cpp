// Entry point of tovi_memory_core: one interpreter per process, one module
// object, and the registration of the four classes and the module functions.
#include <atomic>
#include <cstdint>

#include "bindings/classes.h"
#include "boundary/access_flag.h"
#include "boundary/py_ref.h"
#include "boundary/python.h"

namespace {

using tovi::py::Ref;

std::atomic<int64_t> recorded_interpreter{-1};
PyObject* module_object = nullptr;

// Single-phase initialisation: no per-module state, no methods (the
// functions are added during registration), no slots.
PyModuleDef module_def = [] {
    PyModuleDef def{};
    def.m_base = PyModuleDef_HEAD_INIT;
    def.m_name = "tovi_memory_core";
    def.m_doc = "Tovi C++ Core Python 模块入口";
    def.m_size = 0;
    return def;
}();

// Appends `name` to __all__ (creating the list if needed) and sets the attribute.
bool add_to_module(PyObject* module, const char* name, PyObject* value) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    } else if (!PyList_Check(all.get())) {
        tovi::py::raise_conversion_error(all.get(), "PyList");
        return false;
    }
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key || PyList_Append(all.get(), key.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_class(PyObject* module, tovi::py::ClassBinding& cls) {
    PyTypeObject* type = tovi::py::type_object(cls);
    if (type == nullptr) {
        PyObject *exc_type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&exc_type, &value, &tb);
        PyErr_NormalizeException(&exc_type, &value, &tb);
        const Ref owned_type = Ref::steal(exc_type), owned_tb = Ref::steal(tb);
        Ref cause = Ref::steal(value);
        Ref error = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s",
            (std::string("An error occurred while initializing class ") + cls.name).c_str()));
        if (!error) return false;
        if (cause) PyException_SetCause(error.get(), cause.release());
        PyErr_SetObject(PyExc_RuntimeError, error.get());
        return false;
    }
    return add_to_module(module, cls.name, reinterpret_cast<PyObject*>(type));
}

bool register_all(PyObject* module) {
    using namespace tovi::bindings;
    if (!add_class(module, cognitive_graph_engine_class)) return false;
    if (!add_class(module, semantic_vector_index_class)) return false;
    if (!add_class(module, text_sanitizer_class)) return false;
    if (!add_class(module, engine_manifest_class)) return false;
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return false;
    for (PyMethodDef* def : {&sanitize_text_content_def, &set_thread_count_def, &get_thread_count_def,
                             &set_search_pruning_def, &get_search_pruning_def}) {
        Ref function = Ref::steal(PyCFunction_NewEx(def, module, name.get()));
        if (!function || !add_to_module(module, def->ml_name, function.get())) return false;
    }
    // The reconstructors that pickles name, and the pruning counts that
    // benchmarks read: attributes only, not part of __all__.
    for (PyMethodDef* def : {&from_snapshot_def, &new_object_def, &search_pruning_counts_def}) {
        Ref restorer = Ref::steal(PyCFunction_NewEx(def, module, name.get()));
        if (!restorer || PyObject_SetAttrString(module, def->ml_name, restorer.get()) < 0) return false;
    }
    // The package version (pyproject.toml, passed in by the build); an
    // attribute only, not part of __all__.
    return PyModule_AddStringConstant(module, "__version__", TOVI_VERSION) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_tovi_memory_core(void) {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    int64_t expected = -1;
    if (!recorded_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "tovi_memory_core does not support sub-interpreters: "
                        "it can be imported in one interpreter per process only");
        return nullptr;
    }
    if (module_object != nullptr) return Py_NewRef(module_object);
    tovi::py::install_fork_handlers();

    Ref module = Ref::steal(PyModule_Create2(&module_def, 1013));
    if (!module) return nullptr;
    if (!register_all(module.get())) return nullptr;
    if (module_object == nullptr) module_object = Py_NewRef(module.get());
    return Py_NewRef(module_object);
}
