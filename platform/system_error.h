// SystemError: a failed system call as a value, with the call's name and
// errno; the error of a Result (platform/result.h) unless an operation names
// another. A plain value, safe to copy between threads.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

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

}  // namespace mosslark
