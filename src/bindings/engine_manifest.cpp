// EngineManifest: a read-only record of five fixed texts.
#include <string>
#include <string_view>

#include "bindings/classes.h"
#include "boundary/method.h"
#include "graph/manifest.h"

namespace tovi::bindings {

namespace {

using graph::EngineManifest;

// The one entry shared by every getter and by the repr. It takes no parameters and names
// engine_manifest_class as its receiver, so py::call_noargs can check self against that class
// before any lambda reads the manifest.
const py::Entry<0> kAttribute{.params = {"EngineManifest", {}}, .receiver = &engine_manifest_class};

// One getter per text member, picked by a pointer to member. For example,
// get_field<&EngineManifest::version> hands the version text to call_noargs as a string_view,
// which becomes the attribute's value.
template <std::string EngineManifest::*Field>
PyObject* get_field(PyObject* self, void*) {
    return py::call_noargs<EngineManifest>(kAttribute, self, [](const EngineManifest& manifest) {
        return std::string_view(manifest.*Field);
    });
}

PyObject* manifest_repr(PyObject* self) {
    return py::call_noargs<EngineManifest>(kAttribute, self, [](const EngineManifest& manifest) {
        return graph::manifest_repr(manifest);
    });
}

// A getter without setter and without docstring.
template <std::string EngineManifest::*Field>
constexpr PyGetSetDef read_only(const char* name) {
    // Value-initialized, so the setter, docstring and closure stay null. With a null setter,
    // assigning the attribute raises AttributeError.
    PyGetSetDef attribute{};
    attribute.name = name;
    attribute.get = get_field<Field>;
    return attribute;
}

// A manifest's texts are fixed: it pickles as a new one.
PyObject* manifest_reduce(PyObject*, PyObject*) {
    // Pickling yields a call of _new_object with the class name, so unpickling builds a fresh
    // manifest through graph::make_manifest. No field values are stored.
    return py::guarded([&]() -> PyObject* { return reduce_to_new_object(engine_manifest_class); });
}

// Only __reduce__ is added here. The empty entry ends the table.
PyMethodDef methods[] = {
    py::noargs_method("__reduce__", manifest_reduce, "__reduce__($self)\n--\n\n"),
    {},
};

// Five read-only attributes, one per text. The trailing empty entry ends the table.
PyGetSetDef getset[] = {
    read_only<&EngineManifest::version>("version"),
    read_only<&EngineManifest::fingerprint>("fingerprint"),
    read_only<&EngineManifest::simd_support>("simd_support"),
    read_only<&EngineManifest::memory_layout>("memory_layout"),
    read_only<&EngineManifest::optimization_level>("optimization_level"),
    {},
};

}  // namespace

// Sized for py::Instance<EngineManifest> and freed by dealloc_instance of the same type. The class
// defines no constructor entry, so _new_object builds its instances.
py::ClassBinding engine_manifest_class{
    .name = "EngineManifest",
    .body = "引擎元数据信息",
    .basicsize = sizeof(py::Instance<EngineManifest>),
    .dealloc = py::dealloc_instance<EngineManifest>,
    .repr = manifest_repr,
    .methods = methods,
    .getset = getset,
};

}  // namespace tovi::bindings
