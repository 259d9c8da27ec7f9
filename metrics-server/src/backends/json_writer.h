#pragma once
// The JSON pieces the backends write by hand: escaped strings and shortest round-trip numbers,
// appended to a caller's buffer. Pure functions; safe from any thread.

#include <string>
#include <string_view>

namespace velmard::aggregator::backends::json {

// `text` as a JSON string literal, quotes included.
// REQUIRES: metrics::is_valid_utf8(text).
void append_string(std::string& out, std::string_view text);
// Shortest text that reads back to `value`: 42.0, 0.99, 1e-7, 1.8446744073709552e19; null
// when not finite.
std::string format_double(double value);
void append_double(std::string& out, double value);

}  // namespace velmard::aggregator::backends::json
