// Socket addresses at the edges of the kernel's sun_path field: a path may take all of its 108
// bytes (no terminating NUL), an abstract name all but the leading NUL byte; one byte more is
// refused before any system call.
#include <ipc_spsc/domain_socket.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace {

using ipc_spsc::domain_socket::Address;

constexpr std::size_t kField = sizeof(sockaddr_un::sun_path);
static_assert(kField == 108);

class DomainSocketTest : public ::testing::Test {
 protected:
  DomainSocketTest() {
    char templ[] = "/tmp/velmard-sock-XXXXXX";
    dir_ = ::mkdtemp(templ);
  }
  ~DomainSocketTest() override { ::rmdir(dir_.c_str()); }

  // A path of exactly `length` bytes inside the test's directory.
  std::string path_of_length(std::size_t length) const {
    std::string path = dir_ + "/";
    path.append(length - path.size(), 's');
    return path;
  }

  static std::string abstract_of_length(std::size_t length) {
    std::string name = fmt::format("velmard-test-{}-", std::random_device{}());
    name.append(length - name.size(), 'a');
    return name;
  }

  // Binds `address`, connects to it and accepts the connection; the error text if any step fails.
  std::string round_trip(const Address& address) {
    auto listener = ipc_spsc::domain_socket::bind(address, io_.get_executor());
    if (!listener) return listener.error().to_error().chain();
    auto client = ipc_spsc::domain_socket::connect(address);
    if (!client) return client.error().to_error().chain();
    boost::system::error_code ec;
    auto accepted = listener->acceptor().accept(ec);
    if (ec) return ec.message();
    return "";
  }

  boost::asio::io_context io_;
  std::string dir_;
};

TEST_F(DomainSocketTest, PathsUpToTheWholeFieldConnect) {
  for (std::size_t length : {kField - 1, kField}) {
    SCOPED_TRACE(length);
    const std::string path = path_of_length(length);
    EXPECT_EQ(round_trip(Address::path(path)), "");
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the listener removes its socket file";
  }
}

TEST_F(DomainSocketTest, AbstractNamesUpToTheFieldConnect) {
  EXPECT_EQ(round_trip(Address::abstract_name(abstract_of_length(kField - 1))), "");
}

TEST_F(DomainSocketTest, OneByteBeyondTheFieldIsRefusedAsTooLong) {
  const Address too_long[] = {Address::path(path_of_length(kField + 1)),
                              Address::abstract_name(abstract_of_length(kField))};
  for (const auto& address : too_long) {
    SCOPED_TRACE(address.to_string());
    auto listener = ipc_spsc::domain_socket::bind(address, io_.get_executor());
    ASSERT_FALSE(listener.has_value());
    EXPECT_NE(listener.error().to_error().chain().find("ENAMETOOLONG"), std::string::npos);
    auto client = ipc_spsc::domain_socket::connect(address);
    ASSERT_FALSE(client.has_value());
    EXPECT_NE(client.error().to_error().chain().find("ENAMETOOLONG"), std::string::npos);
  }
}

}  // namespace
