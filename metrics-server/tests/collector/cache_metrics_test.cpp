/*
 * Checks the life of the preserved metrics list: choosing and creating its directory, erasing it,
 * replacing its content, and the thread that keeps it up to date. The fixture gives each test a
 * fresh directory and puts the environment back afterwards, so tests may change HOME and
 * XDG_CACHE_HOME freely. Stored lists are mostly verified by loading them through
 * km::load_from_file, which ties the written format to the reader used at start-up. The last tests
 * build on this: CacheSaver wraps storing with failure reporting, and the thread is driven through
 * a registry double.
 */
#include <metrics_server/collector/cache_metrics.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <metrics_server/collector/known_metrics.h>

#include "log_capture.h"

namespace cm = velmard::collector::cache_metrics;
namespace km = velmard::collector::known_metrics;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// A temporary directory and a saved copy of the environment variables the cache location reads.
class CacheFileTest : public ::testing::Test {
 protected:
  CacheFileTest() {
    // mkdtemp replaces the X characters in place, so it needs this writable string and not a
    // temporary's constant buffer.
    std::string templ = (fs::temp_directory_path() / "cache-metrics-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    // A variable that is unset is not recorded. The destructor first unsets both and then sets the
    // recorded ones, which also restores the state of being absent.
    for (const char* var : {"HOME", "XDG_CACHE_HOME"}) {
      if (const char* v = std::getenv(var)) saved_.emplace_back(var, v);
    }
  }
  ~CacheFileTest() override {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CACHE_HOME");
    for (const auto& [var, value] : saved_) ::setenv(var.c_str(), value.c_str(), 1);
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }
  static std::string read(const fs::path& path) {
    std::ostringstream text;
    // A file that is missing and a file that is empty both give an empty string here.
    text << std::ifstream(path).rdbuf();
    return text.str();
  }
  static void touch(const fs::path& path) { std::ofstream(path) << "- x\n"; }

 private:
  fs::path dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(CacheFileTest, ConfiguredDirectoryIsCreatedWithItsParents) {
  const auto cache = dir() / "a" / "b";
  auto path = cm::setup_cache_file_path(cache);
  ASSERT_TRUE(path) << path.error().to_error().chain();
  EXPECT_EQ(*path, cache / "preserved_metrics.list");
  EXPECT_TRUE(fs::is_directory(cache));
  // Setting up prepares the directory only; the list itself appears with the first store.
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(CacheFileTest, XdgLocationFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg;  // nothing: unset
    fs::path expected_base;
  };
  // An unset, relative or empty XDG_CACHE_HOME falls back to HOME/.cache, and an absolute one is
  // used as it stands.
  const Case cases[] = {
      {std::nullopt, dir() / "home" / ".cache"},
      {"relative/cache", dir() / "home" / ".cache"},
      {"", dir() / "home" / ".cache"},
      {(dir() / "xdg").string(), dir() / "xdg"},
  };
  ::setenv("HOME", (dir() / "home").c_str(), 1);
  for (const auto& c : cases) {
    // An empty value is really set to "", which differs from unsetting the variable, so both paths
    // to the fallback are exercised.
    if (c.xdg) ::setenv("XDG_CACHE_HOME", c.xdg->c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
    auto path = cm::setup_cache_file_path(std::nullopt);
    ASSERT_TRUE(path) << path.error().to_error().chain();
    EXPECT_EQ(*path, c.expected_base / "velmard" / "preserved_metrics.list");
    // The first three cases share one base, so from the second case on the directory exists
    // already and setting up must succeed all the same.
    EXPECT_TRUE(fs::is_directory(c.expected_base / "velmard"));
  }
}

TEST_F(CacheFileTest, SetUpFailuresNameTheirPlace) {
  touch(dir() / "file");
  // A regular file occupies the place of the wanted directory, so creation fails whatever the
  // permissions are.
  auto configured = cm::setup_cache_file_path(dir() / "file");
  ASSERT_FALSE(configured);
  EXPECT_THAT(configured.error().to_error().chain(),
              HasSubstr("Unable to create a cache directory " + (dir() / "file").string() + "\nCaused by:\n  -> "));

  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", (dir() / "file").c_str(), 1);  // base/velmard cannot be created below a file
  auto xdg = cm::setup_cache_file_path(std::nullopt);
  ASSERT_FALSE(xdg);
  EXPECT_THAT(xdg.error().to_error().chain(),
              HasSubstr("Unable to place a cache preserved_metrics.list file at XDG directory\nCaused by:\n  -> "));
}

// With a configured directory a missing list is an error, while at the XDG location the same
// situation counts as success.
TEST_F(CacheFileTest, EraseInConfiguredDirectoryRequiresTheFile) {
  auto missing = cm::erase_cache_file_path(dir());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_error().chain(), "Unable to erase the cache file " +
                                                    (dir() / "preserved_metrics.list").string() +
                                                    "\nCaused by:\n  -> ENOENT: No such file or directory");
  touch(dir() / "preserved_metrics.list");
  EXPECT_TRUE(cm::erase_cache_file_path(dir()));
  EXPECT_FALSE(fs::exists(dir() / "preserved_metrics.list"));
}

TEST_F(CacheFileTest, EraseAtXdgLocationToleratesNoFile) {
  ::setenv("XDG_CACHE_HOME", dir().c_str(), 1);
  // Here not even the velmard subdirectory exists yet.
  EXPECT_TRUE(cm::erase_cache_file_path(std::nullopt));
  fs::create_directory(dir() / "velmard");
  touch(dir() / "velmard" / "preserved_metrics.list");
  EXPECT_TRUE(cm::erase_cache_file_path(std::nullopt));
  EXPECT_FALSE(fs::exists(dir() / "velmard" / "preserved_metrics.list"));
}

TEST_F(CacheFileTest, StoredNamesReadBackUnchangedAndSorted) {
  const auto path = dir() / "preserved_metrics.list";
  touch(path);  // an older cache is replaced as a whole
  // Written without quotes, many of these would not come back as the same string: null, 123 and
  // true have their own meaning in YAML, "#hash" starts a comment, and outer spaces are dropped.
  // db1.b stands before db1.a so that input order cannot pass for sorted order.
  const std::vector<std::string_view> names = {"db1.b", "db1.a", "db1.ovra.wal.failed", "db1.~", "db1.x: y",
                                               "null", "123", "true", "", " padded ", "- dash", "#hash", "caf\xc3\xa9"};
  ASSERT_TRUE(cm::store_to_file(path, names));
  // The empty name sorts before all others and needs quotes to remain a string.
  EXPECT_THAT(read(path), ::testing::StartsWith("- \"\"\n"));
  auto loaded = km::load_from_file(path);
  ASSERT_TRUE(loaded) << loaded.error().to_error().chain();
  // A set comparison says nothing about order, so the order is checked on the raw text below.
  EXPECT_EQ(*loaded, km::NameSet(names.begin(), names.end()));
  // Sorted by bytes: the prefixed names appear in order.
  const auto text = read(path);
  EXPECT_LT(text.find("db1.a"), text.find("db1.b"));
  EXPECT_LT(text.find("db1.b"), text.find("db1.ovra.wal.failed"));
  // Nothing but the cache file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);

  // Storing no names must leave a file that loads as an empty list, not one that fails to load or
  // keeps the thirteen earlier names.
  ASSERT_TRUE(cm::store_to_file(path, {}));
  auto empty = km::load_from_file(path);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
}

// A link planted where a predictable temporary name would be is never written through, and
// nothing but the cache file is left behind.
TEST_F(CacheFileTest, StoreWritesThroughNoPlantedLinkAndLeavesOnlyTheFile) {
  const fs::path path = dir() / "preserved_metrics.list";
  const fs::path victim = dir() / "victim";
  std::ofstream(victim) << "precious\n";
  // The link carries this process's id, as a temporary name built from the target and the id
  // would.
  fs::create_symlink(victim, dir() / ("preserved_metrics.list." + std::to_string(::getpid()) + ".tmp"));
  ASSERT_TRUE(cm::store_to_file(path, {"a.b"}));
  EXPECT_EQ(read(victim), "precious\n");
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir())) entries.insert(e.path().filename().string());
  // The link and its target were put there by the test, so three entries mean that storing added
  // just the list.
  EXPECT_EQ(entries, (std::set<std::string>{"preserved_metrics.list", "preserved_metrics.list." +
                                                std::to_string(::getpid()) + ".tmp", "victim"}));
}

TEST_F(CacheFileTest, StoreIntoMissingDirectoryFailsToCreate) {
  const auto path = dir() / "missing" / "preserved_metrics.list";
  // Storing does not create parent directories; that is left to setup_cache_file_path.
  auto stored = cm::store_to_file(path, {"a"});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), cm::StoreToFileErrorKind::CreateListFile);
  EXPECT_EQ(stored.error().to_error().chain(), "Unable to create a list of known metrics " + path.string() +
                                                   "\nCaused by:\n  -> ENOENT: No such file or directory");
}

TEST_F(CacheFileTest, SaverReportsEachNewKindOfFailureOnce) {
  const auto sub = dir() / "sub";
  cm::CacheSaver saver(sub / "preserved_metrics.list", 0);
  velmard_test::LogCapture log(spdlog::level::debug);
  EXPECT_TRUE(saver.needs_save(2));
  saver.save({"a", "b"});
  saver.save({"a", "b"});
  EXPECT_TRUE(saver.needs_save(2));  // failures leave the stored count unchanged
  // The same saver recovers once its directory appears, without being built anew.
  fs::create_directory(sub);
  saver.save({"a", "b"});
  EXPECT_FALSE(saver.needs_save(2));
  fs::remove_all(sub);
  saver.save({"a", "b", "c"});
  const auto messages = log.messages();
  // Four saves give one message each: a failure, the same failure worded as a repeat, a success,
  // and a failure again. The success in between makes the last one count as new, although its
  // cause is the same as the first.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("Unable to store metrics: Unable to create a list of known metrics "));
  EXPECT_THAT(messages[1], ::testing::StartsWith("Still unable to store metrics: Unable to create a list"));
  EXPECT_EQ(messages[2], "Saved metrics cache to " + (sub / "preserved_metrics.list").string());
  EXPECT_THAT(messages[3], ::testing::StartsWith("Unable to store metrics: "));
}

// A registry double: length() and dump() as the save thread uses them.
struct FakeRegistry {
  // Copies of this double share one set and one mutex through the pointers, so a name added by the
  // test is seen through a copy as well.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> names = std::make_shared<std::set<std::string>>();
  std::size_t length() const {
    std::lock_guard lock(*mu);
    return names->size();
  }
  // The whole list is built under the lock, so a concurrent add() shows up either completely or
  // not at all.
  std::vector<metrics::SharedName> dump() const {
    std::lock_guard lock(*mu);
    std::vector<metrics::SharedName> out;
    for (const auto& n : *names) out.push_back(metrics::make_shared_name(n));  // in order: names is a set
    return out;
  }
  void add(const std::string& name) {
    std::lock_guard lock(*mu);
    names->insert(name);
  }
};

TEST_F(CacheFileTest, SaveThreadRewritesOnChangeAndEndsOnTermination) {
  const auto path = dir() / "preserved_metrics.list";
  FakeRegistry registry;
  registry.add("first");
  auto termination = std::make_shared<std::atomic<bool>>(false);
  velmard_test::LogCapture log;
  auto thread = cm::spawn_save_metrics_task(path, 0, registry, termination, std::chrono::milliseconds(10));
  auto names_in_file = [&] {
    auto names = km::load_from_file(path);
    // Until the first save there is no file to load; the empty set then just keeps wait_until
    // polling.
    return names ? *names : km::NameSet{};
  };
  ASSERT_TRUE(velmard_test::wait_until([&] { return names_in_file() == km::NameSet{"first"}; }));
  // The length goes from 1 to 2, which is the change the thread has to notice.
  registry.add("second");
  ASSERT_TRUE(velmard_test::wait_until([&] { return names_in_file() == km::NameSet{"first", "second"}; }));
  // The flag has to be raised before join(), since the thread runs until it sees it.
  termination->store(true);
  EXPECT_TRUE(thread.join());
  EXPECT_EQ(log.messages().front(), "Metrics cache will be saved to " + path.string());
}

}  // namespace
