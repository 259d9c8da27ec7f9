/*
 * Checks two helpers of the HTTP client as plain functions, without any network: the text for a
 * status code, and the splitting of a URL into the parts needed to connect and send a request.
 */
#include <metrics_server/backends/http_client.h>

#include <gtest/gtest.h>

namespace velmard::aggregator::backends::http_client {
namespace {

TEST(HttpClient, StatusTexts) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(300), "300 Multiple Choices");
  // A code without a known reason phrase still yields text, so error messages can include any
  // server's answer.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(HttpClient, UrlParsing) {
  // The host loses the brackets of an IPv6 address while the authority keeps them. A default port
  // (80 or 443) fills port but is not added to the authority. User info and fragment are dropped,
  // the query stays in path. A bare path parses with an empty scheme and host.
  const struct {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    const char* port;
    const char* authority;
    const char* path;
  } cases[] = {
      {"http://127.0.0.1:8686/", true, "http", "127.0.0.1", "8686", "127.0.0.1:8686", "/"},
      {"http://localhost", true, "http", "localhost", "80", "localhost", "/"},
      {"HTTP://h:9/a/b?x=1#frag", true, "http", "h", "9", "h:9", "/a/b?x=1"},
      {"http://h?x", true, "http", "h", "80", "h", "/?x"},
      {"http://[::1]:7/p", true, "http", "::1", "7", "[::1]:7", "/p"},
      {"http://user@h:1/", true, "http", "h", "1", "h:1", "/"},
      {"https://h/", true, "https", "h", "443", "h", "/"},
      {"/only/path", true, "", "", "", "", "/only/path"},
      {"", false, "", "", "", "", ""},
      {"http://exa mple/", false, "", "", "", "", ""},
      {"http://h:99999/", false, "", "", "", "", ""},
      {"http://h:x/", false, "", "", "", "", ""},
      {"http:///p", false, "", "", "", "", ""},
      {"not a url", false, "", "", "", "", ""},
      {"1http://h/", false, "", "", "", "", ""},
      {"http://[::1/", false, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto target = parse_url(c.url);
    ASSERT_EQ(static_cast<bool>(target), c.ok) << c.url;
    // Rejected URLs have no parts to compare; their rows hold empty strings as filler.
    if (!target) continue;
    EXPECT_EQ(target->scheme, c.scheme) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->authority, c.authority) << c.url;
    EXPECT_EQ(target->path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace velmard::aggregator::backends::http_client
