#include "frame/thread_options.h"

#include <cmath>
#include <cstring>

#include "frame/return_codes.h"
#include "host/host_api.h"

namespace {

int32_t switch_value(HostMacroTable *table, const char *name, int32_t length) {
  double v = 0;
  int32_t st = host_get_macro_var_num(table, name, length, &v, 'N', 0);
  if (st != 0 || std::isnan(v)) return -1;
  return v != 0 ? 1 : 0;
}

}  // namespace

extern "C" {

void read_threads_cpucount(uint8_t *threads, int32_t *cpu_count) {
  double v = 0;
  if (host_get_option_number("THREADS", 7, 0, 0, 0, &v, 0, 0) != 0) {
    host_internal_error("problem with global threads option");
    host_end_procedure(RC_HOST_ERROR, 0);
    return;
  }
  *threads = v != 0;
  if (host_get_option_number("CPUCOUNT", 8, 0, 0, 0, &v, 0, 0) != 0) {
    host_internal_error("problem with global cpucount option");
    host_end_procedure(RC_HOST_ERROR, 0);
    return;
  }
  *cpu_count = (int32_t)std::trunc(v);
}

int32_t read_test_thread_switch(const char *suffix, int32_t suffix_length) {
  HostMacroTable *table = host_macro_symbol_table(nullptr);
  int32_t result = switch_value(table, "_testthread", 11);
  if (!suffix || suffix_length <= 0) return result;
  // Room for "_testthread", the suffix and the terminating NUL: the name
  // keeps its last character.
  HostPool *pool = host_task_pool(nullptr);
  int64_t bytes = (int64_t)suffix_length + 12;
  auto *name = static_cast<char *>(host_pool_alloc(pool, (size_t)bytes, 0x3006));
  if (!name) return result;
  int32_t length = host_snprintf(name, bytes, "_testthread%*s", suffix_length, suffix);
  int32_t second = length == suffix_length + 11 ? switch_value(table, name, length) : -1;
  host_pool_free(pool, name, 0, 4);
  return second > result ? second : result;
}

}  // extern "C"
