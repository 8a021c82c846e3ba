// Rendering of error chains and operating-system error texts.
#include "support/error.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace tovi {

namespace {

// Appends `text`, putting `indent` after every line feed it contains.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    // Each line feed is kept and followed by `indent`, so continuation lines line up; a text with
    // no line feed is appended whole.
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.append(text.substr(start));
            return;
        }
        out.append(text.substr(start, nl - start + 1));
        out.append(indent);
        start = nl + 1;
    }
}

}  // namespace

std::string render_error_chain(const Error& error) {
    std::string out = error.message();
    std::vector<const Error*> causes;
    // The causes are collected first so their count can choose between the two layouts below.
    for (const Error* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
    if (causes.empty()) return out;

    out += "\n\nCaused by:";
    // A single cause gets no number, only a four-space indent on each of its lines.
    if (causes.size() == 1) {
        out += "\n    ";
        append_indented(out, causes[0]->message(), "    ");
        return out;
    }
    // Numbers start at 0 and are right-aligned in five columns, as in "    0: message";
    // continuation lines get seven spaces, the width of the number and ": ".
    for (size_t i = 0; i < causes.size(); ++i) {
        std::string number = std::to_string(i);
        out += '\n';
        if (number.size() < 5) out.append(5 - number.size(), ' ');
        out += number;
        out += ": ";
        append_indented(out, causes[i]->message(), "       ");
    }
    return out;
}

Error os_error(int code, std::string message) {
    Error e(std::move(message));
    e.os_code_ = code;
    return e;
}

Error os_error(int code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    std::string message(text);
    // Trailing spaces, tabs and line feeds are trimmed so the code suffix sits on the same line:
    // code 2 ends in " (os error 2)".
    while (!message.empty() && (message.back() == ' ' || message.back() == '\n' ||
                                message.back() == '\t' || message.back() == '\r')) {
        message.pop_back();
    }
    message += " (os error " + std::to_string(code) + ")";
    Error error(std::move(message));
    error.os_code_ = code;
    return error;
}

}  // namespace tovi
