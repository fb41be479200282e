// Thread options of the levelization pass: the system options THREADS and
// CPUCOUNT, and the test switch "_testthread" in the macro variables.
#ifndef ORV_FRAME_THREAD_OPTIONS_H
#define ORV_FRAME_THREAD_OPTIONS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// THREADS (flag: the value is not zero) and CPUCOUNT (truncated); a failed
// read reports an internal error and ends the step with 1012.
void read_threads_cpucount(uint8_t *threads, int32_t *cpu_count);

// The test switch: "_testthread" and, with a suffix, "_testthread" followed
// by the suffix; -1 not set, 0 off, 1 on; the larger of the two.
int32_t read_test_thread_switch(const char *suffix, int32_t suffix_length);

#ifdef __cplusplus
}
#endif

#endif
