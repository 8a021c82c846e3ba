// Error chains: the failure value of every core operation.
//
// Core code never throws and never touches Python. An operation returns a
// Result<T>; on failure it carries an Error, a message with an optional cause
// (itself an Error). The Python boundary renders the chain once, at the edge.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace tovi {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // Wraps a lower-level failure under a context message: "创建文件失败" over an
    // operating-system error, for example.
    static Error with_cause(std::string context, Error cause) {
        Error e(std::move(context));
        e.cause_ = std::make_shared<Error>(std::move(cause));
        return e;
    }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The errno behind an operating-system error (see os_error), 0 for any
    // other: lets the boundary raise the matching OSError subclass.
    int os_code() const { return os_code_; }

private:
    friend Error os_error(int code);
// An error of this system's own text that still stands for errno `code`
// (a write refused as EBADF, a lock held as EWOULDBLOCK).
Error os_error(int code, std::string message);
    friend Error os_error(int code, std::string message);

    std::string message_;
    std::shared_ptr<const Error> cause_;
    int os_code_ = 0;
};

// The text of an error chain: the message, then "Caused by:" and each cause,
// indented (numbered from 0 when there are several causes).
std::string render_error_chain(const Error& error);

// The operating system's description of errno `code`, trimmed, followed by
// " (os error {code})"; os_code() gives `code`.
Error os_error(int code);
// An error of this system's own text that still stands for errno `code`
// (a write refused as EBADF, a lock held as EWOULDBLOCK).
Error os_error(int code, std::string message);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }
    Error take_error() { return std::move(std::get<1>(v_)); }

private:
    std::variant<T, Error> v_;
};

struct Ok {};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Ok) {}
    Result(Error error) : error_(std::make_unique<Error>(std::move(error))) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }
    Error take_error() { return std::move(*error_); }

private:
    std::unique_ptr<Error> error_;
};

using Status = Result<void>;

}  // namespace tovi
