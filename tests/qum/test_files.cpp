// Files the host writes for the user: only regular files are replaced, a
// staged file appears under its name only when committed, and two spellings
// of one file are the same file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "qum/files.h"
#include "support/scratch.h"
#include "support/test_host.h"

namespace {

class FilesTest : public orv_test::HostTest {
 protected:
  void TearDown() override {
    qum::forget_program_files();
    orv_test::HostTest::TearDown();
  }
  std::string path(const std::string &f) const { return scratch_.path(f); }
  void write(const std::string &f, const std::string &text) { scratch_.write(f, text); }
  std::string read(const std::string &f) const { return scratch_.read(f); }
  size_t entries() const {
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(scratch_.dir())) n += !e.path().empty();
    return n;
  }
  orv_test::ScratchDir scratch_{"qum-files-test"};
};

TEST_F(FilesTest, StagedFileReplacesTheTargetOnlyWhenCommitted) {
  write("report.html", "previous");
  {
    qum::StagedFile f;
    std::string why;
    ASSERT_TRUE(f.open(path("report.html"), why)) << why;
    std::fputs("new", f.stream());
    std::fflush(f.stream());
    EXPECT_EQ(read("report.html"), "previous") << "nothing shows before the commit";
    EXPECT_EQ(entries(), 2u);
    ASSERT_TRUE(f.commit(why)) << why;
  }
  EXPECT_EQ(read("report.html"), "new");
  EXPECT_EQ(entries(), 1u) << "no temporary file is left";
  {
    qum::StagedFile f;  // a run that stops before the end
    std::string why;
    ASSERT_TRUE(f.open(path("report.html"), why));
    std::fputs("half", f.stream());
  }
  EXPECT_EQ(read("report.html"), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, OnlyRegularFilesAreReplaced) {
  std::filesystem::create_directory(path("folder"));
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  for (const std::string &target : {path("folder"), path("pipe"), std::string("/dev/null")}) {
    qum::StagedFile f;
    std::string why;
    EXPECT_FALSE(f.open(target, why)) << target;
    EXPECT_EQ(why, target + " is not a regular file") << target;
    EXPECT_EQ(qum::path_kind(target), qum::PathKind::Other);
  }
  // One that appears while the file is written is not replaced either.
  qum::StagedFile f;
  std::string why;
  ASSERT_TRUE(f.open(path("late"), why));
  std::filesystem::create_directory(path("late"));
  EXPECT_FALSE(f.commit(why));
  EXPECT_TRUE(std::filesystem::is_directory(path("late")));
  EXPECT_EQ(entries(), 3u) << "folder, pipe and late; no temporary file";
  EXPECT_EQ(qum::path_kind(path("nothing")), qum::PathKind::Missing);
}

TEST_F(FilesTest, SameFileByIdentityNotBySpelling) {
  write("a.csv", "x\n1\n");
  std::filesystem::create_directory(path("sub"));
  std::filesystem::create_symlink(path("a.csv"), path("link.csv"));
  ASSERT_EQ(link(path("a.csv").c_str(), path("hard.csv").c_str()), 0);
  std::string cwd = std::filesystem::current_path();
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {path("a.csv"), path("sub/../a.csv"), true},
      {path("a.csv"), path("link.csv"), true},
      {path("a.csv"), path("hard.csv"), true},
      {path("new.html"), path("./sub/../new.html"), true},  // neither exists yet
      {path("a.csv"), path("b.csv"), false},
      {path("new.html"), path("new.json"), false},
  };
  for (const Case &c : cases) EXPECT_EQ(qum::same_file(c.a, c.b), c.same) << c.a << " / " << c.b;
  qum::note_program_file(path("link.csv"));
  EXPECT_TRUE(qum::is_program_file(path("hard.csv")));
  EXPECT_FALSE(qum::is_program_file(path("new.html")));
}

// Where a file named by a link is written: the file at the end of its links
// (absent or regular), through a link to one of the run's descriptors, and
// never over a folder, FIFO or device at the end, or through a loop.
TEST_F(FilesTest, ALinkIsFollowedToWhereItsFileIsWritten) {
  write("real.html", "previous");
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(path("sub"));
  std::filesystem::create_symlink("real.html", path("a.html"));
  std::filesystem::create_symlink("a.html", path("b.html"));             // a chain
  std::filesystem::create_symlink("sub/none.json", path("dangling.json"));  // made at its end
  std::filesystem::create_symlink("pipe", path("to-pipe"));
  std::filesystem::create_symlink("loop2", path("loop1"));
  std::filesystem::create_symlink("loop1", path("loop2"));
  std::filesystem::create_symlink("/proc/self/fd/" + std::to_string(STDERR_FILENO), path("err.log"));
  struct Case {
    std::string target;
    qum::WriteTarget::Kind kind;
    std::string where;  // the file replaced, or the reason refused
  } cases[] = {
      {path("b.html"), qum::WriteTarget::Replace, path("real.html")},
      {path("dangling.json"), qum::WriteTarget::Replace, scratch_.dir() + "/sub/none.json"},
      {path("to-pipe"), qum::WriteTarget::Refused, path("to-pipe") + " is not a regular file"},
      {path("loop1"), qum::WriteTarget::Refused, std::strerror(ELOOP)},
      {path("err.log"), qum::WriteTarget::Through, ""},
      {path("real.html"), qum::WriteTarget::Replace, path("real.html")},
  };
  for (const Case &c : cases) {
    qum::WriteTarget w = qum::write_target(c.target);
    EXPECT_EQ(w.kind, c.kind) << c.target;
    if (c.kind == qum::WriteTarget::Replace) EXPECT_EQ(w.path, c.where) << c.target;
    if (c.kind == qum::WriteTarget::Refused) EXPECT_EQ(w.why, c.where) << c.target;
    if (c.kind == qum::WriteTarget::Through) EXPECT_EQ(w.fd, STDERR_FILENO) << c.target;
  }
  qum::StagedFile f;
  std::string why;
  ASSERT_TRUE(f.open(path("b.html"), why)) << why;
  std::fputs("new", f.stream());
  ASSERT_TRUE(f.commit(why)) << why;
  EXPECT_TRUE(std::filesystem::is_symlink(path("b.html")));
  EXPECT_TRUE(std::filesystem::is_symlink(path("a.html")));
  EXPECT_EQ(read("real.html"), "new");
}

}  // namespace
