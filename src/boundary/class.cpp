// Building the heap types of the native classes.
#include "boundary/class.h"

#include <cstring>
#include <vector>

#include "boundary/py_ref.h"

namespace tovi::py {

namespace {

// Installed as tp_new for a class with no constructor, so calling the class raises TypeError
// instead of creating an instance.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

// PyType_FromSpec keeps only the docstring's body in tp_doc; the type's
// __text_signature__ is read from tp_doc, so the full text is put back.
bool restore_signature_doc(PyTypeObject* type, const std::string& doc) {
    // One byte more than the text for the terminating nul; allocated with PyObject_Malloc to match
    // the PyObject_Free that releases the old tp_doc below.
    char* copy = static_cast<char*>(PyObject_Malloc(doc.size() + 1));
    if (copy == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(copy, doc.c_str(), doc.size() + 1);
    // Only reached once the copy exists, so on allocation failure the type keeps its old doc.
    PyObject_Free(const_cast<char*>(type->tp_doc));
    type->tp_doc = copy;
    return true;
}

}  // namespace

PyTypeObject* type_object(ClassBinding& cls) {
    // The built type is cached in the binding, so every later call returns it without rebuilding.
    if (cls.type != nullptr) return cls.type;

    // With name "SemanticVectorIndex" and signature "(dim, _capacity)" the text is
    // "SemanticVectorIndex(dim, _capacity)\n--\n\n" followed by the body; without a signature it
    // is the body alone.
    std::string doc = cls.signature != nullptr
                          ? std::string(cls.name) + cls.signature + "\n--\n\n" + cls.body
                          : std::string(cls.body);
    // tp_doc is read as a C string, so an embedded nul would silently cut the text short.
    if (doc.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
        return nullptr;
    }
    cls.qualified_name = std::string("builtins.") + cls.name;

    // The list holds only the slots the binding sets and ends with the {0, nullptr} terminator.
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(cls.dealloc)});
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(cls.constructor != nullptr ? cls.constructor : no_constructor)});
    if (cls.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(cls.repr)});
    if (cls.methods != nullptr) slots.push_back({Py_tp_methods, cls.methods});
    if (cls.getset != nullptr) slots.push_back({Py_tp_getset, cls.getset});
    slots.push_back({0, nullptr});

    // The flags carry no Py_TPFLAGS_BASETYPE, so the class cannot be subclassed.
    PyType_Spec spec{cls.qualified_name.c_str(), static_cast<int>(cls.basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    Ref type = Ref::steal(PyType_FromSpec(&spec));
    if (!type) return nullptr;
    auto* type_obj = reinterpret_cast<PyTypeObject*>(type.get());
    // On failure the Ref drops the new type and the memory error stays set.
    if (cls.signature != nullptr && !restore_signature_doc(type_obj, doc)) return nullptr;
    if (cls.type != nullptr) return cls.type;  // built meanwhile by a re-entrant call: keep the first
    cls.doc = std::move(doc);
    // Ownership passes from the Ref to the binding, which keeps the type for the life of the
    // process.
    cls.type = reinterpret_cast<PyTypeObject*>(type.release());
    return cls.type;
}

PyTypeObject* build_required_type_object(ClassBinding& cls) {
    PyTypeObject* type = type_object(cls);
    if (type == nullptr) {
        // The interpreter's error is cleared because the failure is reported as a C++
        // InternalFault naming the class instead.
        PyErr_Clear();
        throw InternalFault{std::string("failed to create type object for ") + cls.name};
    }
    return type;
}

}  // namespace tovi::py
