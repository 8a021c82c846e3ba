// EngineManifest: a read-only record of five fixed texts.
#include "bindings/classes.h"

namespace tovi::bindings {

namespace {

struct ManifestPlaceholder {};

}  // namespace

py::ClassBinding engine_manifest_class{
    "EngineManifest",
    nullptr,
    "引擎元数据信息",
    sizeof(py::Instance<ManifestPlaceholder>),
    py::dealloc_instance<ManifestPlaceholder>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace tovi::bindings
