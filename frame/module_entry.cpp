// Module entry points and the image records that the host reads.
#include "frame/module_entry.h"

#include <cstddef>
#include <cstring>

// The record is read by fixed offsets, so the sizes of its texts matter: 0x20 + 6 = 0x26, + 20 =
// 0x3A, + 30 = 0x58, which leaves no padding before the first pointer.
static_assert(sizeof(ImageInfoRecord) == 112);
static_assert(offsetof(ImageInfoRecord, signature) == 0x18);
static_assert(offsetof(ImageInfoRecord, format) == 0x1C);
static_assert(offsetof(ImageInfoRecord, release_number) == 0x20);
static_assert(offsetof(ImageInfoRecord, release_string) == 0x26);
static_assert(offsetof(ImageInfoRecord, build_date) == 0x3A);
static_assert(offsetof(ImageInfoRecord, descriptors) == 0x58);
static_assert(offsetof(ImageInfoRecord, build_block) == 0x60);
static_assert(offsetof(ImageInfoRecord, sequence_code) == 0x68);
static_assert(sizeof(ModuleDescriptor) == 48);
static_assert(offsetof(ModuleDescriptor, name) == 0x0C);
static_assert(offsetof(ModuleDescriptor, main) == 0x18);
static_assert(offsetof(ModuleDescriptor, host_number4) == 0x2C);
static_assert(sizeof(VersionRecord) == 208);
// build_time and zero are four bytes each and share one eight-byte slot, which keeps component at
// 0x20.
static_assert(offsetof(VersionRecord, build_time) == 0x18);
static_assert(offsetof(VersionRecord, component) == 0x20);
static_assert(offsetof(VersionRecord, hotfix_slot) == 0x60);
static_assert(offsetof(VersionRecord, build_datetime) == 0x80);
static_assert(offsetof(VersionRecord, null_slots) == 0x88);

extern "C" {
// All three are null until mcn_main has run, so code that goes through them must not run earlier.
HostVector *host_vector = nullptr;
void *module_handle = nullptr;
HostKernel *host_kernel = nullptr;
}

#ifndef ORV_BUILD_EPOCH
// Used unless the build defines its own value; 0 stands for the start of 1970 in build_time.
#define ORV_BUILD_EPOCH 0u
#endif

namespace {

// The build-identification texts that the version record points at.
struct BuildBlock {
  const char *release = "1.0";
  const char *source_branch = "orvantis/main";
  const char *empty = "";
  const char *component = "dorvquil";
  const char *platform_build = "LIN X64";
  const char *product_family = "QUM";
  const char *build_id = "ORV1000";
  const char *version_keyword = "VERSION";
  const char *separator = ":";
  const char *platform = "X64_LINUX";
  const char *build_datetime = __DATE__ " " __TIME__;
};
const BuildBlock build_block{};

// The version record holds the addresses of these two arrays, not their text, so a change made in
// place is also seen through copies of the record handed out before.
char hotfix_slot[40] = "HOTFIX=0                               ";
char description_slot[64] = "IMAGE=dorvquil                                                 ";

// The values are matched by position and must keep the order of the struct's fields. The name is
// given as single characters to fill all 12 bytes, NULs included.
const ModuleDescriptor module_descriptor = {
    MODULE_DESCRIPTOR_SIGNATURE,
    MODULE_DESCRIPTOR_LIMIT,
    MODULE_DESCRIPTOR_LIMIT,
    {'d', 'o', 'r', 'v', 'q', 'u', 'i', 'l', 0, 0, 0, 0},
    &procedure_main,
    1,
    0,
    0,
    0,
};

// In the module's data the descriptor list follows the image record directly,
// and the version record follows the list.
struct ImageData {
  ImageInfoRecord info;
  // The module's one descriptor and the null that ends the list.
  ModuleDescriptor *descriptors[2];
  VersionRecord version;
};

// The object may point into itself here because its address is fixed before it is initialised. The
// cast only fits the list's element type: the descriptor is a const object, so nothing may write
// through the list. Each text must fit its array with the NUL; the date and time take 21 of 30
// bytes.
ImageData image_data = {
    {
        "QUM_Image_Information=",
        IMAGE_INFO_SIGNATURE,
        IMAGE_INFO_FORMAT,
        "1.0",
        "ORVANTIS 1.0",
        __DATE__ " " __TIME__,
        image_data.descriptors,
        &build_block,
        "001",
    },
    {const_cast<ModuleDescriptor *>(&module_descriptor), nullptr},
    {
        "1.0",
        "orvantis/main",
        "",
        ORV_BUILD_EPOCH,
        0,
        "dorvquil",
        "LIN X64",
        "QUM",
        "ORV1000",
        "",
        "VERSION",
        ":",
        "",
        hotfix_slot,
        "ORV1000",
        description_slot,
        "X64_LINUX",
        __DATE__ " " __TIME__,
        {},
    },
};

}  // namespace

static_assert(offsetof(ImageData, descriptors) == sizeof(ImageInfoRecord));
// The version record thus starts at 112 + 16 = 128; a further list entry would move it.
static_assert(offsetof(ImageData, version) == sizeof(ImageInfoRecord) + 2 * sizeof(void *));

extern "C" {

// Keeps the host's vector and handle for the rest of the module and returns a static record, which
// the caller must not free. A null vector is accepted and leaves host_kernel null.
ImageInfoRecord *mcn_main(HostVector *vector, void *handle) {
  host_vector = vector;
  module_handle = handle;
  host_kernel = vector ? vector->kernel : nullptr;
  return &image_data.info;
}

int32_t zqvercn1(void *buffer) {
  // The buffer must hold 208 bytes. Only the pointers are copied, so the texts are valid just as
  // long as this image stays loaded.
  std::memcpy(buffer, &image_data.version, sizeof(VersionRecord));
  return 0;
}

// The image's load entry: succeeds for every reason and initialises nothing.
int32_t dorvquil_load_entry(void *image, uint32_t reason, void *reserved) { return 1; }

}  // extern "C"
