#pragma once

#include <exception>
#include <string>
#include <utility>

namespace varnello {

// The values of an error whose texts need none.
struct NoErrorValues {
    friend bool operator==(const NoErrorValues&, const NoErrorValues&) = default;
};

// The one shape of the components' error types: a case of the component's
// enumeration, the values its text needs, and that text, made once by the
// component's `describe(code, values)` (its one place of texts, in its source file).
// Two errors are equal when case and values are; the text follows from them.
//
// A component's error derives from this with itself as `Derived`, adds a factory per
// case and an accessor per value, and names this base a friend so that its
// `describe` stays private. Thread-safe (a plain value).
template <typename Derived, typename CodeType, typename ValuesType = NoErrorValues>
class TypedError : public std::exception {
public:
    using Code = CodeType;

    Code code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const Derived& a, const Derived& b) noexcept {
        return a.code_ == b.code_ && a.values_ == b.values_;
    }

protected:
    using Values = ValuesType;

    TypedError(Code code, Values values)
        : code_(code), values_(std::move(values)), message_(Derived::describe(code_, values_)) {}

    const Values& values() const noexcept { return values_; }

private:
    Code code_;
    Values values_;
    std::string message_;
};

} // namespace varnello
