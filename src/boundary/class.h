// Native classes: instance layout, lazily built heap types, receivers with
// their access flag, and creation of new instances from native state.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "boundary/access_flag.h"
#include "boundary/errors.h"
#include "boundary/python.h"

namespace tovi::py {

// Every instance: the object header, the native state, then the access flag.
template <class State>
struct Instance {
    PyObject_HEAD
    State state;
    AccessFlag access;
};

// The static description of one Python class, filled by named fields, and
// its type object once built.
struct ClassBinding {
    const char* name = nullptr;       // "SemanticVectorIndex"
    const char* signature = nullptr;  // "(dim, _capacity)"; none for EngineManifest
    const char* body = "";            // docstring body
    Py_ssize_t basicsize = 0;
    destructor dealloc = nullptr;
    newfunc constructor = nullptr;  // none: calling the class raises "No constructor defined"
    reprfunc repr = nullptr;        // none: the default repr
    PyMethodDef* methods = nullptr;
    PyGetSetDef* getset = nullptr;  // none: the class has no attributes

    PyTypeObject* type = nullptr;  // built on first need, kept for the process
    std::string doc{};             // built with the type
    std::string qualified_name{};  // "builtins.X": the type keeps pointing at it
};

// Returns the class's type object, building it on first need; nullptr with
// the interpreter's error set when it cannot be built.
PyTypeObject* type_object(ClassBinding& cls);

// As type_object(), for use inside a method: failure is an internal fault.
// Every call checks its receiver's type, so the built type is read inline.
PyTypeObject* build_required_type_object(ClassBinding& cls);
inline PyTypeObject* require_type_object(ClassBinding& cls) {
    return cls.type != nullptr ? cls.type : build_required_type_object(cls);
}

template <class State>
void dealloc_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* instance = reinterpret_cast<Instance<State>*>(self);
    instance->access.~AccessFlag();
    instance->state.~State();
    type->tp_free(self);
    Py_DECREF(type);
}

// A new instance holding `state` (moved in), access flag 0. On failure the
// interpreter's error is set and `state` is left to its owner to destroy.
template <class State>
PyObject* new_instance(ClassBinding& cls, State&& state) {
    PyTypeObject* type = require_type_object(cls);
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return nullptr;
    auto* instance = reinterpret_cast<Instance<State>*>(obj);
    new (&instance->state) State(std::move(state));
    new (&instance->access) AccessFlag();
    return obj;
}

// The receiver of a method call: checks its class, takes the access flag
// (waiting while other threads hold it) and a reference for the whole call,
// and gives both back when it goes out of scope, on every path.
template <class State>
class Receiver {
public:
    Receiver(PyObject* self, ClassBinding& cls, Access access) {
        PyTypeObject* type = require_type_object(cls);
        if (!PyObject_TypeCheck(self, type)) {
            raise_conversion_error(self, cls.name);
            return;
        }
        auto* instance = reinterpret_cast<Instance<State>*>(self);
        if (!instance->access.acquire(access)) return;
        Py_INCREF(self);
        instance_ = instance;
    }
    ~Receiver() {
        if (instance_ == nullptr) return;
        instance_->access.release();
        Py_DECREF(reinterpret_cast<PyObject*>(instance_));
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    explicit operator bool() const { return instance_ != nullptr; }
    State& state() const { return instance_->state; }

private:
    Instance<State>* instance_ = nullptr;
};

// An argument that must be an instance of `cls` (a second object a method
// works on): borrowed for the call. The method takes its access flag with a
// Receiver, the same way as its own, so that waiting for it takes part in
// the flag's deadlock detection.
template <ClassBinding& cls>
struct InstanceOf {
    PyObject* object = nullptr;
};

template <ClassBinding& cls>
bool extract(PyObject* obj, InstanceOf<cls>& out) {
    if (!PyObject_TypeCheck(obj, require_type_object(cls))) {
        raise_conversion_error(obj, cls.name);
        return false;
    }
    out.object = obj;
    return true;
}

}  // namespace tovi::py
