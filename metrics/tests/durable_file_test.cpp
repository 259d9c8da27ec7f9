/*
 * Exercises the durable file helpers on a real directory: writing, bounded reading, setting aside,
 * removal and the clean-up after interrupted writes. Each test works in a fresh temporary
 * directory that is deleted afterwards. Besides checking results, the tests compare the sorted
 * listing of that directory, so a stray temporary file or a wrongly deleted neighbour fails the
 * test.
 */
#include <metrics/durable_file.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class DurableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "durable-file-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so the pattern must be writable and
    // is copied to dir_ only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    // A directory iterator promises no order; sorting lets the tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string content_of(const fs::path& path) {
    // Binary, unformatted reading keeps zeros and line ends. A file that cannot be opened gives an
    // empty string rather than a failure.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(DurableFile, AWriteReplacesTheFileWholeOwnerOnlyAndLeavesNothingElse) {
  const fs::path path = dir_ / "state";
  // The explicit length keeps the embedded zero: 5 + 1 + 6 = 12 bytes. The next text is only 6
  // bytes long, so anything left of the first would show after it.
  ASSERT_TRUE(metrics::write_file_durably(path, std::string("first\0binary", 12)));
  ASSERT_TRUE(metrics::write_file_durably(path, "second"));
  EXPECT_EQ(content_of(path), "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"state"}) << "no temporary file stays";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // "second" is exactly 6 bytes, so the bound is inclusive. The result has two layers: the outer
  // one tells whether reading failed, the inner one whether there was a file.
  const auto read = metrics::read_file_bounded(path, 6);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(read->value_or("none"), "second");
}

TEST_F(DurableFile, AFailedWriteSaysWhereAndLeavesNoTemporaryBehind) {
  const auto missing = metrics::write_file_durably(dir_ / "no-such-dir" / "state", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain().find("no-such-dir"), std::string::npos) << missing.error().chain();
  EXPECT_NE(missing.error().chain().find("ENOENT"), std::string::npos) << missing.error().chain();

  // A directory where the file should go: the rename fails, the temporary goes.
  fs::create_directory(dir_ / "taken");
  fs::create_directory(dir_ / "taken" / "inner");
  // A plain file cannot be renamed over a directory. The listing below shows the top level only,
  // so "inner" does not appear in it.
  EXPECT_FALSE(metrics::write_file_durably(dir_ / "taken", "x"));
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(DurableFile, ReadingRefusesWhatIsNotAPlainFileWithinTheBound) {
  const fs::path plain = dir_ / "plain";
  ASSERT_TRUE(metrics::write_file_durably(plain, "0123456789"));
  fs::create_symlink(plain, dir_ / "link");
  fs::create_directory(dir_ / "directory");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);

  const auto none = metrics::read_file_bounded(dir_ / "absent", 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "a missing file is none, not an error";

  struct Case {
    const char* name;
    std::size_t bound;
    const char* says;
  };
  // The link leads to a 10-byte file well within its bound of 100, so it is refused for being a
  // link and not for its size. "plain" is refused for size alone: 10 bytes against 9.
  for (const Case& c : {Case{"link", 100, "ELOOP"}, Case{"directory", 100, "not a regular file"},
                        Case{"fifo", 100, "not a regular file"}, Case{"plain", 9, "more than the 9"}}) {
    const auto read = metrics::read_file_bounded(dir_ / c.name, c.bound);
    ASSERT_FALSE(read) << c.name;
    EXPECT_NE(read.error().chain().find(c.says), std::string::npos) << c.name << ": " << read.error().chain();
  }
  const auto exact = metrics::read_file_bounded(plain, 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->value_or(""), "0123456789");
}

TEST_F(DurableFile, SettingAsideKeepsOneFilePerSuffixAndRemovalToleratesAbsence) {
  const fs::path path = dir_ / "state";
  ASSERT_TRUE(metrics::write_file_durably(path, "old"));
  auto aside = metrics::set_file_aside(path, "rejected");
  ASSERT_TRUE(aside) << aside.error().chain();
  EXPECT_EQ(*aside, dir_ / "state.rejected");
  ASSERT_TRUE(metrics::write_file_durably(path, "newer"));
  // The second file set aside under the same suffix replaces the first, so "newer" remains and
  // "old" is gone.
  ASSERT_TRUE(metrics::set_file_aside(path, "rejected"));
  EXPECT_EQ(entries(), std::vector<std::string>{"state.rejected"});
  EXPECT_EQ(content_of(dir_ / "state.rejected"), "newer");
  EXPECT_FALSE(metrics::set_file_aside(path, "rejected")) << "nothing left to set aside";

  EXPECT_TRUE(metrics::remove_file_durably(dir_ / "state.rejected"));
  // The file is already gone at the second call, which must still report success.
  EXPECT_TRUE(metrics::remove_file_durably(dir_ / "state.rejected"));
  EXPECT_TRUE(entries().empty());
}

TEST_F(DurableFile, WhatInterruptedWritesLeftIsRemovedAndNothingElse) {
  // Only a dot and exactly six letters or digits after the name count as leftovers, which two of
  // these have. The others have five, seven or eight characters, a hyphen, no suffix, or another
  // base name.
  for (const char* name : {"state.a1B2c3", "state.ZZZZZZ", "state", "state.rejected", "state.a1B2c", "other.a1B2c3",
                           "state.a1B2c3d", "state.a-B2c3"}) {
    ASSERT_TRUE(metrics::write_file_durably(dir_ / name, "x"));
  }
  EXPECT_EQ(metrics::remove_unfinished_writes(dir_ / "state"), 2u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"other.a1B2c3", "state", "state.a-B2c3", "state.a1B2c",
                                                 "state.a1B2c3d", "state.rejected"}));
  // A directory that does not exist holds no leftovers: the count is zero.
  EXPECT_EQ(metrics::remove_unfinished_writes(dir_ / "missing-dir" / "state"), 0u);
}

}  // namespace
