// The qum program: runs the procedure steps of a QUM program.
#include <cstdio>
#include <cstring>
#include <string>

#include "qum/module.h"
#include "qum/runtime.h"

namespace {

int print_version() {
  qum::LoadedModule m;
  std::string error;
  if (!qum::load_module("dorvquil", m, error)) {
    std::fprintf(stderr, "ERROR: %s\n", error.c_str());
    return 2;
  }
  std::string name(m.descriptor->name, strnlen(m.descriptor->name, sizeof m.descriptor->name));
  std::printf("qum 1.0, module %s version %s (%s, built %s)\n", name.c_str(), m.version.release,
              m.image->release_string, m.version.build_datetime ? m.version.build_datetime : "");
  return 0;
}

void usage(std::FILE *f) {
  std::fprintf(f,
               "usage: qum PROGRAM [options]\n"
               "       qum -e 'statements' [options]\n"
               "       qum --version\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0))
    return print_version();
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  usage(stderr);
  std::fprintf(stderr, "ERROR: running programs is not available yet.\n");
  return 2;
}
