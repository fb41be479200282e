/*
 * Gives a test its own temporary folder, binary whole-file reads and writes, and shell commands
 * whose output is gathered.
 */
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orv_test {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScratchDir::ScratchDir(const std::string &prefix) {
  // mkdtemp replaces the six X's in place, so it needs this writable buffer.
  std::string templ = "/tmp/" + prefix + "-XXXXXX";
  if (const char *d = mkdtemp(templ.data())) dir_ = d;
  else ADD_FAILURE() << "no scratch folder " << templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // An empty path means no folder was made; the error_code form reports failure without throwing
  // from the destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void ScratchDir::write(const std::string &file, const std::string &text) const {
  std::ofstream(path(file), std::ios::binary) << text;
}

bool ScratchDir::exists(const std::string &file) const { return std::filesystem::exists(path(file)); }

CommandRun run_command(const std::string &command) {
  CommandRun r{-1, ""};
  FILE *p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // The pipe is drained first, since a child blocked on a full pipe would never end.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace orv_test
