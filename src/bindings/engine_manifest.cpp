// EngineManifest: a read-only record of five fixed texts.
#include <string>
#include <string_view>

#include "bindings/classes.h"
#include "boundary/errors.h"
#include "boundary/results.h"
#include "graph/manifest.h"

namespace tovi::bindings {

namespace {

using graph::EngineManifest;
using py::Access;
using py::Receiver;

template <std::string EngineManifest::*Field>
PyObject* get_field(PyObject* self, void*) {
    return py::guarded([&]() -> PyObject* {
        Receiver<EngineManifest> manifest(self, engine_manifest_class, Access::Shared);
        if (!manifest) return nullptr;
        return py::built(py::to_python(std::string_view(manifest.state().*Field)));
    });
}

PyObject* manifest_repr(PyObject* self) {
    return py::guarded([&]() -> PyObject* {
        Receiver<EngineManifest> manifest(self, engine_manifest_class, Access::Shared);
        if (!manifest) return nullptr;
        return py::built(py::to_python(std::string_view(graph::manifest_repr(manifest.state()))));
    });
}

PyGetSetDef getset[] = {
    {"version", get_field<&EngineManifest::version>, nullptr, nullptr, nullptr},
    {"fingerprint", get_field<&EngineManifest::fingerprint>, nullptr, nullptr, nullptr},
    {"simd_support", get_field<&EngineManifest::simd_support>, nullptr, nullptr, nullptr},
    {"memory_layout", get_field<&EngineManifest::memory_layout>, nullptr, nullptr, nullptr},
    {"optimization_level", get_field<&EngineManifest::optimization_level>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

py::ClassBinding engine_manifest_class{
    "EngineManifest",
    nullptr,
    "引擎元数据信息",
    sizeof(py::Instance<EngineManifest>),
    py::dealloc_instance<EngineManifest>,
    nullptr,
    manifest_repr,
    nullptr,
    getset,
};

}  // namespace tovi::bindings
