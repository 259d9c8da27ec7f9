/*
 * Builds the display texts of errors, walking the linked causes from the outermost inwards and
 * naming system error numbers.
 */
#include "error.h"

#include <cstring>
#include <string>

namespace metrics {

std::string Error::chain() const {
  std::string text = message_;
  const Error* cause = cause_.get();
  if (cause == nullptr) return text;
  text += "\nCaused by:";
  for (; cause != nullptr; cause = cause->cause()) {
    text += "\n  -> ";
    text += cause->message();
  }
  return text;
}

std::string system_error_text(int errnum) {
  // Both lookups return null for a number the C library does not know, so 9999 becomes "E9999:
  // Unknown error 9999".
  const char* name = ::strerrorname_np(errnum);
  const char* desc = ::strerrordesc_np(errnum);
  std::string text;
  if (name != nullptr) {
    text.append(name);
  } else {
    text.append("E").append(std::to_string(errnum));
  }
  text.append(": ");
  if (desc != nullptr) {
    text.append(desc);
  } else {
    text.append("Unknown error ").append(std::to_string(errnum));
  }
  return text;
}

}  // namespace metrics
