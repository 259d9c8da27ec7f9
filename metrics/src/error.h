#pragma once
// Error: the type-erased form of every module's error, with its chain of causes.
//
// Each module keeps its own error enumeration carrying the data its message needs; when an
// error crosses a module boundary (becomes a cause, is logged or printed) it turns into an
// Error through to_error(). Display texts carry no trailing punctuation. The chain text is
//   outer
//   Caused by:
//     -> cause 1
//     -> cause 2
// Immutable once built; safe to copy and read from any thread.

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace metrics {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  Error(std::string message, std::optional<Error> cause) : message_(std::move(message)) {
    if (cause) cause_ = std::make_shared<const Error>(std::move(*cause));
  }

  const std::string& message() const noexcept { return message_; }
  // The underlying error, or null.
  const Error* cause() const noexcept { return cause_.get(); }

  // This error wrapped in an outer context message ("Collector task", ...).
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }

  // The message followed by its causes in the layout above.
  std::string chain() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A system error as "<SYMBOLIC NAME>: <description>", e.g. "EMFILE: Too many open files".
std::string system_error_text(int errnum);
// The same as an Error value.
inline Error system_error(int errnum) { return Error(system_error_text(errnum)); }

}  // namespace metrics
