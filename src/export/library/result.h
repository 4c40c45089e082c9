#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quill::library {

// A value, or the reason why there is none: short English text for the row's report. The
// object library returns these instead of throwing, so that a caller handles each row's
// failure where it happens.
template <typename T> class Result {
  public:
    Result(T value) : m_value(std::move(value)) {}
    static Result failure(std::string reason) {
        Result r;
        r.m_error = reason.empty() ? std::string("unknown error") : std::move(reason);
        return r;
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *m_value; }
    const T& operator*() const { return *m_value; }
    T* operator->() { return &*m_value; }
    const T* operator->() const { return &*m_value; }
    const std::string& error() const { return m_error; }

  private:
    Result() = default;
    std::optional<T> m_value;
    std::string m_error;
};

// The result of an operation that gives nothing back.
using Status = Result<std::monostate>;
inline Status ok_status() {
    return Status(std::monostate{});
}

} // namespace quill::library
