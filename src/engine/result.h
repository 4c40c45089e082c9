#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quill {

// Why an operation of the core failed; the GUI and the CLI choose their words by it.
enum class ErrorCode {
    Io,          // a read or write failed
    ReadOnly,    // the file or its folder cannot be written (permissions, read-only file system)
    Damaged,     // a file does not read back as a file of its kind; it is left as it is
    Exists,      // the name is taken by a file
    TooBig,      // the file would pass its format's size limit, or the input passes ours
    NotAFile,    // the name is a link, a folder, a FIFO or a device, not a regular file
    NotFound,    // no folder, file or item of that id or name
    NameTaken,   // the parent folder has a subfolder of that name already
    BadName,     // a name the store or the file system cannot hold
    InUse,       // another save is writing into the store
    NoMessages,  // the folder is a container without a message store
    NotItsFile,  // the folder's record names a file that is not a file of this store
    Invalid,     // the call does not fit: an unknown format or mode, a closed store, no item
    Unsupported, // this build has no writer for the format
    Failed,      // the writer could not do it for another reason (memory, an inner fault)
};

// A failure: its code, the file offset where it was found when one applies, and short English
// text (naming the file where there is one) for the report.
struct Error {
    ErrorCode code = ErrorCode::Failed;
    std::optional<std::uint64_t> offset;
    std::string detail;
};

// The code of a failed system call's errno: permissions and read-only file systems, a missing
// name, a name that is a link or no folder, a name taken; anything else is Io.
inline ErrorCode code_of_errno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return ErrorCode::ReadOnly;
    case ENOENT:
        return ErrorCode::NotFound;
    case ELOOP:
    case ENOTDIR:
        return ErrorCode::NotAFile;
    case EEXIST:
        return ErrorCode::Exists;
    default:
        return ErrorCode::Io;
    }
}

inline Error make_error(ErrorCode code, std::string detail,
                        std::optional<std::uint64_t> offset = std::nullopt) {
    return Error{code, offset, detail.empty() ? std::string("unknown error") : std::move(detail)};
}

// A value, or the error why there is none. The core returns these instead of throwing, so that
// a caller handles each failure where it happens.
template <typename T> class [[nodiscard]] Result {
  public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}
    static Result failure(std::string detail, ErrorCode code = ErrorCode::Failed) {
        return Result(make_error(code, std::move(detail)));
    }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& operator*() { return std::get<0>(m_state); }
    const T& operator*() const { return std::get<0>(m_state); }
    T* operator->() { return &std::get<0>(m_state); }
    const T* operator->() const { return &std::get<0>(m_state); }
    // Only when !ok().
    const Error& error() const { return std::get<1>(m_state); }

  private:
    std::variant<T, Error> m_state;
};

// The result of an operation that gives nothing back: success, or the error.
template <> class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}
    static Result failure(std::string detail, ErrorCode code = ErrorCode::Failed) {
        return Result(make_error(code, std::move(detail)));
    }

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only when !ok().
    const Error& error() const { return *m_error; }

  private:
    std::optional<Error> m_error;
};

using Status = Result<void>;

inline Status ok_status() {
    return Status();
}

} // namespace quill
