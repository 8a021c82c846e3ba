// The temporary file a replacement is written into before it takes the
// target's place, and the removal of such files that a killed save left.
//
// A temporary file is locked (flock) from its creation until the rename
// that puts it in place, and the lock dies with its process. So a file of a
// target's temporary pattern that nobody holds locked belongs to no save in
// progress: its save was killed between naming it and renaming it (or, for
// named temporary files, at any moment), and it can go.
#pragma once

#include <string>

#include "support/error.h"
#include "support/file_io.h"

namespace tovi {

// The directory part of `path` ("." for a bare name) and its last component.
std::string parent_of(const std::string& path);
std::string name_of(const std::string& path);

struct Temporary {
    std::string path;  // empty while the file has no name
    UniqueFd fd;       // for writing
    UniqueFd lock;     // the same open file, holding the lock until the rename is done
};

// A new temporary file beside `target`, locked: unnamed (O_TMPFILE) where
// the file system allows it, so that a process killed while writing leaves
// nothing behind; otherwise a fresh named file `.{name}.{pid}.{n}.tmp`.
Result<Temporary> create_temporary(const std::string& target);

// Gives the complete unnamed file a name of that pattern beside `target`,
// for the rename that puts it in place.
Status name_temporary(Temporary& temporary, const std::string& target);

// Removes the files of `target`'s temporary pattern in its directory whose
// lock can be taken at once (their saves are gone), each checked to be the
// same regular file from opening to removal. Touches no other file; every
// failure only leaves a file where it is.
void remove_leftover_temporaries(const std::string& target);

}  // namespace tovi
