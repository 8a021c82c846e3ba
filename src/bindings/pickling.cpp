// Pickling and copying through snapshots.
//
// The index and the graph reduce to the private module function
// _from_snapshot with the bytes of their snapshot: one bytes object holding
// the whole image for protocols up to 4 (and copy, deepcopy), or the header
// and one pickle.PickleBuffer per section for protocol 5, which a pickler
// with a buffer_callback sends out of band. For protocol 5 the index shares
// its columns (copy-on-write): their buffers point into its own memory,
// which its next change leaves to them, copying what they still hold;
// other sections are copied into bytes objects. _from_snapshot checks the header and every
// section checksum as a load does; bytes that cannot change (the bytes
// objects an unpickler makes, the sections shared by another object) are
// read in place until the first change of the new index, others (a
// bytearray, even through a read-only view) are copied.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/classes.h"
#include "bindings/store_objects.h"
#include "boundary/method.h"
#include "boundary/py_ref.h"
#include "snapshot/graph_snapshot.h"
#include "snapshot/image.h"
#include "snapshot/index_snapshot.h"
#include "snapshot/reader.h"
#include "graph/manifest.h"
#include "vector_index/anchor_store.h"

namespace tovi::bindings {

namespace {

using py::Ref;

constexpr int kOutOfBandProtocol = 5;

const py::Family kRestoreFailed{&PyExc_OSError, "加载失败: "};

// The module's own _from_snapshot: pickle stores it by name and checks that
// the name finds this very object.
PyObject* restorer() {
    Ref module = Ref::steal(py::built(PyImport_ImportModule("tovi_memory_core")));
    return py::built(PyObject_GetAttrString(module.get(), from_snapshot_def.ml_name));
}

PyObject* bytes_of(std::string_view data) {
    return py::built(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

// A read-only buffer over one section of a live object's memory, kept alive
// and unchanged by a shared owner (the object copies on its next change
// whatever is still held).
struct SectionBuffer {
    PyObject_HEAD
    const char* data;
    Py_ssize_t size;
    std::shared_ptr<const void>* keep_alive;
};

int section_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* section = reinterpret_cast<SectionBuffer*>(self);
    return PyBuffer_FillInfo(view, self, const_cast<char*>(section->data), section->size, 1, flags);
}

void section_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<SectionBuffer*>(self)->keep_alive;
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot section_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(section_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(section_dealloc)},
    {0, nullptr},
};

PyType_Spec section_spec = {"tovi_memory_core._SnapshotSection", sizeof(SectionBuffer), 0, Py_TPFLAGS_DEFAULT,
                            section_slots};

// The type, built once and kept for the process.
PyTypeObject* section_type() {
    static PyObject* type = py::built(PyType_FromSpec(&section_spec));
    return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* new_section_buffer(std::string_view data, const std::shared_ptr<const void>& keep_alive) {
    PyTypeObject* type = section_type();
    Ref object = Ref::steal(py::built(type->tp_alloc(type, 0)));
    auto* section = reinterpret_cast<SectionBuffer*>(object.get());
    section->data = data.data();
    section->size = static_cast<Py_ssize_t>(data.size());
    section->keep_alive = new std::shared_ptr<const void>(keep_alive);
    return object.release();
}

}  // namespace

PyObject* reduce_image(const snapshot::Image& image, int64_t protocol, const SharedSections& shared) {
    Ref function = Ref::steal(restorer());
    Ref args;
    if (protocol >= kOutOfBandProtocol) {
        args = Ref::steal(py::built(PyTuple_New(static_cast<Py_ssize_t>(1 + image.sections.size()))));
        PyTuple_SET_ITEM(args.get(), 0, bytes_of(snapshot::encode_header(snapshot::checksummed_header(image))));
        for (size_t i = 0; i < image.sections.size(); ++i) {
            const uint64_t length = image.header.sections[i].length;
            const std::vector<std::string_view>& pieces = image.sections[i].pieces;
            if (shared.keep_alive != nullptr && (shared.sections >> i & 1u) != 0 && pieces.size() <= 1) {
                // The object's own memory, with no copy.
                Ref buffer = Ref::steal(new_section_buffer(pieces.empty() ? std::string_view() : pieces[0],
                                                          shared.keep_alive));
                PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(1 + i),
                                 py::built(PyPickleBuffer_FromObject(buffer.get())));
                continue;
            }
            Ref section = Ref::steal(
                py::built(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)), "the pickled snapshot"));
            char* out = PyBytes_AS_STRING(section.get());
            for (std::string_view piece : image.sections[i].pieces) {
                if (piece.empty()) continue;
                std::memcpy(out, piece.data(), piece.size());
                out += piece.size();
            }
            PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(1 + i),
                             py::built(PyPickleBuffer_FromObject(section.get())));
        }
    } else {
        Ref whole = Ref::steal(
            py::built(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(image.header.file_length)),
                      "the pickled snapshot"));
        snapshot::copy_image(image, PyBytes_AS_STRING(whole.get()));
        args = Ref::steal(py::built(PyTuple_Pack(1, whole.get())));
    }
    return py::built(PyTuple_Pack(2, function.get(), args.get()));
}

namespace {

// Buffer views of the arguments. A restored index may read from them until
// its first change, so they live as long as it needs them; the last owner
// may let go of them wherever it is, so releasing takes the interpreter
// lock first.
class Views {
public:
    ~Views() {
        if (views_.empty()) return;
        const PyGILState_STATE state = PyGILState_Ensure();
        for (Py_buffer& view : views_) PyBuffer_Release(&view);
        PyGILState_Release(state);
    }
    // The bytes of `obj` (any contiguous buffer), or false with the
    // interpreter's TypeError set.
    bool add(PyObject* obj) {
        Py_buffer view{};
        if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS) != 0) return false;
        views_.push_back(view);
        return true;
    }
    std::string_view bytes(size_t i) const {
        return {static_cast<const char*>(views_[i].buf), static_cast<size_t>(views_[i].len)};
    }
    size_t size() const { return views_.size(); }
    // Whether nobody can change the bytes while the index may read them:
    // only bytes objects and the sections another object of this module
    // shares (copy-on-write) promise that, or views of them. A read-only
    // view says nothing of its exporter: a memoryview made read-only over a
    // bytearray still changes when the bytearray does.
    bool immutable() const {
        for (const Py_buffer& view : views_) {
            PyObject* exporter = view.obj;
            while (exporter != nullptr && PyMemoryView_Check(exporter)) exporter = PyMemoryView_GET_BASE(exporter);
            if (exporter == nullptr || !(PyBytes_CheckExact(exporter) || Py_TYPE(exporter) == section_type())) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<Py_buffer> views_;
};

PyObject* raise_restore(Error error) {
    return py::raise_family(kRestoreFailed, Error::with_cause(snapshot::kReadContext, std::move(error)));
}

template <class Store, class Object, class Load>
PyObject* restore(const std::shared_ptr<Views>& views, snapshot::Kind kind, py::ClassBinding& cls, Load&& load) {
    std::vector<std::string_view> sections;
    for (size_t i = 1; i < views->size(); ++i) sections.push_back(views->bytes(i));
    Result<snapshot::SnapshotReader> reader =
        snapshot::SnapshotReader::from_memory(views->bytes(0), sections, kind, views);
    if (!reader) return raise_restore(reader.take_error());
    Result<Store> store = load(reader.value());
    if (!store) return raise_restore(store.take_error());
    return py::new_instance(cls, Object(std::move(store.value())));
}

PyObject* from_snapshot(PyObject*, PyObject* args) {
    return py::guarded([&]() -> PyObject* {
        py::prepare_exception_state();
        try {
            auto views = std::make_shared<Views>();
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
                if (!views->add(PyTuple_GET_ITEM(args, i))) return nullptr;
            }
            if (views->size() == 0) {
                PyErr_SetString(PyExc_TypeError, "_from_snapshot() takes the bytes of a snapshot");
                return nullptr;
            }
            uint32_t kind = 0;
            if (views->bytes(0).size() >= 16) std::memcpy(&kind, views->bytes(0).data() + 12, sizeof kind);
            if (kind == static_cast<uint32_t>(snapshot::Kind::Graph)) {
                return restore<graph::GraphStore, GraphObject>(views, snapshot::Kind::Graph, cognitive_graph_engine_class,
                                                  [](snapshot::SnapshotReader& reader) {
                                                      return snapshot::graph_from_snapshot(reader);
                                                  });
            }
            // Bytes nobody can change are read in place, as a mapped file
            // is, and anything else is copied (with the interpreter lock
            // held, so nothing changes them while they are checked and
            // copied); a pickle is trusted for the id map as it is for the
            // code it may run, but every checksum is checked.
            const snapshot::IndexLoad how{.borrow = views->immutable(), .check_vectors = true, .verify_id_map = false};
            return restore<vector_index::AnchorStore, IndexObject>(
                views, snapshot::Kind::VectorIndex, semantic_vector_index_class,
                [&](snapshot::SnapshotReader& reader) { return snapshot::index_from_snapshot(reader, how); });
        } catch (const AllocationFailure& e) {
            return py::raise_out_of_memory(e.what(), "_from_snapshot()");
        } catch (const std::bad_alloc&) {
            return py::raise_out_of_memory("the snapshot", "_from_snapshot()");
        }
    });
}

}  // namespace

// The objects that hold nothing of their own: a new one by class name.
PyObject* new_object(PyObject*, PyObject* name) {
    return py::guarded([&]() -> PyObject* {
        const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        if (text != nullptr && std::strcmp(text, text_sanitizer_class.name) == 0) {
            return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(py::require_type_object(text_sanitizer_class)));
        }
        if (text != nullptr && std::strcmp(text, engine_manifest_class.name) == 0) {
            return py::new_instance(engine_manifest_class, graph::make_manifest());
        }
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "_new_object() takes \"TextSanitizer\" or \"EngineManifest\"");
        return nullptr;
    });
}

PyObject* reduce_to_new_object(py::ClassBinding& cls) {
    Ref module = Ref::steal(py::built(PyImport_ImportModule("tovi_memory_core")));
    Ref function = Ref::steal(py::built(PyObject_GetAttrString(module.get(), new_object_def.ml_name)));
    return py::built(Py_BuildValue("(O(s))", function.get(), cls.name));
}

PyMethodDef new_object_def = {"_new_object", new_object, METH_O, "_new_object(name)\n--\n\n"};

PyMethodDef from_snapshot_def = {"_from_snapshot", from_snapshot, METH_VARARGS,
                                 "_from_snapshot(header, *sections)\n--\n\n"};

}  // namespace tovi::bindings
