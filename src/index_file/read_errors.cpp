// Filling the reader's message templates.
#include "index_file/read_errors.h"

namespace tovi::index_file {

// Fills each "{}" with first, then second. Later holes stay empty and unused details are dropped.
// InvalidLength with "3" and "5" gives "invalid length 3, expected 5".
std::string read_error_message(ReadError kind, std::string_view first, std::string_view second) {
    const std::string_view text = kReadErrorTexts[static_cast<size_t>(kind)].text;
    const std::string_view details[2] = {first, second};
    std::string out;
    out.reserve(text.size() + first.size() + second.size());
    size_t used = 0;
    size_t start = 0;
    for (size_t hole = text.find("{}"); hole != std::string_view::npos; hole = text.find("{}", start)) {
        out.append(text.substr(start, hole - start));
        if (used < 2) out.append(details[used++]);
        // The search resumes after the hole, so "{}" inside a detail is never filled.
        start = hole + 2;
    }
    out.append(text.substr(start));
    return out;
}

}  // namespace tovi::index_file
