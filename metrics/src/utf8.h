#pragma once
// UTF-8 validation for every decoder of outside input (metric names, file names, paths).
//
// Pure functions; safe from any thread. Hot path: the datagram and IPC decoders check every
// name they read, so mostly-ASCII text is scanned eight bytes at a time.

#include <cstddef>
#include <span>
#include <string_view>

namespace metrics {

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// past U+10FFFF, no truncated sequence at the end.
bool is_valid_utf8(std::string_view text) noexcept;
bool is_valid_utf8(std::span<const std::byte> text) noexcept;

}  // namespace metrics
