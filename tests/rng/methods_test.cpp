// Method selection, the uniform conversions, the method contract (registers,
// byte seeding, keys, printers) and the bounds on loops and positions.
#include <algorithm>
#include <cmath>
#include <vector>

#include "rng_fixture.h"

using namespace rng_test;

namespace {

// Each Selection test passes a name through select() and reads back which method was registered in
// the descriptor, the status, and the notes in the log.
class Selection : public RngTest {
 protected:
  // Length -1 stands for a terminated name. A null pointer is also passed with it, in
  // FromTheSetting, so the length must not lead to a read through the pointer.
  int32_t select(const char *name, RngMethodDescriptor *d) { return rng_select_method(name, -1, d, 0); }
};

// Names match without regard to case, and blanks around the argument are dropped: "  mt  " ends as
// MT64. An alias leaves no trace in the descriptor, so TF and THREEFRY both show FRY4X64.
TEST_F(Selection, NamesAndAliases) {
  const struct {
    const char *name;
    const char *method;
  } cases[] = {
      {"FRY2X32", "FRY2X32"},   {"fry2x64", "FRY2X64"},       {"FRY4X64", "FRY4X64"},
      {"MH3", "MH3"},           {"  mt  ", "MT64"},           {"MT1998", "MT1998"},
      {"MT2002", "MT32"},       {"mt32", "MT32"},             {"MT64", "MT64"},
      {"MTHYBRID", "MTHYBRID"}, {"PCG", "PCG64I"},            {"PCG32I", "PCG32I"},
      {"pcg64i", "PCG64I"},     {"SUBKEY32", "SUBKEY32"},     {"SUBKEY64", "SUBKEY64"},
      {"TF", "FRY4X64"},        {"TF2", "FRY2X64"},           {"TF4", "FRY4X64"},
      {"THREEFRY", "FRY4X64"},  {"ThreeFry2x32", "FRY2X32"},  {"THREEFRY2X64", "FRY2X64"},
      {"THREEFRY4X64", "FRY4X64"}, {"XOR64", "XOR64"},        {"Xor128", "XOR128"},
      {"XOR1024", "XOR1024"},   {"XOR4096", "XOR4096"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RngMethodDescriptor d{};
    EXPECT_EQ(select(c.name, &d), 0);
    EXPECT_STREQ(d.short_name, c.method);
  }
  // Message 45 goes with an unknown name and 46 with an unavailable method. One check after the
  // loop is enough, because the counts cover all messages of the step.
  EXPECT_EQ(count_messages(45) + count_messages(46), 0);
  // A UTF-16 name.
  RngMethodDescriptor d{};
  // The flag tells the selector to read 16-bit characters. Trimming and case folding hold for this
  // form too.
  EXPECT_EQ(rng_select_method(u" xor128 ", -1, &d, RNG_STREAM_NAME_UTF16), 0);
  EXPECT_STREQ(d.short_name, "XOR128");
  EXPECT_EQ(rng_select_method("MT64", 2, &d, 0), 0);  // counted: "MT"
  EXPECT_STREQ(d.short_name, "MT64");
  // With no descriptor to fill, the call still returns 0.
  EXPECT_EQ(rng_select_method("x", 1, nullptr, 0), 0);
}

// An unknown or unavailable method falls back to MTHYBRID with a note in the log.
TEST_F(Selection, FallbacksAreNoted) {
  // MTHYBRIDX shows that a valid name with a letter added is not accepted as its prefix. The
  // second entry has 16 characters, as many as name_capacity, so it would leave no room for a
  // terminator.
  const char *unknown[] = {"MTHYBRIDX", "ABCDEFGHIJKLMNOP", "XOR64XXXXXXXXXX", "QUICK", "7"};
  for (const char *name : unknown) {
    SCOPED_TRACE(name);
    RngMethodDescriptor d{};
    // Messages pile up over the whole step, so each pass compares with the count taken just before
    // its own call.
    int before = count_messages(45);
    EXPECT_EQ(select(name, &d), RNG_UNKNOWN_METHOD);
    EXPECT_STREQ(d.short_name, "MTHYBRID");
    EXPECT_EQ(count_messages(45), before + 1);
  }
  // Reading the log also empties it. Without this call, the search below could find MTHYBRIDX in
  // the text left by the loop above.
  log_text();
  RngMethodDescriptor d{};
  select("MTHYBRIDX", &d);
  EXPECT_NE(log_text().find("MTHYBRIDX"), std::string::npos);

  // With the hardware source switched off, RANUNI and XORGENS become unavailable as well as the
  // plain hardware names. The status and message number differ from those of an unknown name.
  // TearDown switches the source on again.
  rt().set_rdrand_enabled(false);
  for (const char *name : {"RANUNI", "XORGENS", "RDRAND", "TRNG", "HARDWARE"}) {
    SCOPED_TRACE(name);
    RngMethodDescriptor d2{};
    int before = count_messages(46);
    EXPECT_EQ(select(name, &d2), RNG_METHOD_UNAVAILABLE);
    EXPECT_STREQ(d2.short_name, "MTHYBRID");
    EXPECT_EQ(count_messages(46), before + 1);
  }
}

TEST_F(Selection, WithHardwareRandomNumbers) {
  // host_has_rdrand() turns the switch on before it probes, so a skip here reflects the processor
  // and not a setting left off.
  if (!host_has_rdrand()) GTEST_SKIP() << "no hardware random numbers on this processor";
  const char *names[][2] = {{"RANUNI", "RANUNI"}, {"XORGENS", "XORGENS"}, {"TRNG", "RDRAND"}, {"HARD", "RDRAND"}};
  for (auto &c : names) {
    RngMethodDescriptor d{};
    EXPECT_EQ(select(c[0], &d), 0);
    EXPECT_STREQ(d.short_name, c[1]);
  }
}

// A null, empty or blank name hands the choice to QUM_RNG_METHOD, and to MTHYBRID with status 0
// when that is unset. The setting is looked up on every such call: the changes made between the
// calls below take effect without clean().
TEST_F(Selection, FromTheSetting) {
  RngMethodDescriptor d{};
  EXPECT_EQ(select(nullptr, &d), 0);
  EXPECT_STREQ(d.short_name, "MTHYBRID");
  EXPECT_EQ(select("    ", &d), 0);
  EXPECT_STREQ(d.short_name, "MTHYBRID");
  setenv("QUM_RNG_METHOD", "xor64", 1);
  EXPECT_EQ(select("", &d), 0);
  EXPECT_STREQ(d.short_name, "XOR64");
  // The setting is not trimmed: a leading blank makes the name unknown.
  setenv("QUM_RNG_METHOD", " XOR64", 1);
  int before = count_messages(45);
  EXPECT_EQ(select(nullptr, &d), RNG_UNKNOWN_METHOD);
  EXPECT_STREQ(d.short_name, "MTHYBRID");
  EXPECT_EQ(count_messages(45), before + 1);
  // An empty setting counts as unset and not as an unknown name, so the status is 0 again.
  setenv("QUM_RNG_METHOD", "", 1);
  EXPECT_EQ(select(nullptr, &d), 0);
  EXPECT_STREQ(d.short_name, "MTHYBRID");
}

class Contract : public RngTest {};

// Registering over another method leaves nothing of it behind.
TEST_F(Contract, RegisterClearsTheDescriptor) {
  RngMethodDescriptor d{};
  // MT64 goes first because it fills fields that XOR64 leaves empty. Its largest_key is
  // UINT64_MAX, so the 0 expected below can only come from clearing.
  rng_mt64_register(&d);
  rng_xor64_register(&d);
  EXPECT_STREQ(d.short_name, "XOR64");
  EXPECT_STREQ(d.description, "64-bit XORSHIFT64*");
  EXPECT_EQ(std::u16string(d.wide_name), u"XOR64");
  EXPECT_EQ(d.method_flags, 0x1017u);
  EXPECT_EQ(d.largest_key, 0u);
  // A null slot marks an operation the method does not offer. Code that calls through a descriptor
  // must test such a slot first.
  EXPECT_EQ(d.uniform_native, nullptr);
  EXPECT_EQ(d.set_position_u64, nullptr);
  EXPECT_EQ(d.uniform32_open, nullptr);
  EXPECT_EQ(d.name_capacity, 16u);
  EXPECT_EQ(d.description_capacity, 64u);
}

// state_bytes counts the generator's own state, while size is the whole area a stream must
// reserve. MT64 has 2496 bytes of state but needs 2504, and XORGENS needs 528 although its
// state_bytes is 0, so storage must be sized by state_size().
TEST_F(Contract, DescriptorConstants) {
  const struct {
    void (*registrar)(RngMethodDescriptor *);
    const char *description;
    uint64_t flags, state_bytes;
    uint32_t output_bits;
    // A largest_key of 0 marks a method without keys. The PCG methods stop at half the range of
    // their width, 0x7FFFFFFF for PCG32I.
    uint64_t largest_seed, largest_key, size;
  } rows[] = {
      {rng_xor64_register, "64-bit XORSHIFT64*", 0x1017, 8, 64, UINT64_MAX, 0, 8},
      {rng_xor128_register, "64-bit XORSHIFT128+", 0x1017, 16, 64, UINT64_MAX, 0, 16},
      {rng_xor1024_register, "64-bit XORSHIFT1024*", 0x1017, 128, 64, UINT64_MAX, 0, 136},
      {rng_xor4096_register, "64-bit XORSHIFT4096*", 0x1017, 512, 64, UINT64_MAX, 0, 520},
      {rng_xorgens_register, "64-bit XORGENS*", 0x1013, 0, 64, UINT64_MAX, 0, 528},
      {rng_fry2x64_register, "64-bit Random123 2x64-bit Threefry", 0x1557, 16, 64, UINT64_MAX, UINT64_MAX, 56},
      {rng_fry2x32_register, "32-bit Random123 2x32-bit Threefry", 0xAAF, 8, 32, 0xFFFFFFFF, 0xFFFFFFFF, 28},
      {rng_rdrand_register, "Intel RDRAND", 0x3801, 0, 0, 0, 0, 0},
      {rng_subkey32_register, "32-bit Subtract Key", 0x82F, 4, 32, 0xFFFFFFFF, 0xFFFFFFFF, 8},
      {rng_subkey64_register, "64-bit Subtract Key", 0x1057, 8, 64, UINT64_MAX, UINT64_MAX, 16},
      {rng_ranuni_register, "", 0x80A, 0, 31, 0xFFFFFFFF, 0, 4},
      {rng_pcg32i_register, "32-bit PCG32i", 0x82F, 4, 32, 0xFFFFFFFF, 0x7FFFFFFF, 8},
      {rng_pcg64i_register, "64-bit PCG64i", 0x1057, 8, 64, UINT64_MAX, 0x7FFFFFFFFFFFFFFF, 16},
      {rng_mh3_register, "64-bit Murmur Hash 3", 0x1017, 8, 64, UINT64_MAX, 0, 8},
      {rng_mt64_register, "64-bit Mersenne Twister", 0x1157, 2496, 64, UINT64_MAX, UINT64_MAX, 2504},
      {rng_mt1998_register, "1998 32-bit Mersenne Twister", 0x28AF, 2496, 32, 0xFFFFFFFF, 0xFFFFFFFF, 2500},
      {rng_mt32_register, "2002 32-bit Mersenne Twister", 0x28AF, 2496, 32, 0xFFFFFFFF, 0xFFFFFFFF, 2500},
      {rng_mthybrid_register, "Hybrid 1998/2002 32-bit Mersenne Twister", 0x28AF, 2496, 32, 0xFFFFFFFF, 0xFFFFFFFF,
       2500},
      {rng_fry4x64_register, "64-bit Random123 4x64-bit Threefry", 0x1557, 32, 64, UINT64_MAX, UINT64_MAX, 104},
  };
  for (const auto &r : rows) {
    RngMethodDescriptor d{};
    r.registrar(&d);
    SCOPED_TRACE(d.short_name);
    EXPECT_STREQ(d.description, r.description);
    EXPECT_EQ(d.method_flags, r.flags);
    EXPECT_EQ(d.state_bytes, r.state_bytes);
    EXPECT_EQ(d.state_bits, r.state_bytes * 8);
    EXPECT_EQ(d.output_bits, r.output_bits);
    EXPECT_EQ(d.largest_seed, r.largest_seed);
    EXPECT_EQ(d.largest_key, r.largest_key);
    EXPECT_EQ(d.state_size(), r.size);
    // A stream's state area has this fixed size, and so does the one in Method. A method that
    // outgrew it would write past the end of both.
    EXPECT_LE(r.size, (uint64_t)RNG_STREAM_STATE_BYTES);
    EXPECT_NE(d.uniform_default, nullptr);
  }
}

// Conversions of chosen raw outputs: SUBKEY64 and SUBKEY32 without a key
// return their value on every draw.
struct Constant64 : Method {
  // The value is copied straight into the state, so no seeding step can alter it. The other 8 of
  // the 16 bytes stay zero from Method, which leaves the key at 0.
  explicit Constant64(uint64_t x) : Method(rng_subkey64_register) { std::memcpy(state, &x, 8); }
};
// The same with 4 of 8 bytes: the value fills the first word and the key word stays 0.
struct Constant32 : Method {
  explicit Constant32(uint32_t x) : Method(rng_subkey32_register) { std::memcpy(state, &x, 4); }
};

TEST_F(Contract, UniformConversions) {
  // 2^64 is a power of two and so exact as a double. The quotients in the table can therefore be
  // compared with plain equality.
  const double two64 = 18446744073709551616.0;
  const struct {
    uint64_t x;
    // A pointer to a member names the conversion slot under test, so one loop can call a different
    // conversion for each row.
    RngUniformOp RngMethodDescriptor::*op;
    double want;
  } cases64[] = {
      {UINT64_MAX, &RngMethodDescriptor::uniform53_closed, 1.0},
      {0, &RngMethodDescriptor::uniform53_closed, 0.0},
      {UINT64_MAX, &RngMethodDescriptor::uniform53_right_open, 1.0 - std::ldexp(1.0, -53)},
      {UINT64_MAX, &RngMethodDescriptor::uniform53_left_open, 1.0},
      {0, &RngMethodDescriptor::uniform53_odd, std::ldexp(1.0, -53)},
      {UINT64_MAX, &RngMethodDescriptor::uniform64_right_open, 1023.0 / 1024.0},
      {UINT64_MAX - 1, &RngMethodDescriptor::uniform64_odd, 1023.0 / 1024.0},
      {UINT64_MAX - 1023, &RngMethodDescriptor::uniform64_closed, 1.0},
      {UINT64_MAX - 1023, &RngMethodDescriptor::uniform64_right_open, 0.0},
      {1ull << 63, &RngMethodDescriptor::uniform64_closed, 0.5},
      {0, &RngMethodDescriptor::uniform64_left_open, 1.0 / two64},
      {UINT64_MAX, &RngMethodDescriptor::uniform_dense, 1.0},
      {1ull << 63, &RngMethodDescriptor::uniform_dense, 0.5},
      // An output of 1 takes a second output (1 again) for its missing 63 bits.
      {1, &RngMethodDescriptor::uniform_dense, std::ldexp((double)((1ull << 63) | 1u), -127)},
      {12345, &RngMethodDescriptor::uniform64_open, 12345.0 / two64},
  };
  // UINT64_MAX - 1023 is the smallest output that rounds up to 2^64, so the closed form gives 1.0.
  // Where 1.0 is not allowed, the expected values equal the low ten bits over 1024: all ones give
  // 1023/1024, and UINT64_MAX - 1023, whose low ten bits are zero, gives 0.0.
  for (const auto &c : cases64) {
    SCOPED_TRACE(c.x);
    Constant64 m(c.x);
    EXPECT_EQ((m.d.*c.op)(m.state), c.want);
  }
  const struct {
    uint32_t x;
    RngUniformOp RngMethodDescriptor::*op;
    double want;
  } cases32[] = {
      {0xFFFFFFFFu, &RngMethodDescriptor::uniform32_closed, 1.0},
      {0, &RngMethodDescriptor::uniform32_closed, 0.0},
      {1, &RngMethodDescriptor::uniform32_closed, std::ldexp(1.0, -31)},
      {0xFFFFFFFFu, &RngMethodDescriptor::uniform32_left_open, 1.0},
      {0, &RngMethodDescriptor::uniform32_odd, std::ldexp(0.5, -32)},
      {7, &RngMethodDescriptor::uniform32_right_open, std::ldexp(7.0, -32)},
      {0, &RngMethodDescriptor::uniform32_open, 0.0},  // gives up after 99 zero draws
  };
  // The closed rows fit the draw plus its lowest bit, over 2^32: 1 becomes 2/2^32 = 2^-31, and
  // 0xFFFFFFFF becomes exactly 1.0. For a draw of 0 the odd form gives half a step, 2^-33, and so
  // avoids zero.
  for (const auto &c : cases32) {
    SCOPED_TRACE(c.x);
    Constant32 m(c.x);
    EXPECT_EQ((m.d.*c.op)(m.state), c.want);
  }
  Constant64 zero(0);
  // An open uniform excludes 0, so 0.0 here is the sign that no usable draw was found.
  EXPECT_EQ(zero.d.uniform53_open(zero.state), 0.0);
  EXPECT_EQ(zero.d.uniform_dense(zero.state), 0.0);
}

// uniform64_open on a state that gives only zeros, or only values that
// convert to 1.0, ends with an error instead of drawing for ever.
TEST_F(Contract, OpenUniformOnDegenerateStatesIsBounded) {
  // The third value is not all ones, but it lies within 1024 of 2^64 and so also rounds to 1.0 as
  // a double. Testing for UINT64_MAX alone would miss it.
  for (uint64_t x : {(uint64_t)0, (uint64_t)UINT64_MAX, (uint64_t)(UINT64_MAX - 1000)}) {
    Constant64 m(x);
    int before = count_messages(48);
    EXPECT_EQ(m.d.uniform64_open(m.state), 0.0);
    EXPECT_EQ(count_messages(48), before + 1);
  }
  // An all-zero state of a 64-bit generator.
  Method mt64(rng_mt64_register);
  const uint8_t zeros[8] = {};
  // Repeating the zero bytes fills the whole Mersenne state with zeros. The recurrence can never
  // leave that state, so every later output is 0 as well.
  EXPECT_EQ(mt64.d.seed_bytes(mt64.state, zeros, 8, RNG_BYTES_REPEAT), 3);
  EXPECT_EQ(mt64.d.uniform64_open(mt64.state), 0.0);
  // The hardware method where the processor has none.
  rt().set_rdrand_enabled(false);
  Method hw(rng_rdrand_register);
  int before = count_messages(48);
  EXPECT_EQ(hw.d.uniform64_open(hw.state), 0.0);
  EXPECT_EQ(hw.d.uniform53_open(hw.state), 0.0);
  EXPECT_EQ(hw.d.uniform_dense(hw.state), 0.0);
  // Three failing draws on the same state add a single message, so a dead source does not flood
  // the log.
  EXPECT_EQ(count_messages(48), before + 1);
}

// The 32-bit Mersenne Twisters discard zero words; an all-zero state is
// reported and replaced instead of being skipped for ever.
TEST_F(Contract, AllZeroMersenneStateIsRepaired) {
  Method m(rng_mt1998_register);
  EXPECT_EQ(m.d.seed_u64(m.state, 0x0000000500000005ull), 1);  // halves equal: the 1998 initialisation of 0
  // 624 words of 4 bytes are the 2496 state bytes. The position that follows them is not part of
  // this check.
  uint32_t words[624];
  std::memcpy(words, m.state, sizeof words);
  // The rest of the test means something only if the state really is all zero, so a nonzero word
  // ends it here.
  for (uint32_t w : words) ASSERT_EQ(w, 0u);
  int before = count_messages(48);
  uint32_t y = m.next32();
  EXPECT_NE(y, 0u);
  EXPECT_EQ(count_messages(48), before + 1);
  Method mt32(rng_mt32_register);
  mt32.d.seed_u64(mt32.state, 0x0000000100000001ull);  // folds to 0: the 2002 initialisation of 0
  // The repair is a fixed one: the state becomes that of the 2002 initialisation of 0, so the
  // first draw equals that of an MT32 seeded with 0.
  EXPECT_EQ(y, mt32.next32());
  // A zero word at the current position is skipped with its word.
  Method h(rng_mthybrid_register);
  h.d.seed_u32(h.state, 1);
  Method h2(rng_mthybrid_register);
  h2.d.seed_u32(h2.state, 1);
  h.next32();
  h2.next32();
  // The word is cleared after the first draw, when word 1 is the next one to be read.
  std::memset((uint8_t *)h.state + 4 * 1, 0, 4);  // word 1 becomes 0
  h2.next32();
  EXPECT_EQ(h.next32(), h2.next32());
  int32_t index;
  std::memcpy(&index, (uint8_t *)h.state + 2496, 4);
  EXPECT_EQ(index, 3);
}

TEST_F(Contract, ThreefryPositionsStayInsideTheBlock) {
  struct Fry {
    void (*registrar)(RngMethodDescriptor *);
    int words;  // per block
  } fry[] = {{rng_fry4x64_register, 4}, {rng_fry2x64_register, 2}, {rng_fry2x32_register, 2}};
  for (const Fry &f : fry) {
    Method ref(f.registrar);
    SCOPED_TRACE(ref.d.short_name);
    ref.d.seed_u64(ref.state, 99);
    bool wide = ref.d.output_bits == 64;
    // The position slot is chosen by output width: the 32-bit method takes a 32-bit position.
    auto position = [&](Method &m, uint64_t p) {
      if (wide) m.d.set_position_u64(m.state, p);
      else m.d.set_position_u32(m.state, (uint32_t)p);
    };
    auto draw = [&](Method &m) { return wide ? m.next64() : (uint64_t)m.next32(); };
    position(ref, 0);
    std::vector<uint64_t> sequence;
    // The largest index used below is 39 + 7 = 46, so 60 reference draws are enough.
    for (int i = 0; i < 60; ++i) sequence.push_back(draw(ref));
    // Most starts fall inside a block. With four words to a block, position 6 is word 2 of block
    // 1. Eight draws from any start run into a later block, which checks both the offset and the
    // step to the next block.
    for (uint64_t p = 0; p < 40; ++p) {
      Method m(f.registrar);
      m.d.seed_u64(m.state, 99);
      position(m, p);
      for (int i = 0; i < 8; ++i) ASSERT_EQ(draw(m), sequence[p + i]) << "position " << p;
    }
  }
  // A block counter carries into the next word.
  Method m(rng_fry4x64_register);
  m.d.seed_u64(m.state, 1);
  uint64_t max = UINT64_MAX;
  // Word 0 of the counter is set to its largest value, so the next step must wrap it to 0 and add
  // 1 to word 1. Four draws use up one block and cause just that one step.
  std::memcpy(m.state, &max, 8);  // counter word 0
  for (int i = 0; i < 4; ++i) m.next64();
  uint64_t counter[4];
  std::memcpy(counter, m.state, sizeof counter);
  EXPECT_EQ(counter[0], 0u);
  EXPECT_EQ(counter[1], 1u);
}

TEST_F(Contract, ByteSeeding) {
  Method x(rng_xor64_register);
  const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The state starts as 0xEE and not as zeros, so the zero bytes expected below must have been
  // written by the seeding.
  std::memset(x.state, 0xEE, 8);
  EXPECT_EQ(x.d.seed_bytes(x.state, bytes, 3, 0), 4);
  const uint8_t zero_filled[8] = {1, 2, 3, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(x.state, zero_filled, 8), 0);
  EXPECT_EQ(x.d.seed_bytes(x.state, bytes, 3, RNG_BYTES_REPEAT), 3);
  const uint8_t repeated[8] = {1, 2, 3, 1, 2, 3, 1, 2};
  EXPECT_EQ(std::memcmp(x.state, repeated, 8), 0);
  // The result tells how the bytes met the 8-byte state: 4 filled up, 3 repeated, 2 more bytes
  // than fit, 1 copied only, 0 nothing given.
  EXPECT_EQ(x.d.seed_bytes(x.state, bytes, 9, 0), 2);
  EXPECT_EQ(x.d.seed_bytes(x.state, bytes, 0, 0), 0);
  EXPECT_EQ(x.d.seed_bytes(x.state, bytes, 2, RNG_BYTES_COPY_ONLY), 1);
  // XOR1024 with 12 bytes: word 0 from the first 8, later words by fmix64 of the one before.
  Method w(rng_xor1024_register);
  EXPECT_EQ(w.d.seed_bytes(w.state, bytes, 12, 0), 4);
  uint64_t words[16];
  std::memcpy(words, w.state, sizeof words);
  uint64_t first;
  // Copying the bytes, rather than writing out a constant, keeps the expected word right for
  // either byte order.
  std::memcpy(&first, bytes, 8);
  EXPECT_EQ(words[0], first);
  for (int k = 1; k < 16; ++k) EXPECT_EQ(words[k], fmix64(words[k - 1]));
  Method r(rng_ranuni_register);
  // RANUNI and XORGENS have a state_bytes of 0 and refuse byte seeds with -1. An empty seed still
  // returns 0 for RANUNI, as for XOR64 above.
  EXPECT_EQ(r.d.seed_bytes(r.state, bytes, 4, 0), -1);
  EXPECT_EQ(r.d.seed_bytes(r.state, bytes, 0, 0), 0);
  Method g(rng_xorgens_register);
  EXPECT_EQ(g.d.seed_bytes(g.state, bytes, 4, 0), -1);
}

TEST_F(Contract, SeedAndKeySlots) {
  // Results: 2 at the method's width, 1 after conversion, 0 refused.
  Method mt(rng_mthybrid_register);
  EXPECT_EQ(mt.d.seed_u32(mt.state, 1), 2);
  // Key 0 is refused in the first slot, but the second key word accepts it.
  EXPECT_EQ(mt.d.key_u32(mt.state, 0), 0);
  EXPECT_EQ(mt.d.key2_u32(mt.state, 0), 2);
  EXPECT_EQ(mt.d.key_u64(mt.state, 1ull << 32), 1);  // upper half only: nothing changes
  // This is the first draw of seed 1, the one behind the uniform 0.88386586 in the stream tests.
  // Getting it here shows that none of the key calls above moved the state.
  EXPECT_EQ(mt.next32(), 3796174982u);
  Method mt64(rng_mt64_register);
  // For a 64-bit method the results swap: the 64-bit slot is the native one and gives 2, the
  // 32-bit slot converts and gives 1.
  EXPECT_EQ(mt64.d.key2_u64(mt64.state, 0), 2);
  EXPECT_EQ(mt64.d.key2_u32(mt64.state, 0), 1);
  // A key changes the sequence; reseeding alone restores it.
  Method f(rng_fry4x64_register);
  f.d.seed_u64(f.state, 1);
  f.d.key2_u64(f.state, 5);
  EXPECT_EQ(f.d.key_u64(f.state, 7), 2);
  EXPECT_NE(f.next64(), 0x90CF21ADE14CB4E7ull);
  // Seeding also clears both key words. A caller that wants a keyed sequence must therefore seed
  // first and set the keys afterwards.
  f.d.seed_u64(f.state, 1);
  EXPECT_EQ(f.next64(), 0x90CF21ADE14CB4E7ull);
  // PCG: keying with 0 is refused; a key whose low half is 0 changes nothing.
  Method p(rng_pcg32i_register);
  // The halves 1 and 5 fold to 4, and the first state word then holds 4 + 1 = 5. The second word,
  // 1, is the one a key would change, so it is read again after the two key calls.
  p.d.seed_u64(p.state, (1ull << 32) + 5);
  uint32_t st[2];
  std::memcpy(st, p.state, 8);
  EXPECT_EQ(st[0], 5u);  // seeded with 4
  EXPECT_EQ(st[1], 1u);
  EXPECT_EQ(p.d.key_u32(p.state, 0), 0);
  EXPECT_EQ(p.d.key_u64(p.state, 1ull << 32), 1);
  std::memcpy(st, p.state, 8);
  EXPECT_EQ(st[1], 1u);
  // Seeds given as doubles.
  Method x(rng_xor64_register);
  EXPECT_EQ(x.d.seed_double(x.state, 1.0), 1);
  EXPECT_EQ(x.next64(), 0x47E4CE4B896CDD1Dull);
  // Whole numbers from 1 up to and including the limit pass unchanged. A fraction or a larger
  // number is mapped into the range instead of being cut off, so 101 does not become 100. Zero,
  // negative and missing values give 0.
  EXPECT_EQ(seed_from_double(7, 100), 7.0);
  EXPECT_EQ(seed_from_double(100, 100), 100.0);
  EXPECT_EQ(seed_from_double(101, 100), 57.0);
  EXPECT_EQ(seed_from_double(2.5, 4294967295u), 1073741824.0);
  EXPECT_EQ(seed_from_double(0, 100), 0.0);
  EXPECT_EQ(seed_from_double(-3, 100), 0.0);
  EXPECT_EQ(seed_from_double(rng::ordinary_missing(), 100), 0.0);
}

TEST_F(Contract, StatePrinters) {
  Method x(rng_xor64_register);
  x.d.seed_u64(x.state, 1);
  // Reading the log empties it, so each comparison below sees the output of one print call.
  log_text();
  x.d.print_state_u64(x.state, 1);
  EXPECT_EQ(log_text(), "     0:                1\n");
  x.d.print_state_u64(x.state, 0);
  EXPECT_EQ(log_text(), "        Further elements omitted.\n");
  // The count is an upper bound. An 8-byte state has two 32-bit words, so asking for 5 prints both
  // and no line about omitted elements.
  x.d.print_state_u32(x.state, 5);
  EXPECT_EQ(log_text(), "     0:        1    1:        0\n");
  Method m(rng_mt64_register);
  m.d.seed_u64(m.state, 5489);
  m.d.print_state_u64(m.state, 6);
  std::string text = log_text();
  // Six elements take two lines, and the line about the omitted ones is the third. Values are
  // printed in hexadecimal: the first word is the seed 5489, which is 1571.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_NE(text.find("     0:             1571"), std::string::npos) << text;
  EXPECT_NE(text.find("Further elements omitted."), std::string::npos);
}

}  // namespace
