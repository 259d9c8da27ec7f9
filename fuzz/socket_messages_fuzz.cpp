// The collector socket's framing and message bodies, read the way a connection reads them:
// the input is a byte stream of frames (4-byte big-endian length, body), the first byte
// choosing which message the server or client expects. A decoded message must encode back to
// a body that decodes to the same message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <ipc_spsc/protocol.h>

#include "fuzz_support.h"

namespace {

namespace protocol = ipc_spsc::protocol;

template <class T>
void check_body(const std::vector<std::uint8_t>& body) {
  auto decoded = protocol::receive::decode_body<T>(body);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().kind == protocol::receive::Error::Kind::Decoding);
    FUZZ_CHECK(!decoded.error().to_error().message().empty());
    return;
  }
  (void)protocol::MessageTraits<T>::describe(*decoded);
  const auto again = protocol::encode_body(*decoded);
  FUZZ_CHECK(again.size() == protocol::MessageTraits<T>::size(*decoded));
  FUZZ_CHECK(again.size() <= body.size());
  auto round_trip = protocol::receive::decode_body<T>(again);
  FUZZ_CHECK(round_trip && *round_trip == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  if (size == 0) return -1;
  const unsigned expected = data[0] % 3;
  ++data;
  --size;
  while (size >= 4) {
    std::array<std::uint8_t, 4> header{};
    std::memcpy(header.data(), data, header.size());
    data += 4;
    size -= 4;
    const std::uint32_t length = protocol::receive::body_size(header);
    if (auto refused = protocol::receive::check_body_size("Meta", length)) {
      FUZZ_CHECK(length == 0 || length > protocol::kMaxBodySize);
      FUZZ_CHECK(!refused->to_error().message().empty());
      return 0;  // the connection is closed here
    }
    if (length > size) return 0;  // the peer hung up mid-frame
    const std::vector<std::uint8_t> body(data, data + length);
    data += length;
    size -= length;
    switch (expected) {
      case 0: check_body<protocol::Hello>(body); break;
      case 1: check_body<protocol::Reply>(body); break;
      default: check_body<metrics::Meta>(body); break;
    }
  }
  return 0;
}
