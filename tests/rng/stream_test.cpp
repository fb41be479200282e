// The stream layer and the seeded stream of a step: seeding rules, automatic
// and debug seeds, the seed macro variables, keys, buffered draws.
#include <boost/random/mersenne_twister.hpp>

#include <cmath>
#include <limits>

#include "rng/seeded_generator.h"
#include "rng_fixture.h"

using namespace rng_test;

namespace {

// The MurmurHash3 32-bit finaliser, from its published steps.
uint32_t finaliser32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

std::string macro(const char *name) {
  char buffer[64];
  int32_t length = sizeof buffer;
  if (host_get_macro_var_text(host_macro_symbol_table(nullptr), name, (int32_t)std::strlen(name), buffer, &length) != 0)
    return "<absent>";
  return std::string(buffer, (size_t)length);
}

// The largest double below 2^-32: MTHYBRID's native uniform of a draw y.
double native(uint32_t y) {
  const uint64_t bits = 0x3DEFFFFFFFFFFFFFull;
  double below;
  std::memcpy(&below, &bits, sizeof below);
  return (double)y * below;
}

// A stream over a caller-owned block, as create_seeded_generator lays it out.
struct Block {
  alignas(16) uint8_t bytes[RNG_STREAM_BLOCK_BYTES] = {};
  RngStream *stream() {
    RngStream *s = reinterpret_cast<RngStream *>(bytes);
    s->method = &s->descriptor;
    s->state = bytes + RNG_STREAM_RECORD_BYTES;
    s->draw_count = 1;
    return s;
  }
};

class SeededStream : public RngTest {};

TEST_F(SeededStream, SeedOneGivesThePublishedUniformsAndMacros) {
  RngStream *s = create_seeded_generator(1);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->descriptor.short_name, "MTHYBRID");
  EXPECT_EQ(s->status, 0u);
  EXPECT_EQ(s->eyecatcher, RNG_STREAM_EYECATCHER);
  EXPECT_EQ(stream_draw_uniform(s), 0.8838658644817768);
  EXPECT_EQ(stream_draw_uniform(s), 0.9738211021758615);
  EXPECT_EQ(stream_draw_uniform(s), 0.5075825860258191);
  EXPECT_EQ(macro("SYSRANDOM"), "1");
  EXPECT_EQ(s->seed_hash, finaliser32(1));
  EXPECT_EQ(macro("SYSRANEND"), std::to_string(finaliser32(1)));
  EXPECT_EQ(count_messages(45) + count_messages(46), 0);  // no fallback note
}

// MTHYBRID: a seed with its low 13 bits zero takes the 2002 initialisation,
// the published MT19937 seeding; any other seed the 1998 one.
TEST_F(SeededStream, HybridSeedingRule) {
  for (uint32_t seed : {8192u, 3u * 8192u, 2147475456u}) {
    SCOPED_TRACE(seed);
    RngStream *s = create_seeded_generator(seed);
    boost::random::mt19937 reference(seed);
    for (int i = 0; i < 700; ++i) ASSERT_EQ(stream_draw_uniform(s), native(reference()));
  }
  // 8191 and 8193 are not multiples of 8192: the 1998 initialisation,
  // words[k] = seed * 69069^k, whose draws differ from the 2002 ones.
  for (uint32_t seed : {8191u, 8193u}) {
    RngStream *s = create_seeded_generator(seed);
    Method m1998(rng_mt1998_register), m2002(rng_mt32_register);
    m1998.d.seed_u32(m1998.state, seed);
    m2002.d.seed_u32(m2002.state, seed);
    double u = stream_draw_uniform(s);
    EXPECT_EQ(u, native(m1998.next32()));
    EXPECT_NE(u, native(m2002.next32()));
  }
}

TEST_F(SeededStream, AutomaticSeedIsTheSeedReported) {
  for (bool hardware : {false, true}) {
    SCOPED_TRACE(hardware);
    rt().set_rdrand_enabled(hardware);
    RngStream *s = create_seeded_generator(0);
    ASSERT_NE(s, nullptr);
    EXPECT_GT(s->seed, 0u);
    EXPECT_LT(s->seed, 2147483647u);
    EXPECT_EQ(macro("SYSRANDOM"), std::to_string(s->seed));
    EXPECT_EQ(macro("SYSRANEND"), std::to_string(finaliser32((uint32_t)s->seed)));
    double first[3] = {stream_draw_uniform(s), stream_draw_uniform(s), stream_draw_uniform(s)};
    RngStream *again = create_seeded_generator((int64_t)s->seed);
    for (double u : first) EXPECT_EQ(stream_draw_uniform(again), u);
  }
}

TEST_F(SeededStream, AutomaticThirtyTwoBitSeedIsNeverZero) {
  const struct {
    uint32_t drawn, seed;
  } cases[] = {{0x80000000u, 1}, {0u, 1}, {0x7FFFFFFFu, 1}, {0xFFFFFFFFu, 1}, {0x80000005u, 5}, {0x12345678u, 0x12345678u}};
  for (const auto &c : cases) EXPECT_EQ(rng::mask_seed32(c.drawn), c.seed) << std::hex << c.drawn;
}

TEST_F(SeededStream, DebugSeedSetting) {
  set_debug_seed(12345);
  EXPECT_EQ(auto_seed64(), 12345u);
  EXPECT_EQ(auto_seed32(), 12345);
  RngStream *s = create_seeded_generator(0);
  EXPECT_EQ(s->seed, 12345u);
  EXPECT_EQ(macro("SYSRANDOM"), "12345");

  set_debug_seed(4294967296.0 + 7);
  EXPECT_EQ(auto_seed32(), 7);
  set_debug_seed(3000000000.0);
  EXPECT_EQ(auto_seed32(), (int32_t)(3000000000u));
  s = create_seeded_generator(0);
  EXPECT_EQ((int64_t)s->seed, (int64_t)(3000000000ll - 4294967296ll));
  EXPECT_EQ(macro("SYSRANDOM"), "-1294967296");
  set_debug_seed(-1);
  EXPECT_EQ(auto_seed64(), UINT64_MAX);

  // Values without a 64-bit integer form are refused with an error, and a
  // seed is drawn instead.
  for (double bad : {1e30, -1e19, std::numeric_limits<double>::infinity(), std::nan("")}) {
    SCOPED_TRACE(bad);
    set_debug_seed(bad);
    int before = count_messages(50);
    uint64_t s64 = auto_seed64();
    int32_t s32 = auto_seed32();
    EXPECT_EQ(count_messages(50), before + 2);
    EXPECT_NE(s64, 0u);
    EXPECT_GT(s32, 0);
  }
}

// The macro variables hold the whole number, also when it takes all 20
// characters of its field.
TEST_F(SeededStream, SeedMacrosLoseNoDigit) {
  const int64_t seeds[] = {12345, INT64_MIN, -1234567890123456789ll, INT64_MAX};
  for (int64_t seed : seeds) {
    RngStream *s = create_seeded_generator(seed);
    EXPECT_EQ(macro("SYSRANDOM"), std::to_string(seed));
    EXPECT_EQ(macro("SYSRANEND"), std::to_string(s->seed_hash));
  }
}

TEST_F(SeededStream, MethodFromSettingAndSeedWidth) {
  setenv("QUM_RNG_METHOD", "XOR64", 1);
  RngStream *s = create_seeded_generator(0);
  EXPECT_STREQ(s->descriptor.short_name, "XOR64");
  EXPECT_EQ(s->status, 0u);
  // The automatic seed of a new stream is the 31-bit one, applied with seed_u64.
  EXPECT_GT(s->seed, 0u);
  EXPECT_LT(s->seed, 2147483647u);
  EXPECT_EQ(s->seed_hash, (uint32_t)fmix64(s->seed));
  Method ref(rng_xor64_register);
  ref.d.seed_u64(ref.state, s->seed);
  EXPECT_EQ(stream_draw_uniform(s), ref.d.uniform64_open(ref.state));
}

TEST_F(SeededStream, SeedAndKeyRemarks) {
  setenv("QUM_RNG_MESSAGES", "WARNING", 1);
  // A seed of 2.5 on MTHYBRID is mapped and the change is said.
  Block b1;
  RngStream *s = b1.stream();
  s->requested_seed = 2.5;
  EXPECT_EQ(stream_init(s), 0);
  EXPECT_EQ(s->seed, 1073741824u);
  EXPECT_EQ(count_messages(24), 1);

  // A 32-bit keyable method without a second key word and key 1024: the
  // packed key is applied all the same.
  Block b2;
  s = b2.stream();
  s->requested_name = "subkey32";
  s->seed = 100;
  s->key = 1024;
  EXPECT_EQ(stream_init(s), RNG_KEY_OUT_OF_RANGE);
  EXPECT_EQ(count_messages(28), 1);
  Method ref(rng_subkey32_register);
  ref.d.seed_u32(ref.state, 100);
  ref.d.key_u32(ref.state, 1024u << 21);
  EXPECT_EQ(stream_draw_uniform(s), ref.d.uniform32_open(ref.state));

  // A key for a method without keys.
  Block b3;
  s = b3.stream();
  s->requested_name = "XOR64";
  s->seed = 7;
  s->key = 3;
  EXPECT_EQ(stream_init(s), RNG_KEY_NOT_USED);
  EXPECT_EQ(count_messages(26), 1);
}

TEST_F(SeededStream, HardwareMethodTakesNoSeed) {
  if (!host_has_rdrand()) GTEST_SKIP() << "no hardware random numbers on this processor";
  Block b;
  RngStream *s = b.stream();
  s->requested_name = "RDRAND";
  s->seed = 5;
  EXPECT_EQ(stream_init(s), RNG_SEED_NOT_USED);
  EXPECT_EQ(s->seed, 5u);
  EXPECT_EQ(s->seed_hash, finaliser32(5));
  double u = stream_draw_uniform(s);
  EXPECT_GT(u, 0.0);
  EXPECT_LT(u, 1.0);
}

TEST_F(SeededStream, BufferedDraws) {
  RngStream *s = create_seeded_generator(1);
  double buffer[3] = {};
  s->draw_buffer = buffer;
  s->draw_count = 3;
  EXPECT_EQ(stream_draw_uniform(s), 0.0);
  EXPECT_EQ(buffer[0], 0.8838658644817768);
  EXPECT_EQ(buffer[2], 0.5075825860258191);
  s->draw_count = 0;
  buffer[0] = -1;
  stream_draw_uniform(s);
  EXPECT_EQ(buffer[0], -1.0);
}

TEST_F(SeededStream, NamedMethodNotes) {
  setenv("QUM_RNG_MESSAGES", "note", 1);
  Block b;
  RngStream *s = b.stream();
  s->requested_name = "mt64";
  s->seed = 5489;
  EXPECT_EQ(stream_init(s), 0);
  EXPECT_STREQ(s->descriptor.short_name, "MT64");
  EXPECT_EQ(count_messages(41), 1);
  // Initialising again keeps the method and gives no second note.
  EXPECT_EQ(stream_init(s), 0);
  EXPECT_EQ(count_messages(41), 1);
  EXPECT_EQ(stream_draw_uniform(s), 0.786820954867802);
}

TEST_F(SeededStream, NullStream) { EXPECT_EQ(stream_init(nullptr), HOSTST_NULL_POINTER); }

}  // namespace
