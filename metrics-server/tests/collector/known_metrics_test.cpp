/*
 * Checks the built-in metric names and the loader that adds names from YAML lists: the order and
 * identifiers of the built-in array, then parsing of one text, loading of one file, and scanning
 * of a directory. Each layer is tested with the failures it adds, so a parse error shows up as a
 * returned error for a file but as a log message for a scan. Tests that touch the disk work in a
 * temporary directory of their own, and those that check logging capture the log before they call
 * the scan.
 */
#include <metrics_server/collector/known_metrics.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <metrics/metric.h>

#include "bounded_call.h"
#include "log_capture.h"

namespace km = velmard::collector::known_metrics;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "known-metrics-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string and not a
    // literal; the path is copied out before that string goes.
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& text) const {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned. Writing the same name again replaces the earlier content.
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

TEST(BuiltinNames, AreDistinctAndInRegistryOrder) {
  const auto& names = km::kBuiltinMetricNames;
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 193u);
  EXPECT_EQ(names.front(), "buf_mgr.lock_acquire");
  EXPECT_EQ(names.back(), "checkpoint_sync_time");
  // Gives a name's position in the array, or the array's size when the name is absent.
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // The generated cache families sit between the disk space names and the strategy counters.
  EXPECT_EQ(at("tevik_cache.allocate"), at("sys.disk_space.total") + 1);
  EXPECT_EQ(at("tevik_cache.allocate_new"), at("tevik_cache.allocate") + 1);
  EXPECT_EQ(at("tevik_cache.b1.0"), at("tevik_cache.allocate_new") + 1);
  // Members of a family are sorted as text, not by number: 0, 1, 10 to 15, then 2 to 9. That is
  // why b1.10 follows b1.1 and b1.2 follows b1.15.
  EXPECT_EQ(at("tevik_cache.b1.10"), at("tevik_cache.b1.1") + 1);
  EXPECT_EQ(at("tevik_cache.b1.2"), at("tevik_cache.b1.15") + 1);
  EXPECT_EQ(at("tevik_cache.b2.0"), at("tevik_cache.b1.9") + 1);
  EXPECT_EQ(at("tevik_cache.rollback"), at("tevik_cache.p.9") + 1);
  EXPECT_EQ(at("tevik_cache.rs.0"), at("tevik_cache.rollback") + 1);
  EXPECT_EQ(at("tevik_cache.touch"), at("tevik_cache.rs.9") + 1);
  EXPECT_EQ(at("ovra.bufmgr.strategy_pop_cnt"), at("tevik_cache.touch") + 1);
}

TEST(BuiltinNames, LongCacheFamilyNamesShareIdentifiers) {
  // Identifiers ignore the last byte of long names: five families lose five ids each.
  std::set<std::uint64_t> ids;
  for (auto name : km::kBuiltinMetricNames) ids.insert(metrics::MetricId::from_name(name).value);
  // Within one such family the six names ending in 10 to 15 differ only in their last byte and
  // share one identifier, which loses five. Five families make 193 - 25 = 168.
  EXPECT_EQ(ids.size(), 168u);
}

TEST(LoadFromFile, AcceptsOnlySequencesOfStrings) {
  struct Case {
    const char* text;
    bool ok;
    std::set<std::string, std::less<>> names;
  };
  // A repeated name collapses into one entry, a quoted number stays a string, and an empty
  // sequence is a valid list. One nested element, a second document or a malformed byte refuses
  // the whole text, even when the entries before it are good.
  const Case cases[] = {
      {"- a.b\n- c\n- a.b\n", true, {"a.b", "c"}},
      {"[x, \"y z\", '123']\n", true, {"x", "y z", "123"}},
      {"- \" padded \"\n", true, {" padded "}},
      {"[]\n", true, {}},
      {"a: b\n", false, {}},
      {"just.a.name\n", false, {}},
      {"- [nested]\n", false, {}},
      {"- {a: b}\n", false, {}},
      {"", false, {}},
      {"- a\n---\n- b\n", false, {}},
      {"- a\n  - b: [\n", false, {}},
      {"- a\n- b\x9b\x9b\n", false, {}},
      {"- \"\xc3\xbcn\xc3\xaf\"\n", true, {"\xc3\xbcn\xc3\xaf"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.write("case.list", c.text);
    auto names = km::load_from_file(path);
    ASSERT_EQ(names.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*names, c.names) << c.text;
    } else {
      EXPECT_EQ(names.error().message(), "Unable to deserialize a list of known metrics " + path.string());
    }
  }
}

// Texts on which the YAML parser once looped or grew without bound, parsed in a child with a
// memory limit and a deadline. The metrics cache file is read by the same loader.
TEST(ParseList, TextsThatStallTheParserAreRefused) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {",\n", "cannot be read past line 1 column 1"},
      {"- a\n---\n,\n", "second one (separated by ---) at line 3"},
  };
  for (const auto& c : cases) {
    const auto error = velmard_test::run_bounded([&] {
      // Both outcomes become a string. "accepted" contains neither expected text, so a text that
      // parses after all fails the check below.
      auto names = km::parse_list(c.text);
      return names ? std::string("accepted") : names.error();
    });
    ASSERT_TRUE(error) << "the parser did not finish on " << c.text;
    EXPECT_THAT(*error, ::testing::HasSubstr(c.error)) << c.text;
  }
}

TEST(LoadFromFile, MissingFileIsAnOpenError) {
  TempDir dir;
  auto names = km::load_from_file(dir.path() / "none.list");
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().kind, km::LoadFromFileError::Kind::OpenListFile);
  EXPECT_EQ(names.error().errnum, ENOENT);
  EXPECT_EQ(names.error().to_error().chain(),
            "Unable to open a list of known metrics " + (dir.path() / "none.list").string() +
                "\nCaused by:\n  -> ENOENT: No such file or directory");
}

// A directory can be opened for reading, and only the read fails with EISDIR. The error is
// therefore of the deserialize kind, although the cause is a system error and not bad YAML.
TEST(LoadFromFile, FileThatOpensButCannotBeReadIsNotAList) {
  TempDir dir;
  const auto path = dir.path() / "preserved_metrics.list";
  fs::create_directory(path);
  auto names = km::load_from_file(path);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().kind, km::LoadFromFileError::Kind::DeserializeList);
  EXPECT_EQ(names.error().to_error().chain(), "Unable to deserialize a list of known metrics " + path.string() +
                                                  "\nCaused by:\n  -> EISDIR: Is a directory");
}

TEST(ScanDirectory, CountsOnlyNewNamesPerFile) {
  TempDir dir;
  dir.write("a.list", "- one\n- two\n- three\n");
  dir.write("b.list", "- two\n- three\n- four\n");
  velmard_test::LogCapture log;
  auto names = km::scan_directory(dir.path());
  EXPECT_EQ(names, (km::NameSet{"four", "one", "three", "two"}));
  const auto messages = log.messages();
  // Must stop the test on a mismatch, because messages[0] is read next.
  ASSERT_EQ(messages.size(), 2u);
  // Whichever file the system lists first brings three new names, the other one.
  const bool a_first = messages[0].find("a.list") != std::string::npos;
  const auto first = (dir.path() / (a_first ? "a.list" : "b.list")).string();
  const auto second = (dir.path() / (a_first ? "b.list" : "a.list")).string();
  EXPECT_THAT(messages, ElementsAre("Loaded 3 new metrics names from " + first,
                                    "Loaded 1 new metrics names from " + second));
}

// Only ".list" qualifies: the suffix match is case-sensitive and accepts a name that is nothing
// but the suffix, for which std::filesystem reports no extension. Directories are not descended
// into, and a symlink is skipped even when its target is a regular file.
TEST(ScanDirectory, ReadsOnlyRegularListFiles) {
  TempDir dir;
  dir.write("metrics.yaml", "- yaml\n");
  dir.write("upper.LIST", "- upper\n");
  dir.write(".list", "- dotlist\n");
  dir.write("target.txt", "- linked\n");
  fs::create_directory(dir.path() / "x.list");
  std::ofstream(dir.path() / "x.list" / "inner.list") << "- inner\n";
  fs::create_symlink(dir.path() / "target.txt", dir.path() / "y.list");
  const std::string bad_name = std::string("bad\xff") + ".list";
  // The content is a valid list, so only the file name, which is not UTF-8, can keep it out.
  dir.write(bad_name, "- invalid_utf8\n");
  EXPECT_EQ(km::scan_directory(dir.path()), km::NameSet{"dotlist"});
}

TEST(ScanDirectory, BadFileIsReportedAndSkipped) {
  TempDir dir;
  const auto mapping = dir.write("mapping.list", "a: b\n");
  const auto scalar = dir.write("scalar.list", "single\n");
  dir.write("good.list", "- good\n");
  velmard_test::LogCapture log;
  EXPECT_EQ(km::scan_directory(dir.path()), km::NameSet{"good"});
  // Counted by text and not by position, since the directory's listing order is unspecified.
  EXPECT_EQ(log.count("Unable to deserialize a list of known metrics " + mapping.string() + "\nCaused by:\n  -> "), 1u);
  EXPECT_EQ(log.count("Unable to deserialize a list of known metrics " + scalar.string() + "\nCaused by:\n  -> "), 1u);
}

TEST(ScanDirectory, MissingDirectoryWarnsWithCauseAndYieldsNothing) {
  TempDir dir;
  const auto missing = dir.path() / "missing";
  velmard_test::LogCapture log;
  EXPECT_THAT(km::scan_directory(missing), IsEmpty());
  EXPECT_THAT(log.messages(), ElementsAre("Unable to open a directory of known metrics lists " + missing.string() +
                                          "\nCaused by:\n  -> ENOENT: No such file or directory"));
}

TEST(ScanDirectory, EmptyDirectoryIsSilent) {
  TempDir dir;
  velmard_test::LogCapture log;
  // Calls the inner function because its result tells a failed scan from one that found nothing;
  // scan_directory gives an empty set for both.
  auto names = km::scan_directory_impl(dir.path());
  ASSERT_TRUE(names);
  EXPECT_THAT(*names, IsEmpty());
  EXPECT_THAT(log.messages(), IsEmpty());
}

}  // namespace
