// A C++ program with a C++ runtime of its own links the static client library: the archive
// must bring no definition that meets the program's (inline functions, template
// instantiations, statics of libstdc++), whether the program's libstdc++ is shared or static,
// and exceptions on either side stay on their side.

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <velmard_client.h>

int main() {
  int failures = 0;
  const auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what);
      ++failures;
    }
  };
  // What the client library uses too: strings, vectors, hash tables, shared pointers, errors.
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("host." + std::to_string(i) + std::string(32, 'x'));
  const std::unordered_set<std::string> unique(names.begin(), names.end());
  std::unordered_map<std::uint64_t, std::size_t> index{{1, 2}};
  const auto shared = std::make_shared<const std::string>("shared");
  try {
    throw std::runtime_error("the host's own");
  } catch (const std::exception& e) {
    check(std::strcmp(e.what(), "the host's own") == 0, "the host catches its exception");
  }
  check(unique.size() == 64 && index.at(1) == 2 && *shared == "shared", "the host's containers");

  char error[256];
  velmard_client* client = velmard_client_connect("@velmard-cxx-host-nobody-listens", 100, error, sizeof error);
  check(client != nullptr && std::strstr(error, "ECONNREFUSED") != nullptr, "a disconnected handle and why");
  velmard_metric_id id = 0;
  check(velmard_client_register(client, "db.queries.reads1", &id) == VELMARD_OK, "a name is kept");
  check(velmard_client_register(client, "db.queries.reads2", &id) == VELMARD_ERROR, "a colliding name is refused");
  check(std::strstr(velmard_client_last_error(client), "db.queries.reads1") != nullptr, "naming both");
  check(velmard_client_counter(client, id, 1) == VELMARD_DISCONNECTED, "values are dropped meanwhile");
  velmard_client_close(client);
  return failures == 0 ? 0 : 1;
}
