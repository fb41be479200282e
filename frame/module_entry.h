// Module entry points and image records: what the host reads to load the module.
#ifndef ORV_FRAME_MODULE_ENTRY_H
#define ORV_FRAME_MODULE_ENTRY_H

#include <stdint.h>

#include "host/host_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Returned by mcn_main: 112 bytes.
typedef struct ImageInfoRecord {
  char marker[24];               // 0x00 "QUM_Image_Information="
  uint32_t signature;            // 0x18
  uint32_t format;               // 0x1C
  char release_number[6];        // 0x20
  char release_string[20];       // 0x26
  char build_date[30];           // 0x3A
  struct ModuleDescriptor *const *descriptors; // 0x58: null-terminated list
  const void *build_block;       // 0x60: the texts the version record points at
  char sequence_code[8];         // 0x68
} ImageInfoRecord;

typedef int32_t (*ProcedureMainRoutine)(void *a, void *b, void *c, void *d);

// 48 bytes.
typedef struct ModuleDescriptor {
  uint32_t signature;            // 0x00
  uint32_t limit1;               // 0x04 (same as limit2)
  uint32_t limit2;               // 0x08
  char name[12];                 // 0x0C "dorvquil" + 4 NUL
  ProcedureMainRoutine main;     // 0x18
  uint32_t host_number1;         // 0x20
  uint32_t host_number2;         // 0x24
  uint32_t host_number3;         // 0x28
  uint32_t host_number4;         // 0x2C
} ModuleDescriptor;

// 208 bytes: 26 eight-byte slots.
typedef struct VersionRecord {
  const char *release;           // 0x00
  const char *source_branch;     // 0x08
  const char *empty1;            // 0x10
  uint32_t build_time;           // 0x18 seconds since 1970-01-01 UTC
  uint32_t zero;                 // 0x1C
  const char *component;         // 0x20
  const char *platform_build;    // 0x28
  const char *product_family;    // 0x30
  const char *build_id;          // 0x38
  const char *empty2;            // 0x40
  const char *version_keyword;   // 0x48
  const char *separator;         // 0x50
  const char *empty3;            // 0x58
  const char *hotfix_slot;       // 0x60
  const char *build_id2;         // 0x68
  const char *description_slot;  // 0x70
  const char *platform;          // 0x78
  const char *build_datetime;    // 0x80
  const void *null_slots[9];     // 0x88..0xC8
} VersionRecord;

#define IMAGE_INFO_SIGNATURE 0x51554D49u   // "IMUQ"
#define IMAGE_INFO_FORMAT 3u
#define MODULE_DESCRIPTOR_SIGNATURE 0x4D4F4455u
#define MODULE_DESCRIPTOR_LIMIT 9u

// Exports.
ImageInfoRecord *mcn_main(HostVector *vector, void *handle);
int32_t zqvercn1(void *buffer);
int32_t dorvquil_load_entry(void *image, uint32_t reason, void *reserved);

// The procedure's main routine, reached only through the module descriptor.
int32_t procedure_main(void *a, void *b, void *c, void *d);
// The statement set-up of a step alone (the step ends after it, before the
// BY groups); the set-up's unit tests run steps through it.
int32_t procedure_setup_only(void *a, void *b, void *c, void *d);

#ifdef __cplusplus
}
#endif

#endif
