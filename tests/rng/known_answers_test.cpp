// Known answers of every method: the published reference values of MT19937,
// MT19937-64, MurmurHash3, Threefry and PCG, and the vectors every method's
// description gives, as one table.
#include <boost/random/mersenne_twister.hpp>

#include <vector>

#include "rng_fixture.h"

using namespace rng_test;

namespace {

// Picks the seeding call and, with it, the key call: a kSeed32 row uses seed_u32 and key_u32, a
// kSeed64 row seed_u64 and key_u64. SUBKEY32 and MT64 have rows that seed through the other width
// on purpose.
enum SeedSlot { kSeed32, kSeed64 };
// Both kinds are compared as uint64_t; a 32-bit draw is widened with zeros, so its expected value
// must have an empty upper half.
enum DrawKind { kNext32, kNext64 };

// One row of the table: the registrar chooses the method, and expected lists consecutive draws
// from the state just after seeding and keying. Since 0 stands for no key call, a row cannot ask
// for an explicit key of zero.
struct Vector {
  const char *label;
  void (*registrar)(RngMethodDescriptor *);
  SeedSlot slot;
  uint64_t seed;
  uint64_t key;  // applied through key_u32 / key_u64 of the same width as the seed, when not 0
  DrawKind draw;
  std::vector<uint64_t> expected;
};

// Several rows tie the two draw widths together. A 32-bit draw from a 64-bit method is the upper
// half of its word: XOR64 gives 0x47E4CE4B out of 0x47E4CE4B896CDD1D. A 64-bit draw from a 32-bit
// method joins two draws, the first one on top: MTHYBRID's 1156523123 and 1056510191 are
// 0x44EF2473 and 0x3EF910EF. SUBKEY32 seeded with 2^32+5 folds the halves, 1 ^ 5 = 4, and repeats
// 4 because it has no key.
const Vector kVectors[] = {
    {"XOR64 seed 1", rng_xor64_register, kSeed64, 1, 0, kNext64, {0x47E4CE4B896CDD1Dull}},
    {"XOR64 seed 1 upper half", rng_xor64_register, kSeed64, 1, 0, kNext32, {0x47E4CE4Bu}},
    {"XOR128 seed 1", rng_xor128_register, kSeed64, 1, 0, kNext64,
     {0x757e544f2f528fa6ull, 0xd5723cc46244646full, 0x5d0e25519e620967ull}},
    {"XOR128 seed 2^64-1", rng_xor128_register, kSeed64, UINT64_MAX, 0, kNext64, {0x7fffc0ull, 0xffff80ull}},
    {"XOR1024 seed 1", rng_xor1024_register, kSeed64, 1, 0, kNext64,
     {0x552c55d2f301432eull, 0x0a7be18ff3f85a2dull, 0x131e8ac278d06f27ull}},
    {"XOR4096 seed 1", rng_xor4096_register, kSeed64, 1, 0, kNext64,
     {0x690ea46ffa27e202ull, 0x6feef557efaa5610ull, 0x0c5d37cab64cb18full}},
    {"XORGENS seed 1", rng_xorgens_register, kSeed64, 1, 0, kNext64,
     {0xb85497a9ba510638ull, 0x68e100a50b479104ull, 0xd00b063876877e9dull}},
    {"MH3 seed 1", rng_mh3_register, kSeed64, 1, 0, kNext64,
     {0xb456bcfc34c2cb2cull, 0x7d6e4ac38b2b1be2ull, 0x5ab63ad545355d6aull}},
    {"MH3 seed 1 upper half", rng_mh3_register, kSeed64, 1, 0, kNext32, {0xb456bcfcu}},
    // PCG: known answers for seed 1 and the reference generator's outputs for
    // seed and sequence (pcg32_once_insecure / pcg64_once_insecure).
    {"PCG32I seed 1", rng_pcg32i_register, kSeed32, 1, 0, kNext32, {0xa3fe8633u, 0x0e48fb8fu, 0x9345bae3u}},
    {"PCG32I seed 1, two words", rng_pcg32i_register, kSeed32, 1, 0, kNext64, {0xa3fe86330e48fb8full}},
    {"PCG32I reference 42/54", rng_pcg32i_register, kSeed32, 42, 54, kNext32, {0xf84b622du, 0xdc1e5bb4u, 0x74fb8ac1u}},
    {"PCG32I reference 123456789/987654321", rng_pcg32i_register, kSeed32, 123456789, 987654321, kNext32,
     {0x86211c19u, 0xeee8e2e9u, 0xea8e5a0eu}},
    {"PCG32I reference 0xdeadbeef/7", rng_pcg32i_register, kSeed32, 0xdeadbeef, 7, kNext32,
     {0x4e7ddac8u, 0x401aa396u, 0x452e2661u}},
    {"PCG64I seed 1", rng_pcg64i_register, kSeed64, 1, 0, kNext64,
     {0xba08beab5fb702dfull, 0xb8e10368e238e3e6ull, 0xd2082aad8eae2f46ull}},
    {"PCG64I reference 42/54", rng_pcg64i_register, kSeed64, 42, 54, kNext64,
     {0xe1cbc180b69606bbull, 0x6573bce7abaee684ull, 0xc744f07442006076ull}},
    {"PCG64I reference 5489/3", rng_pcg64i_register, kSeed64, 5489, 3, kNext64,
     {0x599560da02b9f005ull, 0x4324b3786f6b7863ull, 0xb0f945c110a927afull}},
    {"PCG64I reference long key", rng_pcg64i_register, kSeed64, 0x0123456789abcdefull, 0x1122334455667788ull >> 1,
     kNext64, {0x318943e4a91f8a2full, 0x3f6b1c7ff166825bull, 0x7135e11e9f9548bfull}},
    // The 32-bit Mersenne Twisters.
    {"MTHYBRID seed 1 (1998 initialisation)", rng_mthybrid_register, kSeed32, 1, 0, kNext32,
     {3796174982u, 4182529786u, 2180050607u}},
    {"MTHYBRID seed 8192 (2002 initialisation)", rng_mthybrid_register, kSeed32, 8192, 0, kNext32,
     {1156523123u, 1056510191u, 2642668584u}},
    {"MTHYBRID seed 8192, two words", rng_mthybrid_register, kSeed32, 8192, 0, kNext64, {0x44EF24733EF910EFull}},
    {"MTHYBRID seed 5489", rng_mthybrid_register, kSeed32, 5489, 0, kNext32, {876359936u, 1965004871u, 1393879085u}},
    {"MT1998 seed 5489", rng_mt1998_register, kSeed32, 5489, 0, kNext32, {876359936u, 1965004871u, 1393879085u}},
    {"MT1998 seed 8192", rng_mt1998_register, kSeed32, 8192, 0, kNext32, {1798163877u}},
    {"MT32 seed 5489", rng_mt32_register, kSeed32, 5489, 0, kNext32, {3499211612u, 581869302u, 3890346734u}},
    {"MT32 seed 1", rng_mt32_register, kSeed32, 1, 0, kNext32, {1791095845u}},
    {"MT64 seed 5489", rng_mt64_register, kSeed64, 5489, 0, kNext64,
     {14514284786278117030ull, 4620546740167642908ull}},
    {"MT64 seed 5489 upper half", rng_mt64_register, kSeed64, 5489, 0, kNext32, {3379370268u}},
    {"MT64 seed_u32 5489", rng_mt64_register, kSeed32, 5489, 0, kNext64, {14514284786278117030ull}},
    {"MT64 seed 1", rng_mt64_register, kSeed64, 1, 0, kNext64, {2469588189546311528ull}},
    // Threefry: the first block is that of counter 1.
    {"FRY4X64 seed 1", rng_fry4x64_register, kSeed64, 1, 0, kNext64,
     {0x90CF21ADE14CB4E7ull, 0x669672777274F82Bull, 0xD51444F7B3BEDFCAull, 0xED482234743379D4ull,
      0x655E4E9AE8D61F9Full}},
    {"FRY4X64 seed 1 upper half", rng_fry4x64_register, kSeed64, 1, 0, kNext32, {0x90CF21ADu}},
    {"FRY2X64 seed 1", rng_fry2x64_register, kSeed64, 1, 0, kNext64,
     {0xA6091ABD7B1BB83Full, 0x30171C4DEF4B4450ull, 0x7A439D39CCF4A649ull}},
    {"FRY2X64 seed 1 upper half", rng_fry2x64_register, kSeed64, 1, 0, kNext32, {0xA6091ABDu}},
    {"FRY2X32 seed 1", rng_fry2x32_register, kSeed32, 1, 0, kNext32, {0x826B67FDu, 0x6DCDC2BBu, 0xB5D8AF90u}},
    {"FRY2X32 seed 1, two words", rng_fry2x32_register, kSeed32, 1, 0, kNext64, {0x826B67FD6DCDC2BBull}},
    // RANUNI: x(n+1) = 397204094 x(n) mod 2^31-1.
    {"RANUNI seed 1", rng_ranuni_register, kSeed32, 1, 0, kNext32, {397204094u, (uint64_t)((397204094ull * 397204094ull) % 2147483647ull)}},
    // Subtract-key: an arithmetic sequence; without a key the seed itself.
    {"SUBKEY32 seed 100 key 7", rng_subkey32_register, kSeed32, 100, 7, kNext32, {93, 86, 79}},
    {"SUBKEY32 two words", rng_subkey32_register, kSeed32, 100, 7, kNext64, {(93ull << 32) | 86}},
    {"SUBKEY32 seed_u64 2^32+5", rng_subkey32_register, kSeed64, (1ull << 32) + 5, 0, kNext32, {4, 4}},
    {"SUBKEY64 seed 1000 key 3", rng_subkey64_register, kSeed64, 1000, 3, kNext64, {997, 994}},
    {"SUBKEY64 without key", rng_subkey64_register, kSeed64, 12345, 0, kNext64, {12345, 12345, 12345}},
};

class KnownAnswers : public RngTest {};

TEST_F(KnownAnswers, EveryMethodsVectors) {
  for (const Vector &v : kVectors) {
    SCOPED_TRACE(v.label);
    // A new Method for each row, so no position or key is carried over from the row before.
    Method m(v.registrar);
    // Seeding comes before the key. With SUBKEY32, seed 100 and key 7, the first draw is already
    // 93, so the key has to be in place before anything is drawn.
    if (v.slot == kSeed32) m.d.seed_u32(m.state, (uint32_t)v.seed);
    else m.d.seed_u64(m.state, v.seed);
    if (v.key) {
      if (v.slot == kSeed32) EXPECT_GT(m.d.key_u32(m.state, (uint32_t)v.key), 0);
      else EXPECT_GT(m.d.key_u64(m.state, v.key), 0);
    }
    // The draws share one state, so the order of the expected values matters. EXPECT rather than
    // ASSERT lets the remaining draws and rows still be reported after a mismatch.
    for (uint64_t want : v.expected) {
      uint64_t got = v.draw == kNext32 ? m.next32() : m.next64();
      EXPECT_EQ(got, want);
    }
  }
  // seed_u64 of a 32-bit Mersenne Twister folds the halves: 0x12345678 ^ 0x9ABCDEF0.
  Method folded(rng_mthybrid_register), direct(rng_mthybrid_register);
  // The fold gives 0x88888888, the seed handed to the other generator below. The two calls return
  // different codes here, 1 and 2, although the streams that follow are the same.
  EXPECT_EQ(folded.d.seed_u64(folded.state, 0x123456789ABCDEF0ull), 1);
  EXPECT_EQ(direct.d.seed_u32(direct.state, 0x88888888u), 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(folded.next32(), direct.next32());
}

// MT19937 and MT19937-64: the 10000th output of the default-seeded generators,
// and agreement with an independent implementation over many seeds.
TEST_F(KnownAnswers, MersenneTwistersMatchThePublishedGenerators) {
  Method mt32(rng_mt32_register);
  mt32.d.seed_u32(mt32.state, 5489);
  uint32_t last32 = 0;
  // At 624 words a refill, 10000 draws need 17 refills, so the last value also depends on the
  // state being carried correctly from one refill to the next.
  for (int i = 0; i < 10000; ++i) last32 = mt32.next32();
  EXPECT_EQ(last32, 4123659995u);

  Method mt64(rng_mt64_register);
  mt64.d.seed_u64(mt64.state, 5489);
  uint64_t last64 = 0;
  for (int i = 0; i < 10000; ++i) last64 = mt64.next64();
  EXPECT_EQ(last64, 9981545732273789042ull);

  // The seeds include the largest 32-bit value, and 2000 draws reach into the fourth block of 624
  // words. ASSERT stops at the first differing draw, as those after it would say little more.
  for (uint32_t seed : {1u, 8192u, 19650218u, 4294967295u}) {
    Method a(rng_mt32_register);
    a.d.seed_u32(a.state, seed);
    boost::random::mt19937 ref(seed);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(a.next32(), ref()) << "seed " << seed << " draw " << i;
  }
  // The same check for 64-bit words: the state holds 312 of them, so 1000 draws again reach the
  // fourth block.
  for (uint64_t seed : {1ull, 5489ull, 0x123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull}) {
    Method a(rng_mt64_register);
    a.d.seed_u64(a.state, seed);
    boost::random::mt19937_64 ref(seed);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.next64(), ref()) << "seed " << seed << " draw " << i;
  }
}

// The vectorised refill and the plain one agree with the published twist
// (written out here one word at a time) on arbitrary states.
TEST_F(KnownAnswers, MersenneTwisterRefillForms) {
  // The fixed seed gives the same states on every run. Filling the state directly tests the refill
  // apart from the seeding.
  boost::random::mt19937_64 source(7);
  for (int round = 0; round < 20; ++round) {
    // Each array has one word beyond the 624 of state. It is set to 624 before the copies are
    // made, and the comparisons cover only 624 * 4 bytes, so nothing is asserted about it
    // afterwards.
    uint32_t state[625], a[625], b[625];
    for (int i = 0; i < 624; ++i) state[i] = (uint32_t)source();
    state[624] = 624;
    // Both copies must be taken before the loop below, which overwrites state in place.
    std::memcpy(a, state, sizeof a);
    std::memcpy(b, state, sizeof b);
    // Working in place is part of the rule. Up to i = 226 the word 397 ahead is still old; from i
    // = 227 the index wraps to 0 and reads words already renewed, and i = 623 takes its low 31
    // bits from the new word 0. A refill working on several words at once must give the same
    // result.
    for (int i = 0; i < 624; ++i) {
      uint32_t y = (state[i] & 0x80000000u) | (state[(i + 1) % 624] & 0x7FFFFFFFu);
      state[i] = state[(i + 397) % 624] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
    }
    rng::mt32_refill_plain(a);
    rng::mt32_refill_vectorised(b);
    ASSERT_EQ(std::memcmp(a, state, 624 * 4), 0);
    ASSERT_EQ(std::memcmp(b, state, 624 * 4), 0);
  }
}

TEST_F(KnownAnswers, MersenneTwisterUniforms) {
  Method mt32(rng_mt32_register);
  mt32.d.seed_u32(mt32.state, 5489);
  // The first word, 3499211612, divided by 2^32. The comparison is exact, so a change in the last
  // bit fails.
  EXPECT_EQ(mt32.d.uniform_native(mt32.state), 0.8147236919030546);
  Method mt64(rng_mt64_register);
  mt64.d.seed_u64(mt64.state, 5489);
  EXPECT_EQ(mt64.d.uniform_default(mt64.state), 0.786820954867802);
  // Seeded again so that both conversions start from the same word, 14514284786278117030. Its low
  // 11 bits are 1702 of 2048: rounding to nearest goes up and gives 0.786820954867802, while
  // cutting to 53 bits gives 0.7868209548678019, one unit in the last place lower.
  mt64.d.seed_u64(mt64.state, 5489);
  EXPECT_EQ(mt64.d.uniform53_right_open(mt64.state), 0.7868209548678019);
  Method ranuni(rng_ranuni_register);
  ranuni.d.seed_u32(ranuni.state, 1);
  // The divisor is the modulus 2^31-1, not a power of two.
  EXPECT_EQ(ranuni.d.uniform_native(ranuni.state), 397204094.0 / 2147483647.0);
}

// Random123's published known-answer vectors of the 20-round block functions
// (counter words, then key words).
TEST_F(KnownAnswers, ThreefryPublishedVectors) {
  // Entries 5 and 6 are equal. The expected blocks belong to exactly these inputs, so changing
  // either entry would need a new output.
  const uint64_t pi64[8] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                            0x082efa98ec4e6c89ull, 0x452821e638d01377ull, 0xbe5466cf34e90c6cull,
                            0xbe5466cf34e90c6cull, 0xc0ac29b7c97c50ddull};
  struct Case4 {
    uint64_t ctr[4], key[4], out[4];
  } c4[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {0x09218ebde6c85537ull, 0x55941f5266d86105ull, 0x4bd25e16282434dcull, 0xee29ec846bd2e40bull}},
      {{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
       {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX},
       {0x29c24097942bba1bull, 0x0371bbfb0f6f4e11ull, 0x3c231ffa33f83a1cull, 0xcd29113fde32d168ull}},
      {{pi64[0], pi64[1], pi64[2], pi64[3]},
       {pi64[4], pi64[5], pi64[6], pi64[7]},
       {0xa7e8fde591651bd9ull, 0xbaafd0c30138319bull, 0x84a5c1a729e685b9ull, 0x901d406ccebc1ba4ull}},
  };
  for (const Case4 &c : c4) {
    uint64_t out[4];
    // Calls the block function directly with the given counter and key, so a failure here lies in
    // the rounds and not in how a method seeds itself or advances its counter.
    rng::threefry4x64_block(c.ctr, c.key, out);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], c.out[i]);
  }
  struct Case2 {
    uint64_t ctr[2], key[2], out[2];
  } c2[] = {
      {{0, 0}, {0, 0}, {0xc2b6e3a8c2c69865ull, 0x6f81ed42f350084dull}},
      {{UINT64_MAX, UINT64_MAX}, {UINT64_MAX, UINT64_MAX}, {0xe02cb7c4d95d277aull, 0xd06633d0893b8b68ull}},
      {{pi64[0], pi64[1]}, {pi64[2], pi64[3]}, {0x263c7d30bb0f0af1ull, 0x56be8361d3311526ull}},
  };
  for (const Case2 &c : c2) {
    uint64_t out[2];
    rng::threefry2x64_block(c.ctr, c.key, out);
    EXPECT_EQ(out[0], c.out[0]);
    EXPECT_EQ(out[1], c.out[1]);
  }
  // The last row's counter and key are pi64[0] and pi64[1] cut into 32-bit halves, upper half
  // first.
  struct Case32 {
    uint32_t ctr[2], key[2], out[2];
  } c32[] = {
      {{0, 0}, {0, 0}, {0x6b200159u, 0x99ba4efeu}},
      {{0xffffffffu, 0xffffffffu}, {0xffffffffu, 0xffffffffu}, {0x1cb996fcu, 0xbb002be7u}},
      {{0x243f6a88u, 0x85a308d3u}, {0x13198a2eu, 0x03707344u}, {0xc4923a9cu, 0x483df7a0u}},
  };
  for (const Case32 &c : c32) {
    uint32_t out[2];
    rng::threefry2x32_block(c.ctr, c.key, out);
    EXPECT_EQ(out[0], c.out[0]);
    EXPECT_EQ(out[1], c.out[1]);
  }
}

// MurmurHash3: the published finalisers and the x86_32 verification value
// (keys 0..i-1 of lengths 0 to 255 hashed with seed 256-i, the 256 hashes
// hashed with seed 0).
TEST_F(KnownAnswers, MurmurHash3) {
  uint8_t key[256], hashes[1024];
  for (int i = 0; i < 256; ++i) {
    key[i] = (uint8_t)i;
    // Only bytes 0 to i-1 are hashed; key[i], just stored, is first used in the next round. The
    // seed runs from 256 down to 1.
    uint32_t h = murmur3_x86_32(key, i, 256u - (uint32_t)i);
    // Stores each hash lowest byte first by shifting, so the final value does not depend on the
    // machine's byte order.
    for (int b = 0; b < 4; ++b) hashes[4 * i + b] = (uint8_t)(h >> (8 * b));
  }
  EXPECT_EQ(murmur3_x86_32(hashes, 1024, 0), 0xB0F57EE3u);
  EXPECT_EQ(murmur3_x86_32("", 0, 0), 0u);
  // An empty input still runs the finaliser over the seed, so seed 1 gives a nonzero hash while
  // seed 0 stays 0.
  EXPECT_EQ(murmur3_x86_32("", 0, 1), 0x514E28B7u);
  EXPECT_EQ(fmix64(0), 0u);
  EXPECT_EQ(fmix32(0), 0u);
  // The finalisers are the published ones (computed here from their steps).
  uint64_t x = 2;
  // The comma operator runs the steps from left to right, each on the result of the one before.
  // For 2 the first shift changes nothing, and the first product wraps modulo 2^64 to
  // 0xfea35fafdaab199a.
  x ^= x >> 33, x *= 0xff51afd7ed558ccdull, x ^= x >> 33, x *= 0xc4ceb9fe1a85ec53ull, x ^= x >> 33;
  EXPECT_EQ(fmix64(2), x);
  // The literal pins the result independently of the steps written out above.
  EXPECT_EQ(fmix64(2), 0x3abf2a20650683e7ull);
  // The word form pads an odd count with fmix64(seed): three words differ
  // from the same three words followed by anything else.
  const uint64_t w[4] = {1, 2, 3, fmix64(9)};
  // This holds because the seed argument 9 matches the fmix64(9) stored as the fourth word; the
  // two must be changed together. It also shows that the counts 3 and 4 do not by themselves alter
  // the hash.
  EXPECT_EQ(murmur3_x64_128_fold(w, 3, 9), murmur3_x64_128_fold(w, 4, 9));
  const uint64_t w2[4] = {1, 2, 3, 4};
  EXPECT_NE(murmur3_x64_128_fold(w2, 3, 9), murmur3_x64_128_fold(w2, 4, 9));
}

}  // namespace
