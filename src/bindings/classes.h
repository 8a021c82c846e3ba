// The Python classes and the module functions, as the module registers them.
#pragma once

#include <cstdint>
#include <memory>

#include "boundary/class.h"
#include "snapshot/image.h"

namespace tovi::bindings {

extern py::ClassBinding cognitive_graph_engine_class;
extern py::ClassBinding semantic_vector_index_class;
extern py::ClassBinding text_sanitizer_class;
extern py::ClassBinding engine_manifest_class;

// sanitize_text_content: the record lives for the life of the process.
extern PyMethodDef sanitize_text_content_def;

// set_thread_count and get_thread_count (bindings/module_functions.cpp).
extern PyMethodDef set_thread_count_def;
extern PyMethodDef get_thread_count_def;
// set_search_pruning and get_search_pruning (the same file).
extern PyMethodDef set_search_pruning_def;
extern PyMethodDef get_search_pruning_def;
// _search_pruning_counts: a private attribute for benchmarks.
extern PyMethodDef search_pruning_counts_def;

// Pickling (bindings/pickling.cpp): the private module function that
// rebuilds an index or a graph from its snapshot bytes, and the reduction
// of an image to it for `protocol`. Sections in the `sections` mask whose
// memory `keep_alive` keeps unchanged go out without a copy (protocol 5).
extern PyMethodDef from_snapshot_def;
struct SharedSections {
    std::shared_ptr<const void> keep_alive;
    uint64_t sections = 0;  // bit i: section i
};
PyObject* reduce_image(const snapshot::Image& image, int64_t protocol, const SharedSections& shared = {});
// The same for the classes that hold nothing of their own: a new object by
// class name through the private _new_object.
extern PyMethodDef new_object_def;
PyObject* reduce_to_new_object(py::ClassBinding& cls);

}  // namespace tovi::bindings
