// The Python classes and the module function, as the module registers them.
#pragma once

#include "boundary/class.h"

namespace tovi::bindings {

extern py::ClassBinding cognitive_graph_engine_class;
extern py::ClassBinding semantic_vector_index_class;
extern py::ClassBinding text_sanitizer_class;
extern py::ClassBinding engine_manifest_class;

// sanitize_text_content: the record lives for the life of the process.
extern PyMethodDef sanitize_text_content_def;

}  // namespace tovi::bindings
