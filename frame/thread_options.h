// Thread options of the levelization pass: the system options THREADS and
// CPUCOUNT, and the test switch "_testthread" in the macro variables.
#ifndef ORV_FRAME_THREAD_OPTIONS_H
#define ORV_FRAME_THREAD_OPTIONS_H

#include <stdint.h>

#include "host/host_parser.h"

#ifdef __cplusplus
extern "C" {
#endif

// The thread options of a step with the flags of its PERFORM statement
// (filled by read_thread_options, cleared first).
typedef struct ThreadOptions {
  StatementNode *perform;    // the (last) PERFORM statement, or null
  int32_t cpu_count;         // CPUCOUNT, or the PERFORM statement's choice
  int32_t host_cpu_count;    // the host's processor count ("host.cpucount"), at least 1
  uint8_t threads_on;        // THREADS, or the PERFORM statement's choice
  uint8_t flags[5];          // the PERFORM statement's further switches
  uint8_t reserved[2];
} ThreadOptions;

// THREADS (flag: the value is not zero) and CPUCOUNT (truncated); a failed
// read reports an internal error and ends the step with 1012.
void read_threads_cpucount(uint8_t *threads, int32_t *cpu_count);

// The test switch: "_testthread" and, with a suffix, "_testthread" followed
// by the suffix; -1 not set, 0 off, 1 on; the larger of the two.
int32_t read_test_thread_switch(const char *suffix, int32_t suffix_length);

// Reads THREADS, CPUCOUNT and the host's processor count, then the flags
// of the last PERFORM statement of the statement list.  More than one
// PERFORM statement: message (210, 1300) with the procedure name (its length
// and its text), which only the last one is read for.
void read_thread_options(StatementNode *first, ThreadOptions *options, int32_t name_length, const char *name);

#ifdef __cplusplus
}
#endif

#endif
