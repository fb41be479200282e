// Files the host writes for the user: only regular files are replaced (a
// report may be written straight to a device or a FIFO), a staged file
// appears under its name only when committed, two spellings of one file are
// the same file, and a link or FIFO that another user put in a shared folder
// is not followed or written into.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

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

// A caller that allows it (a report the user names) writes straight to a
// character device or a FIFO (also at the end of a link): no temporary file,
// and commit() flushes.  A folder, a socket and a block device stay refused,
// with the reason, as they are by a caller that does not allow devices.
TEST_F(FilesTest, AReportIsWrittenStraightToADeviceOrAFifo) {
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("pipe", path("to-pipe"));
  for (const std::string &target : {std::string("/dev/null"), path("pipe"), path("to-pipe")}) {
    SCOPED_TRACE(target);
    // The FIFO's reader, which the open waits for.
    std::string got;
    std::thread reader;
    if (target != "/dev/null")
      reader = std::thread([&] {
        const int fd = ::open(path("pipe").c_str(), O_RDONLY);
        char buffer[64];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, (size_t)n);
        if (fd >= 0) ::close(fd);
      });
    qum::StagedFile f;
    std::string why;
    ASSERT_TRUE(f.open(target, why, true)) << why;
    EXPECT_TRUE(f.written_through());
    EXPECT_TRUE(f.temporary().empty());
    std::fputs("the report", f.stream());
    EXPECT_TRUE(f.commit(why)) << why;
    if (reader.joinable()) reader.join();
    if (target != "/dev/null") EXPECT_EQ(got, "the report");
    EXPECT_EQ(entries(), 2u) << "the FIFO and its link: no temporary file";
  }
  std::filesystem::create_directory(path("folder"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path("socket").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
  std::vector<std::string> refused = {path("folder"), path("socket")};
  // A block device, where one may be made (a loop device's numbers).
  if (::mknod(path("block").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) refused.push_back(path("block"));
  for (const std::string &target : refused) {
    for (bool devices : {true, false}) {
      qum::StagedFile f;
      std::string why;
      EXPECT_FALSE(f.open(target, why, devices)) << target;
      EXPECT_EQ(why, target + " is not a regular file") << target;
      EXPECT_EQ(qum::write_target(target).kind, qum::WriteTarget::Refused) << target;
    }
  }
  ::close(sock);
}

// In a folder that every user may write in and that keeps their files apart
// (world-writable and sticky, as /tmp), a symbolic link owned by neither the
// run's user nor the folder's owner is not followed, wherever it stands in a
// chain of links or as a folder on the way (a file written or a folder made
// there), and a FIFO of such a user is not written into, as the system's
// protection of such folders would not; the reason names it.  A
// link of the run's user or of the folder's owner is followed, and so is
// any link in a folder that is not both world-writable and sticky.  Run as
// root: the links are given to other users.
TEST_F(FilesTest, ALinkOrFifoOfAnotherUserInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
  const uid_t other = 4242, owner = 4243;
  write("victim.txt", "the user's file");
  struct Folder {
    const char *name;
    mode_t mode;
    uid_t owner;
  } folders[] = {{"shared", 01777, 0}, {"owned", 01777, owner}, {"open", 0777, 0}, {"sticky", 01775, 0}};
  for (const Folder &f : folders) {
    std::filesystem::create_directory(path(f.name));
    ASSERT_EQ(::chown(path(f.name).c_str(), f.owner, 0), 0);
    ASSERT_EQ(::chmod(path(f.name).c_str(), f.mode), 0);
  }
  // A link to the victim in `folder`, owned by `uid`.
  auto plant = [&](const std::string &link, const std::string &to, uid_t uid) {
    std::filesystem::create_symlink(to, path(link));
    ASSERT_EQ(::lchown(path(link).c_str(), uid, 0), 0);
  };
  plant("shared/other.log", path("victim.txt"), other);
  plant("shared/dangling.log", path("made.txt"), other);
  plant("shared/mine.log", path("victim.txt"), 0);
  plant("owned/owners.log", path("victim.txt"), owner);
  plant("owned/other.log", path("victim.txt"), other);
  plant("open/other.log", path("victim.txt"), other);
  plant("sticky/other.log", path("victim.txt"), other);
  plant("chain.log", path("shared/other.log"), 0);  // the run's link to a planted one
  // Links to a folder, as folders on the way.
  std::filesystem::create_directory(path("victims"));
  plant("shared/otherdir", path("victims"), other);
  plant("shared/minedir", path("victims"), 0);
  plant("open/otherdir", path("victims"), other);
  plant("chaindir", "shared/otherdir", 0);  // relative: the run's link to a planted one
  plant("shared/deep", "otherdir/", 0);      // the run's link, through a planted one beside it
  ASSERT_EQ(mkfifo(path("shared/other.fifo").c_str(), 0666), 0);
  ASSERT_EQ(::chown(path("shared/other.fifo").c_str(), other, 0), 0);
  ASSERT_EQ(mkfifo(path("shared/mine.fifo").c_str(), 0666), 0);
  auto not_followed = [&](const std::string &link, const std::string &folder, uid_t uid) {
    return path(link) + " is a symbolic link of another user (uid " + std::to_string(uid) + ") in " + path(folder) +
           ", a folder that every user may write in: it is not followed, as the system follows no such link";
  };
  struct Case {
    std::string target;
    qum::WriteTarget::Kind kind;
    std::string where;  // the file written, or the reason refused
  } cases[] = {
      {path("shared/other.log"), qum::WriteTarget::Refused, not_followed("shared/other.log", "shared", other)},
      {path("shared/dangling.log"), qum::WriteTarget::Refused, not_followed("shared/dangling.log", "shared", other)},
      {path("chain.log"), qum::WriteTarget::Refused, not_followed("shared/other.log", "shared", other)},
      {path("owned/other.log"), qum::WriteTarget::Refused, not_followed("owned/other.log", "owned", other)},
      {path("shared/other.fifo"), qum::WriteTarget::Refused,
       path("shared/other.fifo") + " is a FIFO of another user (uid 4242) in " + path("shared") +
           ", a folder that every user may write in: the run does not write into it"},
      {path("shared/otherdir/x.log"), qum::WriteTarget::Refused, not_followed("shared/otherdir", "shared", other)},
      {path("chaindir/x.log"), qum::WriteTarget::Refused, not_followed("shared/otherdir", "shared", other)},
      {path("shared/deep/x.log"), qum::WriteTarget::Refused, not_followed("shared/otherdir", "shared", other)},
      {path("shared/otherdir/../x.log"), qum::WriteTarget::Refused, not_followed("shared/otherdir", "shared", other)},
      {path("shared/minedir/x.log"), qum::WriteTarget::Replace, path("shared/minedir/x.log")},  // through the link
      {path("open/otherdir/x.log"), qum::WriteTarget::Replace, path("open/otherdir/x.log")},
      {path("shared/mine.log"), qum::WriteTarget::Replace, path("victim.txt")},
      {path("owned/owners.log"), qum::WriteTarget::Replace, path("victim.txt")},
      {path("open/other.log"), qum::WriteTarget::Replace, path("victim.txt")},
      {path("sticky/other.log"), qum::WriteTarget::Replace, path("victim.txt")},
      {path("shared/mine.fifo"), qum::WriteTarget::Device, path("shared/mine.fifo")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    const qum::WriteTarget w = qum::write_target(c.target);
    EXPECT_EQ(w.kind, c.kind);
    EXPECT_EQ(c.kind == qum::WriteTarget::Refused ? w.why : w.path, c.where);
    if (c.kind != qum::WriteTarget::Refused) continue;
    qum::StagedFile f;
    std::string why;
    EXPECT_FALSE(f.open(c.target, why, true));
    EXPECT_EQ(why, c.where);
  }
  EXPECT_EQ(read("victim.txt"), "the user's file");
  EXPECT_FALSE(std::filesystem::exists(path("made.txt")));
  // A folder is not made through such a link either (--graphs); through
  // the run's own, it is.
  std::string why;
  EXPECT_FALSE(qum::make_folders(path("shared/otherdir/graphs"), why));
  EXPECT_EQ(why, not_followed("shared/otherdir", "shared", other));
  EXPECT_FALSE(qum::make_folders(path("chaindir"), why));
  EXPECT_EQ(why, not_followed("shared/otherdir", "shared", other));
  EXPECT_TRUE(std::filesystem::is_empty(path("victims")));
  EXPECT_TRUE(qum::make_folders(path("shared/minedir/graphs"), why)) << why;
  EXPECT_TRUE(std::filesystem::is_directory(path("victims/graphs")));
}

// A run tells its own temporary files from those that an earlier run of
// the same process number left (every run of a container may have the same
// number): the earlier run's are named, the run's own are not, nor are
// those of another process that runs.
TEST_F(FilesTest, TheLeftoversOfARunOfTheSameNumberAreTold) {
  write("x.csv", "y\n1\n");
  std::string own;
  const int fd = qum::create_temporary(path("x.csv"), own);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(own.rfind(path("x.csv.tmp-" + pid + "-"), 0), 0u) << own;
  const std::string earlier = "x.csv.tmp-" + pid + "-7";
  write(earlier, "left");
  write("x.csv.tmp-" + std::to_string(::getppid()) + "-7", "another run's, going");
  std::string beside;
  EXPECT_EQ(qum::leftover_temporaries(path("x.csv"), beside), earlier);
  EXPECT_EQ(beside, path("x.csv"));
  ::unlink(own.c_str());
  qum::release_temporary(own);
}

// A file at the name that the next temporary file would take (another
// run's) is passed over for the next free name, by a new temporary file and
// by a second name of an existing one alike; the file there is left.
TEST_F(FilesTest, AFileAtATemporaryNameIsPassedOver) {
  write("x.csv", "y\n1\n");
  std::string first;
  const int fd = qum::create_temporary(path("x.csv"), first);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // FILE.tmp-PID-N: the names after it are N + 1, N + 2, ...
  const std::string stem = first.substr(0, first.rfind('-') + 1);
  const uint64_t n = std::stoull(first.substr(first.rfind('-') + 1));
  for (uint64_t k = 1; k <= 6; ++k) write(stem.substr(scratch_.dir().size() + 1) + std::to_string(n + k), "left");
  std::string made, linked;
  const int fd2 = qum::create_temporary(path("x.csv"), made);
  ASSERT_GE(fd2, 0);
  ::close(fd2);
  EXPECT_EQ(made, stem + std::to_string(n + 7));
  for (uint64_t k = 8; k <= 9; ++k) write(stem.substr(scratch_.dir().size() + 1) + std::to_string(n + k), "left");
  ASSERT_TRUE(qum::link_temporary(path("x.csv"), linked));
  EXPECT_EQ(linked, stem + std::to_string(n + 10));
  EXPECT_EQ(read("x.csv.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n + 1)), "left");
  for (const std::string &f : {first, made, linked}) {
    ::unlink(f.c_str());
    qum::release_temporary(f);
  }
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
// (absent or regular), through a link to one of the run's descriptors,
// straight to a FIFO or device at the end (for a caller that allows it), and
// never over a folder, or through a loop.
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
      {path("to-pipe"), qum::WriteTarget::Device, path("to-pipe") + " is not a regular file"},
      {path("loop1"), qum::WriteTarget::Refused, std::strerror(ELOOP)},
      {path("err.log"), qum::WriteTarget::Through, ""},
      {path("real.html"), qum::WriteTarget::Replace, path("real.html")},
  };
  for (const Case &c : cases) {
    qum::WriteTarget w = qum::write_target(c.target);
    EXPECT_EQ(w.kind, c.kind) << c.target;
    if (c.kind == qum::WriteTarget::Replace) EXPECT_EQ(w.path, c.where) << c.target;
    if (c.kind == qum::WriteTarget::Refused || c.kind == qum::WriteTarget::Device) EXPECT_EQ(w.why, c.where) << c.target;
    if (c.kind == qum::WriteTarget::Device) EXPECT_EQ(w.path, path("pipe")) << c.target;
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
