/*
 * Settles how many processors a step may use and whether threads are on, in layers.
 * read_thread_options clears the result, takes the host's processor count and the system options
 * as defaults, and then lets the last PERFORM statement override them. The test switch is
 * separate: it reads macro variables and touches no ThreadOptions.
 */
#include "frame/thread_options.h"

#include <cmath>
#include <climits>
#include <cstring>

#include "frame/return_codes.h"
#include "host/host_api.h"

namespace {

// A failed read and a missing value both count as not set, -1, which ranks below off in the
// caller's maximum.
int32_t switch_value(HostMacroTable *table, const char *name, int32_t length) {
  double v = 0;
  int32_t st = host_get_macro_var_num(table, name, length, &v, 'N', 0);
  if (st != 0 || std::isnan(v)) return -1;
  return v != 0 ? 1 : 0;
}

}  // namespace

extern "C" {

// The two options are read in turn, so when THREADS fails neither output is written, and when
// CPUCOUNT fails *cpu_count keeps its old value.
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
  // Looks the name up only if the suffix filled exactly its stated length; a suffix of 3 must give
  // 14 characters.
  int32_t second = length == suffix_length + 11 ? switch_value(table, name, length) : -1;
  host_pool_free(pool, name, 0, 4);
  return second > result ? second : result;
}

void read_thread_options(StatementNode *first, ThreadOptions *options, int32_t name_length, const char *name) {
  memset(options, 0, sizeof *options);
  int32_t performs = 0;
  for (StatementNode *node = first; node; node = node->next) {
    if (memcmp(node->statement_name, "PERFORM ", 8) == 0) {
      ++performs;
      options->perform = node;
    }
  }
  if (performs > 1) host_issue_message(210, 1300, name_length, name);
  int64_t host_cpus = 0, size = 8;
  if (zqNameValueGet(host_kernel, u"host.cpucount", 13, NV_TYPE_INT64, &host_cpus, &size) != 0 || host_cpus == 0)
    host_cpus = 1;
  options->host_cpu_count = host_cpus > INT32_MAX ? INT32_MAX : (int32_t)host_cpus;
  read_threads_cpucount(&options->threads_on, &options->cpu_count);
  StatementNode *p = options->perform;
  if (!p) return;
  uint8_t f = p->option_flags[0], g = p->option_flags[1];
  if (f & 0x40) options->threads_on = 1;
  // Tested after 0x40, so off wins when both bits are set.
  if (f & 0x20) options->threads_on = 0;
  options->flags[0] = (f & 0x02) != 0;
  options->flags[1] = (g & 0x40) != 0;
  // Bit 0x01 forces this flag to 0 even when 0x02 is set.
  options->flags[2] = (f & 0x01) ? 0 : (f & 0x02) != 0;
  options->flags[3] = (g & 0x80) != 0;
  options->flags[4] = (g & 0x20) != 0;
  // The first matching bit decides, and a number in the statement counts only when none of the
  // three is set.
  if (f & 0x10) {
    options->cpu_count = 1;
  } else if (f & 0x08) {
    options->cpu_count = 1024;
  } else if (f & 0x04) {
    options->cpu_count = options->host_cpu_count;
  } else if (p->value_count > 0 && p->values && p->values[0].value_kind == STMT_VALUE_NUMBER) {
    double v = p->values[0].value.number;
    // 3.7 becomes 3; a missing or too large number keeps the CPUCOUNT value, as the cast could not
    // represent it.
    options->cpu_count = std::isfinite(v) && std::fabs(v) < 2147483647.0 ? (int32_t)std::trunc(v) : options->cpu_count;
  }
}

}  // extern "C"
