// Loading a module (a shared library) by name, and its version check.
#pragma once

#include <string>

#include "frame/module_entry.h"

namespace qum {

struct LoadedModule {
  void *library = nullptr;
  ImageInfoRecord *image = nullptr;
  ModuleDescriptor *descriptor = nullptr;
  VersionRecord version{};
  std::string path;
};

// Finds lib<name>.so (QUM_MODULE_PATH, then ../lib beside the program, then
// the loader's own search), loads it, calls its load entry and mcn_main with
// the host vector, and checks its image record, descriptor and version.
// On failure returns false with a message in `error`.
bool load_module(const std::string &name, LoadedModule &out, std::string &error);

// Directory of the running program.
std::string program_directory();

}  // namespace qum
