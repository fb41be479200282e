// Files and commands of the tests that run the host as a user does: a
// scratch folder removed with its test, whole-file reads, and a command's
// exit status with its output.
#pragma once

#include <string>

namespace orv_test {

// The bytes of a file ("" when it cannot be read).
std::string read_file(const std::string &path);

// A fresh folder under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string &prefix = "qum-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &dir() const { return dir_; }
  std::string path(const std::string &file) const { return dir_ + "/" + file; }
  void write(const std::string &file, const std::string &text) const;
  std::string read(const std::string &file) const { return read_file(path(file)); }
  bool exists(const std::string &file) const;

 private:
  std::string dir_;
};

// Runs a shell command; its exit status (-1 when it did not exit) and what it
// wrote to standard output (add 2>&1 for standard error too).
struct CommandRun {
  int status;
  std::string output;
};
CommandRun run_command(const std::string &command);

}  // namespace orv_test
