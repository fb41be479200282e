/*
 * Finds a module's shared library, loads it and accepts it only after a chain of checks. Candidate
 * paths are tried in order until one loads; then the library's own entry points are called for its
 * load consent, its version record and its image record, and the descriptor is looked up in that
 * image. A check that fails after loading closes the library again and leaves a message.
 */
#include "qum/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qum/runtime.h"

namespace qum {

std::string program_directory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink writes no terminator; the buffer was offered one byte short to leave room for it.
  buf[n] = '\0';
  std::string p(buf);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

bool load_module(const std::string &name, LoadedModule &out, std::string &error) {
  std::string file = "lib" + name + ".so";
  std::vector<std::string> candidates;
  if (const char *mp = std::getenv("QUM_MODULE_PATH")) {
    std::string paths(mp);
    size_t pos = 0;
    while (pos <= paths.size()) {
      size_t c = paths.find(':', pos);
      std::string dir = paths.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
      // Empty parts of the path list are skipped: "a::b" gives a and b only.
      if (!dir.empty()) candidates.push_back(dir + "/" + file);
      if (c == std::string::npos) break;
      pos = c + 1;
    }
  }
  std::string here = program_directory();
  candidates.push_back(here + "/../lib/" + file);
  candidates.push_back(here + "/" + file);
  candidates.push_back(file);

  void *lib = nullptr;
  std::string last_error;
  for (const std::string &c : candidates) {
    // A candidate with a slash is a plain path, passed over when it can't be read. The bare file
    // name has no slash and goes straight to dlopen, which then searches the loader's usual
    // places.
    if (c.find('/') != std::string::npos && access(c.c_str(), R_OK) != 0) continue;
    // RTLD_NOW resolves the symbols here, so an undefined function fails the load and not a later
    // call. RTLD_LOCAL keeps the module's symbols from serving libraries loaded afterwards.
    lib = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib) {
      out.path = c;
      break;
    }
    const char *e = dlerror();
    last_error = e ? e : "unknown error";
  }
  if (!lib) {
    error = "The module \"" + name + "\" (" + file + ") could not be loaded" +
            (last_error.empty() ? ": it was not found." : ": " + last_error);
    return false;
  }
  auto entry = reinterpret_cast<int32_t (*)(void *, uint32_t, void *)>(dlsym(lib, (name + "_load_entry").c_str()));
  auto main_entry = reinterpret_cast<ImageInfoRecord *(*)(HostVector *, void *)>(dlsym(lib, "mcn_main"));
  auto version_entry = reinterpret_cast<int32_t (*)(void *)>(dlsym(lib, "zqvercn1"));
  if (!main_entry || !version_entry) {
    error = "The library " + out.path + " is not a QUM module: it has no mcn_main or zqvercn1.";
    dlclose(lib);
    return false;
  }
  // The load entry is optional: a module without one goes on, but one that has it must answer 1.
  if (entry && entry(lib, 1, nullptr) != 1) {
    error = "The module \"" + name + "\" refused to load.";
    dlclose(lib);
    return false;
  }
  // The version check comes first: the host may ask before mcn_main.
  unsigned char buf[sizeof(VersionRecord)];
  // The record is handed over filled with non-zero bytes, so a module must store a null itself: a
  // pointer it leaves alone would pass the null tests below.
  std::memset(buf, 0xA5, sizeof buf);
  if (version_entry(buf) != 0) {
    error = "The module \"" + name + "\" failed its version check.";
    dlclose(lib);
    return false;
  }
  std::memcpy(&out.version, buf, sizeof buf);
  if (!out.version.release || !out.version.component || std::strcmp(out.version.component, name.c_str()) != 0) {
    error = "The module \"" + name + "\" failed its version check: its version record names another component.";
    dlclose(lib);
    return false;
  }
  ImageInfoRecord *img = main_entry(Runtime::instance().vector(), lib);
  // The null test stands first because the tests after it read through the pointer.
  if (!img || std::strncmp(img->marker, "QUM_Image_Information=", 24) != 0 ||
      img->signature != IMAGE_INFO_SIGNATURE || img->format != IMAGE_INFO_FORMAT || !img->descriptors) {
    error = "The module \"" + name + "\" has no valid image-information record.";
    dlclose(lib);
    return false;
  }
  ModuleDescriptor *d = nullptr;
  // The list ends with a null pointer. The comparison stops at the size of the name field, so a
  // name that fills it needs no terminator. If two descriptors match, the last one is taken.
  for (ModuleDescriptor *const *p = img->descriptors; *p; ++p)
    if (std::strncmp((*p)->name, name.c_str(), sizeof((*p)->name)) == 0) d = *p;
  if (!d || d->signature != MODULE_DESCRIPTOR_SIGNATURE || !d->main) {
    error = "The module \"" + name + "\" does not describe itself under that name.";
    dlclose(lib);
    return false;
  }
  // These three are set only once the checks have passed; after a failure the path and the version
  // may already be filled in.
  out.library = lib;
  out.image = img;
  out.descriptor = d;
  return true;
}

}  // namespace qum
