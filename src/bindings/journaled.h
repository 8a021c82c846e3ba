// The one path by which a write of an opened store reaches its journal:
// the write's record is appended (durable when the store syncs) before the
// change is made, and taken back if making the change throws. Objects in
// memory only make the change alone.
//
// `build` returns the write's store::JournalRecord, built only when there is
// a journal; `apply` makes the change (its arguments checked before) and
// returns the call's result. A nullptr from `apply` means the change is made
// and an exception is pending (a signal while the lock was let go): the
// record stays, as the change does.
#pragma once

#include <utility>

#include "boundary/errors.h"
#include "boundary/method.h"
#include "boundary/released.h"
#include "store/directory.h"
#include "store/record.h"

namespace tovi::bindings {

inline const py::Family kWriteFailed{&PyExc_OSError, "写入失败: "};

template <class Build, class Apply>
PyObject* journaled(store::StoreDirectory* directory, Build&& build, Apply&& apply) {
    if (directory == nullptr) return apply();
    if (!directory->writable()) return py::raise_family(kWriteFailed, store::not_writable_error());
    {
        const store::JournalRecord record = build();
        Status appended = Ok{};
        py::Released released(true);  // a write and a sync: I/O
        appended = directory->append(record.kind, record.payload);
        if (!released.restore()) {
            (void)directory->discard_last();
            return nullptr;
        }
        if (!appended) return py::raise_family(kWriteFailed, appended.error());
    }
    try {
        return apply();
    } catch (...) {
        (void)directory->discard_last();
        throw;
    }
}

// checkpoint, sync, close and refresh: refused as a write is on an object
// not opened from a directory; the I/O runs without the interpreter lock.
template <class Operation>
PyObject* store_operation(store::StoreDirectory* directory, const py::Family& family, Operation&& operation) {
    if (directory == nullptr) return py::raise_family(kWriteFailed, store::not_writable_error());
    py::Released released(true);
    Status done = operation(*directory);
    if (!released.restore()) return nullptr;
    // A closed or read-only store refuses these as it refuses every write.
    if (!done && done.error().message() == store::kNotWritable) return py::raise_family(kWriteFailed, done.error());
    return py::result(std::move(done), family);
}

}  // namespace tovi::bindings
