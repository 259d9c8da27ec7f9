// Framing, message bodies and the server half of the handshake, over real socket pairs.

#include <ipc_spsc/handshake.h>
#include <ipc_spsc/protocol.h>
#include <ipc_spsc/user_message.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace protocol = ipc_spsc::protocol;
using Bytes = std::vector<std::uint8_t>;
using Socket = asio::local::stream_protocol::socket;

// Takes ints so that callers can write literals such as 0xFF or 0x0C without casts; each value is
// narrowed to one byte.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
// The left side is taken by value and extended, so nested calls assemble a frame from left to
// right and leave the callers' buffers unchanged.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Eight bytes, least significant first, built with shifts so the result does not depend on the
// host's byte order: le64(27) is 1B followed by seven zeros.
Bytes le64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
// The characters alone, with no terminator and no length; a test that needs a string as it appears
// in a message puts le64 of its size in front.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A connected pair of sockets and a way to run one coroutine to completion on them.
class Pair {
 public:
  Pair() : a_(ctx_), b_(ctx_) { asio::local::connect_pair(a_, b_); }

  // Takes a callable that returns an awaitable, not the awaitable itself. The callable is a
  // parameter held by value, so its captures stay alive until the context has run out of work. The
  // result type R is read from the awaitable.
  template <class Coroutine>
  auto run(Coroutine coroutine) {
    using R = typename decltype(coroutine())::value_type;
    // Filled only when the coroutine finishes, and spares R from needing a default constructor.
    std::optional<R> out;
    asio::co_spawn(
        ctx_, [&]() -> asio::awaitable<void> { out.emplace(co_await coroutine()); },
        [](std::exception_ptr e) { ASSERT_FALSE(e) << "the coroutine threw"; });
    // A context whose run() has ended for lack of work stays stopped, and a later run() would
    // return at once; restarting first lets one pair serve several calls.
    ctx_.restart();
    ctx_.run();
    return std::move(*out);
  }
  // Writes raw bytes from the peer, then optionally closes it.
  void peer_writes(const Bytes& data, bool close) {
    // A blocking write made before any coroutine runs. It relies on the data being small enough
    // for the socket's buffer, since nobody reads yet.
    if (!data.empty()) asio::write(b_, asio::buffer(data));
    // Bytes already written can still be read after this; the reader meets the end of the stream
    // behind them.
    if (close) b_.close();
  }
  // Everything the peer reads until the other end closes.
  Bytes peer_reads_all() {
    Bytes out;
    std::array<std::uint8_t, 256> chunk{};
    boost::system::error_code ec;
    // Ends on the first error, normally the end of the stream. Our side must be closed beforehand,
    // or read_some would block for ever once the data is used up.
    for (;;) {
      const std::size_t n = b_.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
  }
  Socket& ours() { return a_; }
  void close_ours() { a_.close(); }

 private:
  asio::io_context ctx_;
  Socket a_;
  Socket b_;
};

// Sends one item and returns precisely what went over the wire, header included. Closing our end
// after the send is what lets the peer's read loop finish.
template <class T>
Bytes sent_frame(const T& item) {
  Pair pair;
  auto result = pair.run([&]() { return protocol::send::send(item, pair.ours()); });
  EXPECT_TRUE(result.has_value());
  pair.close_ours();
  return pair.peer_reads_all();
}

TEST(Frame, BytesOnTheWire) {
  // The header is big-endian and counts the body only, while the body is little-endian: 12 = 4
  // bytes of variant index (0) + 8 bytes of version (2).
  const Bytes wrong_version = sent_frame(protocol::Reply{protocol::WrongVersion{}});
  EXPECT_EQ(wrong_version, bytes({0, 0, 0, 0x0C, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));

  const std::string name = "/metrics-collector-queues-1";
  const Bytes queue_created = sent_frame(protocol::Reply{protocol::QueueCreated{name, 100000, 100}});
  // 4 bytes of header and a body of 55: variant 4, name length 8, name 27, and two numbers of 8
  // each.
  ASSERT_EQ(queue_created.size(), 59u);
  EXPECT_EQ(queue_created,
            concat(concat(concat(concat(bytes({0, 0, 0, 55, 1, 0, 0, 0}), le64(27)), text(name)), le64(100000)),
                   le64(100)));

  // A refusal: variant 2 and the reason as a string.
  EXPECT_EQ(sent_frame(protocol::Reply{protocol::Refused{"full"}}),
            concat(concat(bytes({0, 0, 0, 16, 2, 0, 0, 0}), le64(4)), text("full")));

  // A plain struct carries no variant index, so the body is just the 8 bytes of the version.
  EXPECT_EQ(sent_frame(protocol::Hello{2}), concat(bytes({0, 0, 0, 8}), le64(2)));
  // 19 = 8 for the name's length + 3 for "abc" + 8 for the id. The id has eight different bytes,
  // so a wrong byte order would show.
  EXPECT_EQ(sent_frame(metrics::Meta{"abc", metrics::MetricId{0x0102030405060708}}),
            concat(concat(concat(bytes({0, 0, 0, 19}), le64(3)), text("abc")),
                   bytes({8, 7, 6, 5, 4, 3, 2, 1})));
}

// Closing the peer by default turns a missing byte into an end of stream instead of a read that
// waits for ever.
template <class T>
metrics::Result<T, protocol::receive::Error> receive_from(const Bytes& data, bool close = true) {
  Pair pair;
  pair.peer_writes(data, close);
  return pair.run([&]() { return protocol::receive::receive<T>(pair.ours()); });
}

TEST(Receive, AcceptsTrailingBytesAndEmptyNames) {
  // The header announces 10 bytes but a Hello uses 8; the two left over are ignored rather than
  // treated as an error.
  auto hello = receive_from<protocol::Hello>(concat(bytes({0, 0, 0, 10}), concat(le64(2), bytes({9, 9}))));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->version, 2u);

  // 16 bytes: a name length of zero, no characters, then the id.
  auto meta = receive_from<metrics::Meta>(concat(bytes({0, 0, 0, 16}), concat(le64(0), le64(7))));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(*meta, (metrics::Meta{"", metrics::MetricId{7}}));
}

TEST(Receive, DecodesWhatSendEncodes) {
  for (const protocol::Reply& reply : {protocol::Reply{protocol::QueueCreated{"/q-1", 10, 3}},
                                       protocol::Reply{protocol::Refused{"no room for 2400064 bytes"}}}) {
    // Only the lowest header byte is filled in below, which holds while a body stays under 256
    // bytes; these two take 32 and 37.
    const Bytes body = protocol::encode_body(reply);
    auto back = receive_from<protocol::Reply>(
        concat(bytes({0, 0, 0, static_cast<std::uint8_t>(body.size())}), body));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, reply);
  }
}

// One row of the failure table: the peer's bytes and what the receiver must report for them.
struct ReceiveFailure {
  const char* what;
  Bytes input;
  protocol::receive::Error::Kind kind;
  // True for an end of stream while the header is being read, even after two of its four bytes; an
  // end inside the body does not count.
  bool orderly_close;
  std::string chain;
};

TEST(Receive, FailuresKeepTheirKind) {
  using Kind = protocol::receive::Error::Kind;
  // C3 opens a two-byte sequence and 28 cannot continue it. The sizes are right (18 = 8 + 2 + 8),
  // so only the check of the text can fail.
  Bytes bad_utf8 = concat(concat(bytes({0, 0, 0, 18}), le64(2)), concat(bytes({0xC3, 0x28}), le64(1)));
  // The two decoding rows with 8-byte bodies differ in what the number means: 0 is an empty name
  // that leaves nothing for `id`, while 1000 promises characters that are not there. The limit is
  // 65536, hence the header 00 01 00 01, which is 65537.
  const std::vector<ReceiveFailure> cases = {
      {"close between messages", {}, Kind::Header, true,
       "Unable to receive header of a message Meta\nCaused by:\n  -> early eof"},
      {"close inside the header", bytes({0, 0}), Kind::Header, true,
       "Unable to receive header of a message Meta\nCaused by:\n  -> early eof"},
      {"zero header", bytes({0, 0, 0, 0, 1, 2, 3}), Kind::ZeroSized, false,
       "Received a zero-sized frame where a message Meta was expected"},
      {"close mid-body", bytes({0, 0, 0, 20, 1, 2, 3}), Kind::Body, false,
       "Unable to receive body of a message Meta (size 20)\nCaused by:\n  -> early eof"},
      {"invalid UTF-8", bad_utf8, Kind::Decoding, false,
       "Unable to decode a message Meta (size 18)\nCaused by:\n  -> The field `name` is not valid UTF-8"},
      {"short body", concat(bytes({0, 0, 0, 8}), le64(0)), Kind::Decoding, false,
       "Unable to decode a message Meta (size 8)\nCaused by:\n  -> Unexpected end of the body while reading "
       "the field `id`"},
      {"string longer than the body", concat(bytes({0, 0, 0, 8}), le64(1000)), Kind::Decoding, false,
       "Unable to decode a message Meta (size 8)\nCaused by:\n  -> Unexpected end of the body while reading "
       "the field `name`"},
      {"oversize header", bytes({0xFF, 0xFF, 0xFF, 0xFF}), Kind::BodyTooLarge, false,
       "Unable to receive body of a message Meta (size 4294967295)\nCaused by:\n  -> The announced body size "
       "exceeds the limit of 65536 bytes"},
      {"one past the limit", bytes({0, 1, 0, 1}), Kind::BodyTooLarge, false,
       "Unable to receive body of a message Meta (size 65537)\nCaused by:\n  -> The announced body size "
       "exceeds the limit of 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The oversize and zero cases must fail without waiting for more bytes: the peer stays open.
    const bool close = c.kind != Kind::BodyTooLarge && c.kind != Kind::ZeroSized;
    auto result = receive_from<metrics::Meta>(c.input, close);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().is_orderly_close(), c.orderly_close);
    EXPECT_EQ(result.error().to_error().chain(), c.chain);
  }
}

TEST(Receive, ResetConnectionIsNotAnOrderlyClose) {
  Pair pair;
  // The peer closes with our bytes unread: the kernel resets the connection.
  asio::write(pair.ours(), asio::buffer(bytes({1, 2, 3})));
  // No data, so this only closes the peer.
  pair.peer_writes({}, true);
  auto result = pair.run([&]() { return protocol::receive::receive<protocol::Hello>(pair.ours()); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, protocol::receive::Error::Kind::Header);
  // The kind is Header, as for an orderly close, so the underlying cause has to tell the two
  // apart.
  EXPECT_FALSE(result.error().is_orderly_close());
  EXPECT_EQ(result.error().to_error().chain(),
            "Unable to receive header of a message Hello\nCaused by:\n  -> ECONNRESET: Connection reset by peer");
}

TEST(Reply, DecodingRejectsUnknownVariantsAndZeroFields) {
  // A complete body of 12 bytes whose index 3 lies just past the known variants 0, 1 and 2, so it
  // is the index that is refused and not the size.
  auto unknown = receive_from<protocol::Reply>(concat(bytes({0, 0, 0, 12, 3, 0, 0, 0}), le64(2)));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().to_error().chain(), testing::HasSubstr("Unknown variant index 3 of `Reply`"));

  // A well-formed QueueCreated of 29 bytes (4 + 8 + 1 + 8 + 8) in which only the first number, the
  // length, is zero.
  const Bytes zero_length =
      concat(concat(concat(bytes({0, 0, 0, 29, 1, 0, 0, 0}), le64(1)), text("q")), concat(le64(0), le64(1)));
  auto zero = receive_from<protocol::Reply>(zero_length);
  ASSERT_FALSE(zero.has_value());
  EXPECT_THAT(zero.error().to_error().chain(), testing::HasSubstr("`length` is zero"));
}

TEST(ErrorTexts, SendSideAndHelpers) {
  using Kind = protocol::send::Error::Kind;
  // Builds an error without an underlying cause. The size 12 shows up only in the header's text;
  // the other kinds leave it out.
  const auto text_of = [](Kind kind) {
    return protocol::send::Error{kind, "Reply", "WrongVersion { supported_version: 2 }", 12, std::nullopt}.message();
  };
  EXPECT_EQ(text_of(Kind::Serialization),
            "Unable to serialize an item WrongVersion { supported_version: 2 } of type Reply");
  EXPECT_EQ(text_of(Kind::ZeroSized),
            "Unable to send a value WrongVersion { supported_version: 2 } of type Reply that serializes into a "
            "zero-sized buffer");
  EXPECT_EQ(text_of(Kind::HeaderNonBlocking),
            "Unable to send a header (size 12) of an item WrongVersion { supported_version: 2 } of type Reply");
  EXPECT_EQ(text_of(Kind::Body), "Unable to send a body an item WrongVersion { supported_version: 2 } of type Reply");
  EXPECT_EQ(text_of(Kind::Flush),
            "Unable to flush a stream after sending an item WrongVersion { supported_version: 2 } of type Reply");
  EXPECT_EQ(text_of(Kind::ChangeNonblocking), "Unable to change a socket's non-blocking mode");
  EXPECT_EQ((protocol::SetNonblockingError{{}, true}.message()), "Unable to set a socket into a non-blocking mode");
  EXPECT_EQ((protocol::SetNonblockingError{{}, false}.message()), "Unable to set a socket into a blocking mode");
  EXPECT_EQ((protocol::IoError{boost::system::error_code(ECONNRESET, boost::system::system_category())}.message()),
            "ECONNRESET: Connection reset by peer");
}

// GoogleTest creates the fixture anew for each test, so each one starts with its own unused pair.
class Handshake : public testing::Test {
 protected:
  metrics::Result<void, ipc_spsc::server::handshake::Error> run_with(const Bytes& client_bytes) {
    // The peer stays open because the server still has to write its reply to it.
    pair_.peer_writes(client_bytes, false);
    return pair_.run([&]() { return ipc_spsc::server::handshake::handshake(pair_.ours(), "/q-1", 100000, 100); });
  }
  // Call after the handshake has run: it closes the server's end, so the pair cannot be used for
  // another one.
  Bytes client_receives() {
    pair_.close_ours();
    return pair_.peer_reads_all();
  }
  Pair pair_;
};

TEST_F(Handshake, WrongVersionsGetTheSupportedOne) {
  // One version below the supported 2 and one above it: a newer client is refused just like an
  // older one.
  for (std::uint64_t version : {1u, 3u}) {
    // Reading the reply to its end closes our socket, so each version needs a pair of its own.
    Pair fresh;
    fresh.peer_writes(concat(bytes({0, 0, 0, 8}), le64(version)), false);
    auto result =
        fresh.run([&]() { return ipc_spsc::server::handshake::handshake(fresh.ours(), "/q-1", 100000, 100); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ipc_spsc::server::handshake::Error::Kind::VersionMismatch);
    EXPECT_EQ(result.error().message(),
              "Protocol version mismatched: got " + std::to_string(version) + ", expected 2");
    fresh.close_ours();
    EXPECT_EQ(fresh.peer_reads_all(), bytes({0, 0, 0, 0x0C, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(Handshake, Version2GetsItsQueue) {
  ASSERT_TRUE(run_with(concat(bytes({0, 0, 0, 8}), le64(2))).has_value());
  // 32 = 4 for the variant + 8 for the name's length + 4 for "/q-1" + 8 + 8 for the two numbers.
  EXPECT_EQ(client_receives(), concat(bytes({0, 0, 0, 32}), protocol::encode_body(protocol::Reply{
                                                                   protocol::QueueCreated{"/q-1", 100000, 100}})));
}

TEST_F(Handshake, ShortHelloFails) {
  // The frame itself is complete, with 4 bytes announced and 4 sent, but a version takes 8; the
  // failure therefore comes from decoding and not from the early close.
  pair_.peer_writes(bytes({0, 0, 0, 4, 2, 0, 0, 0}), true);
  auto result = pair_.run([&]() { return ipc_spsc::server::handshake::handshake(pair_.ours(), "/q-1", 1, 1); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_error().chain(),
            "Unable to receive `Hello` message\nCaused by:\n  -> Unable to decode a message Hello (size 4)\n  -> "
            "Unexpected end of the body while reading the field `version`");
}

TEST(UserMessage, ReadsMetasThroughTheBufferedReader) {
  Pair pair;
  const metrics::Meta first{"a.b", metrics::MetricId{1}};
  const metrics::Meta second{"c", metrics::MetricId{2}};
  // Both frames are in the socket before the first read (bodies of 8 + 3 + 8 and 8 + 1 + 8 bytes),
  // so one read may fetch more than one message.
  Bytes stream = concat(bytes({0, 0, 0, 19}), protocol::encode_body(first));
  stream = concat(stream, concat(bytes({0, 0, 0, 17}), protocol::encode_body(second)));
  pair.peer_writes(stream, true);
  // One reader serves the whole loop: bytes it has buffered beyond the current message belong to
  // the next, and a new reader per message would lose them.
  ipc_spsc::server::user_message::Reader reader(pair.ours(), ipc_spsc::server::user_message::kReaderBufferSize);
  std::vector<metrics::Meta> got;
  // Leaves the loop only through an error, which is handed back as the result; here that is the
  // close after the second message.
  auto end = pair.run([&]() -> asio::awaitable<ipc_spsc::server::user_message::Error> {
    for (;;) {
      auto meta = co_await ipc_spsc::server::user_message::receive_user_message(reader);
      if (!meta) co_return std::move(meta).error();
      got.push_back(std::move(*meta));
    }
  });
  EXPECT_EQ(got, (std::vector<metrics::Meta>{first, second}));
  // The close falls between two messages, and the outer error must still report it as orderly
  // through the added `UserDefinedMessage` level.
  EXPECT_TRUE(end.is_orderly_close());
  EXPECT_EQ(end.to_error().chain(),
            "Unable to receive `UserDefinedMessage` message\nCaused by:\n  -> Unable to receive header of a message "
            "Meta\n  -> early eof");
}

}  // namespace
