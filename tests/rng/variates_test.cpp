// The random variates: sample moments against the distributions' own,
// parameters outside the domains, and bounded rejection on a degenerate stream.
#include <cmath>
#include <functional>

#include "rng_fixture.h"

using namespace rng_test;

namespace {

// Builds a stream inside one aligned buffer: the record at the front, the generator state
// RNG_STREAM_RECORD_BYTES further in. The pointers refer to the block's own bytes, so a copied
// block would still point into the first one; the tests keep the block in scope and pass only `s`.
struct StreamBlock {
  alignas(16) uint8_t bytes[RNG_STREAM_BLOCK_BYTES] = {};
  RngStream *s;
  explicit StreamBlock(uint64_t seed, const char *method = nullptr) {
    s = reinterpret_cast<RngStream *>(bytes);
    s->method = &s->descriptor;
    s->state = bytes + RNG_STREAM_RECORD_BYTES;
    s->draw_count = 1;
    s->seed = seed;
    s->requested_name = method;
    stream_init(s);
  }
};

class Variates : public RngTest {
 protected:
  // Mean and variance of n draws; both within 6 standard errors of the
  // distribution's (the variance's standard error from the fourth moment
  // bound `kurtosis_bound` times the variance squared).
  void expect_moments(const char *label, const std::function<double()> &draw, double mean, double variance,
                      double kurtosis_bound = 12.0, int n = 40000) {
    // An ASSERT here leaves only this helper, so the caller goes on to its next distribution; the
    // trace names the one that failed.
    SCOPED_TRACE(label);
    double sum = 0, sum2 = 0;
    for (int i = 0; i < n; ++i) {
      double x = draw();
      ASSERT_FALSE(rng::is_missing(x));
      sum += x;
      sum2 += x * x;
    }
    double m = sum / n;
    // Draws 1, 2, 3 give sum 6, sum2 14 and m 2, hence v = (14 - 12) / 2 = 1.
    double v = (sum2 - n * m * m) / (n - 1);
    EXPECT_NEAR(m, mean, 6 * std::sqrt(variance / n));
    // With the default bound of 12 and 40000 draws the tolerance is about 0.104 times the
    // variance.
    EXPECT_NEAR(v, variance, 6 * variance * std::sqrt(kurtosis_bound / n));
  }
};

TEST_F(Variates, MomentsMatchTheDistributions) {
  StreamBlock b(20240601);
  RngStream *s = b.s;
  expect_moments("normal", [s] { return variate_normal(s); }, 0.0, 1.0);
  for (double a : {0.5, 1.0, 3.7, 40.0})
    expect_moments("gamma", [s, a] { return variate_gamma(a, s); }, a, a, 3.0 + 6.0 / a);
  const double beta_cases[][2] = {{0.5, 0.7}, {2, 3}, {0.5, 3}, {3, 0.5}, {1, 1}, {2, 1}, {1, 2}, {0.3, 1}};
  for (const auto &c : beta_cases) {
    double a = c[0], bb = c[1];
    // For a = 2 and bb = 3 the mean is 0.4 and the variance 6 / (25 * 6) = 0.04.
    double mean = a / (a + bb), var = a * bb / ((a + bb) * (a + bb) * (a + bb + 1));
    expect_moments("beta", [s, a, bb] { return variate_beta(a, bb, s); }, mean, var, 20.0);
  }
  const struct {
    int64_t n;
    double p;
  } binomial_cases[] = {{20, 0.3}, {1000, 0.4}, {50, 0.9}, {400, 0.005}};
  for (const auto &c : binomial_cases)
    expect_moments("binomial", [s, c] { return variate_binomial(c.n, c.p, s); }, c.n * c.p, c.n * c.p * (1 - c.p),
                   30.0);
  // At lambda 0 the variance and both tolerances are 0, so each draw must be exactly 0.
  for (double lambda : {0.0, 3.5, 7.0, 20.0, 20.5, 100.0})
    expect_moments("poisson", [s, lambda] { return variate_poisson(lambda, s); }, lambda, lambda, 30.0);
  // The shape 2 comes before the mean 1.5; the variance is the mean cubed over the shape, 1.6875.
  expect_moments("inverse gaussian", [s] { return variate_inverse_gaussian(2.0, 1.5, s); }, 1.5, 1.5 * 1.5 * 1.5 / 2,
                 60.0);
  // Starts away from 0, so the 0 expected below shows that the call wrote it.
  int32_t flag = 7;
  // Tweedie: mean mu, variance phi mu^p.
  expect_moments("tweedie", [s, &flag] { return variate_tweedie(1.5, 2.0, 1.0, s, &flag); }, 2.0,
                 std::pow(2.0, 1.5), 30.0);
  EXPECT_EQ(flag, 0);
}

TEST_F(Variates, TableAndCauchy) {
  StreamBlock b(99);
  const double p[3] = {0.2, 0.5, 0.3};
  // Categories count from 1; slots 0 and 4 catch a result just outside 1 to 3.
  int counts[5] = {};
  const int n = 30000;
  for (int i = 0; i < n; ++i) counts[(int)variate_table(3, p, b.s)]++;
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[4], 0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(counts[k + 1] / (double)n, p[k], 0.015);
  const double short_of_one[2] = {0.1, 0.1};
  int beyond = 0;
  // The probabilities add up to 0.2, so about 800 of 1000 draws fall past the table and return n +
  // 1 = 3.
  for (int i = 0; i < 1000; ++i) beyond += variate_table(2, short_of_one, b.s) == 3.0;
  EXPECT_GT(beyond, 700);
  // Cauchy: half the mass below 0 and half within (-1, 1).
  int below = 0, inside = 0;
  for (int i = 0; i < n; ++i) {
    double x = variate_cauchy(b.s);
    below += x < 0;
    inside += std::fabs(x) < 1;
  }
  EXPECT_NEAR(below / (double)n, 0.5, 0.015);
  EXPECT_NEAR(inside / (double)n, 0.5, 0.015);
}

TEST_F(Variates, NormalsFillTheDrawBuffer) {
  StreamBlock a(5), b(5);
  double buffer[5];
  a.s->draw_buffer = buffer;
  a.s->draw_count = 5;
  // With a buffer set, one call stores draw_count normals and returns 0; they must equal five
  // single draws from the same seed.
  EXPECT_EQ(variate_normal(a.s), 0.0);
  for (double x : buffer) EXPECT_EQ(x, variate_normal(b.s));
}

TEST_F(Variates, OutsideTheDomainsIsMissing) {
  StreamBlock b(3);
  RngStream *s = b.s;
  const double values[] = {
      variate_beta(-1, 2, s),      variate_beta(0.5, 0, s),     variate_gamma(0, s),
      variate_gamma(-2, s),        variate_gamma(NAN, s),       variate_binomial(-1, 0.5, s),
      variate_binomial(10, 1.5, s), variate_poisson(-1, s),      variate_poisson(INFINITY, s),
      variate_inverse_gaussian(0, 1, s), variate_tweedie(2.5, 1, 1, s, nullptr),
  };
  for (double v : values) EXPECT_TRUE(rng::is_missing(v));
}

// A stream whose uniform never changes cannot satisfy a rejection test: the
// variate gives up with an error instead of drawing for ever.
TEST_F(Variates, RejectionOnADegenerateStreamIsBounded) {
  StreamBlock b(0, "SUBKEY64");
  uint64_t near_one = 0xFD00000000000000ull;  // every uniform about 0.988
  // Must follow the constructor, whose stream_init would otherwise run after the state is forced.
  std::memcpy(b.s->state, &near_one, 8);
  // Comparing with the count beforehand shows that exactly one message is added.
  int before = count_messages(48);
  EXPECT_TRUE(rng::is_missing(variate_cauchy(b.s)));
  EXPECT_EQ(count_messages(48), before + 1);
}

}  // namespace
