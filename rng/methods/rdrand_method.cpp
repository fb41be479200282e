// The RDRAND method: the processor's hardware random numbers through the
// operation table; no state, no seed and no key.
#include "rng/rng_internal.h"

using namespace rng;

namespace {

uint32_t next32(void *) { return rdrand_available() ? rdrand32() : 0u; }
uint64_t next64(void *) { return rdrand_available() ? rdrand64() : 0u; }
uint64_t size() { return report_state_size("RDRAND", 0); }
int32_t refuse_double(void *, double) { return 0; }

}  // namespace

extern "C" void rng_rdrand_register(RngMethodDescriptor *d) {
  register_method(d, "RDRAND", u"RDRAND", "Intel RDRAND", 0x3801);
  d->state_size = size;
  d->print_state_u32 = rng_empty_printer;
  d->print_state_u64 = rng_empty_printer;
  d->seed_bytes = always_zero_bytes;
  d->seed_u32 = always_zero_u32;
  d->seed_u64 = always_zero_u64;
  d->seed_double = refuse_double;
  d->key_u32 = always_zero_u32;
  d->key_u64 = always_zero_u64;
  d->key_double = rng_no_key_from_double;
  d->key2_u32 = always_zero_u32;
  d->key2_u64 = always_zero_u64;
  d->next_u32 = next32;
  d->next_u64 = next64;
  fill_family_32<next32>(d);
  fill_families_64<next64>(d);  // default uniform64_open, plain uniform64_closed
}
