// Rendering of error chains and operating-system error texts.
#include <cerrno>
#include <cstdio>
#include <string>

#include "support/error.h"

namespace {

int failures = 0;

void expect_eq(const std::string& actual, const std::string& expected, const char* what) {
    if (actual != expected) {
        std::printf("FAIL %s\n  expected: [%s]\n  actual:   [%s]\n", what, expected.c_str(), actual.c_str());
        ++failures;
    }
}

}  // namespace

int main() {
    using tovi::Error;

    expect_eq(render_error_chain(Error("向量维度不能为 0")), "向量维度不能为 0", "no cause");

    expect_eq(render_error_chain(Error::with_cause("创建文件失败", Error("Permission denied (os error 13)"))),
              "创建文件失败\n\nCaused by:\n    Permission denied (os error 13)", "one cause");

    expect_eq(render_error_chain(Error::with_cause("a", Error("line one\nline two"))),
              "a\n\nCaused by:\n    line one\n    line two", "one multi-line cause");

    Error deep = Error::with_cause("top", Error::with_cause("middle", Error("bottom\nmore")));
    expect_eq(render_error_chain(deep),
              "top\n\nCaused by:\n    0: middle\n    1: bottom\n       more", "two causes are numbered");

    Error chain("e11");
    for (int i = 10; i >= 0; --i) {
        std::string name = "e";
        name += std::to_string(i);
        chain = Error::with_cause(name, std::move(chain));
    }
    const std::string rendered = render_error_chain(chain);
    expect_eq(rendered.substr(rendered.rfind('\n') + 1), "   10: e11", "numbers right-aligned in five columns");

    expect_eq(tovi::os_error(ENOENT).message(), "No such file or directory (os error 2)", "os error text");
    expect_eq(tovi::os_error(EACCES).message(), "Permission denied (os error 13)", "os error text");

    if (failures == 0) std::printf("error_chain_test: all passed\n");
    return failures == 0 ? 0 : 1;
}
