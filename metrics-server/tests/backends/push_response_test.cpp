// What a push backend reads from a receiver's answer: the verdict per status, Retry-After in
// both forms, the receiver's message made loggable, and OTLP partial success.

#include <metrics_server/backends/push_response.h>

#include <string>

#include <gtest/gtest.h>

#include <velmard_proto/otlp_metrics.pb.h>

namespace velmard::aggregator::backends::push {
namespace {

// The cases sit on the edges of the ranges: 299 and 599 still belong to theirs, while 100, 301 and
// 600 are rejected. Of the 4xx codes listed only 429 is worth a retry.
TEST(PushResponse, StatusVerdicts) {
  const std::pair<unsigned, Verdict> cases[] = {
      {200, Verdict::Delivered}, {204, Verdict::Delivered}, {299, Verdict::Delivered}, {429, Verdict::Retry},
      {500, Verdict::Retry},     {502, Verdict::Retry},     {503, Verdict::Retry},     {599, Verdict::Retry},
      {400, Verdict::Reject},    {401, Verdict::Reject},    {404, Verdict::Reject},    {413, Verdict::Reject},
      {301, Verdict::Reject},    {100, Verdict::Reject},    {600, Verdict::Reject},
  };
  for (const auto& [status, verdict] : cases) EXPECT_EQ(classify(status), verdict) << status;
}

TEST(PushResponse, RetryAfterSecondsAndDates) {
  // 1994-11-06 08:49:37 UTC
  constexpr std::int64_t kNow = 784111777;
  // No value means that the text cannot be read as a delay, which differs from a valid delay of 0.
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // Results are clamped to the range from 0 to kMaxRetryAfter. A number too large for 64 bits
  // gives the maximum instead of failing, and so does a date one day ahead (86400 s). A date one
  // minute ahead gives 60, one in the past 0.
  const Case cases[] = {
      {"120", 120},
      {"  7 ", 7},
      {"0", 0},
      {"99999999999999999999999", kMaxRetryAfter.count()},
      {"100000", kMaxRetryAfter.count()},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60},
      {"Sun, 06 Nov 1994 08:48:37 GMT", 0},  // in the past
      {"Mon, 07 Nov 1994 08:49:37 GMT", kMaxRetryAfter.count()},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_retry_after(c.text, kNow);
    // Tests whether a value is expected, not whether it is nonzero, so the cases with 0 are
    // checked here too.
    if (c.seconds) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), *c.seconds) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(PushResponse, ServerMessageIsOnePrintableBoundedLine) {
  EXPECT_EQ(server_message("plain text"), "plain text");
  EXPECT_EQ(server_message("  two\n\nlines\r\n  "), "two lines");
  // The length is passed because the literal holds a NUL, at which the constructor from a plain C
  // string would stop.
  EXPECT_EQ(server_message(std::string("nul\0bell\a", 9)), "nul?bell?");
  EXPECT_EQ(server_message("caf\xc3\xa9 \xff\xfe"), "caf\xc3\xa9 ??");
  EXPECT_EQ(server_message("\xe2\x82"), "??");  // a cut multi-byte sequence
  // The three dots come on top of the limit: five characters are kept, eight are returned.
  EXPECT_EQ(server_message("abcdefghij", 5), "abcde...");
  EXPECT_EQ(server_message("ab \xc3\xa9", 4), "ab...");  // never half a character
  EXPECT_EQ(server_message(""), "");
}

TEST(PushResponse, OtlpPartialSuccess) {
  opentelemetry::proto::metrics::v1::ExportMetricsServiceResponse response;
  EXPECT_FALSE(parse_otlp_response(""));
  EXPECT_FALSE(parse_otlp_response(response.SerializeAsString()));
  // Calling the mutable accessor is enough to mark the sub-message as set, so it is serialised
  // although its fields hold their defaults.
  response.mutable_partial_success();
  EXPECT_FALSE(parse_otlp_response(response.SerializeAsString()));  // present but empty
  response.mutable_partial_success()->set_rejected_data_points(3);
  response.mutable_partial_success()->set_error_message("too old");
  const auto partial = parse_otlp_response(response.SerializeAsString());
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->rejected_data_points, 3);
  EXPECT_EQ(partial->error_message, "too old");
  // Bytes that do not parse count as no partial success, not as an error.
  EXPECT_FALSE(parse_otlp_response("not a protobuf \xff\xff\xff"));
}

}  // namespace
}  // namespace velmard::aggregator::backends::push
