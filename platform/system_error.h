// SystemError: a failed system call as a value, with the call's name and errno.
// Result<T>: a value or a SystemError. Both are plain values, safe to copy
// between threads.
#pragma once

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

namespace mosslark {

struct SystemError {
  std::string operation;  // what failed, e.g. "bind"
  int errorNumber = 0;

  // The system's text for errorNumber, as strerror gives it.
  std::string description() const;
  // "operation: description".
  std::string message() const { return operation + ": " + description(); }
};

// Captures the current errno for `operation`.
inline SystemError errnoError(std::string operation) { return SystemError{std::move(operation), errno}; }

// The system's text for an error number (thread-safe strerror).
std::string errorText(int errorNumber);

inline std::string SystemError::description() const { return errorText(errorNumber); }

template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(SystemError error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const SystemError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, SystemError> state_;
};

}  // namespace mosslark
