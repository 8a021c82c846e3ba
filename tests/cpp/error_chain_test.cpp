// Rendering of error chains and operating-system error texts.
#include <cerrno>
#include <string>

#include "check.h"
#include "support/error.h"

int main() {
    using tovi::Error;
    using tovi::testing::check_equal;

    // An error without a cause renders as its message alone, with no "Caused by" section.
    check_equal(render_error_chain(Error("向量维度不能为 0")), "向量维度不能为 0", "no cause");

    check_equal(render_error_chain(Error::with_cause("创建文件失败", Error("Permission denied (os error 13)"))),
              "创建文件失败\n\nCaused by:\n    Permission denied (os error 13)", "one cause");

    // A single cause is not numbered; each of its lines gets the same four-space indent.
    check_equal(render_error_chain(Error::with_cause("a", Error("line one\nline two"))),
              "a\n\nCaused by:\n    line one\n    line two", "one multi-line cause");

    Error deep = Error::with_cause("top", Error::with_cause("middle", Error("bottom\nmore")));
    // With two or more causes, each is numbered from 0, and a cause's later lines are indented
    // past the number to sit under its text.
    check_equal(render_error_chain(deep),
              "top\n\nCaused by:\n    0: middle\n    1: bottom\n       more", "two causes are numbered");

    Error chain("e11");
    // Wrapping from the innermost out gives e0 on top and eleven causes e1 to e11, so the last is
    // numbered 10.
    for (int i = 10; i >= 0; --i) {
        std::string name = "e";
        name += std::to_string(i);
        chain = Error::with_cause(name, std::move(chain));
    }
    const std::string rendered = render_error_chain(chain);
    // Only the last line is compared: "   10" and "    0" are both five columns wide.
    check_equal(rendered.substr(rendered.rfind('\n') + 1), "   10: e11", "numbers right-aligned in five columns");

    check_equal(tovi::os_error(ENOENT).message(), "No such file or directory (os error 2)", "os error text");
    check_equal(tovi::os_error(EACCES).message(), "Permission denied (os error 13)", "os error text");

    return tovi::testing::finish("error_chain_test");
}
