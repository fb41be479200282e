#include "qum/summary/order_values.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <new>

#include "qum/data/common.h"
#include "qum/data/sort.h"
#include "qum/data/utilfile.h"
#include "qum/large_memory.h"
#include "qum/parallel.h"

namespace qum::summary {

namespace {

// The order of the values: by value, then weight, then the cell's bytes, as
// the host sort's keys compare them; records equal in all three (zeros of
// both signs) keep the order they came in, as in the host sort, so that the
// order (and every sum taken in it) does not depend on how the values were
// sorted.
struct OrderLess {
  bool operator()(const OrderValue &a, const OrderValue &b) const {
    if (a.value != b.value) return a.value < b.value;
    if (a.weight != b.weight) return a.weight < b.weight;
    return __builtin_bswap32(a.cell) < __builtin_bswap32(b.cell);
  }
};
constexpr OrderLess order_less;

// A small column on one thread is sorted as one bucket.
constexpr int64_t kOneBucket = 1 << 18;

// The order-preserving key of a double (-0 and +0 alike: they are one value
// to order_less).
inline uint64_t double_key(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  if ((u << 1) == 0) u = 0;
  return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
}

// Values at places [0, n) of a run of full pages starting at value `base`
// of them (a bucket's place among the sorted pages, or its room).
struct PagedSpan {
  OrderValue *const *pages = nullptr;
  int64_t base = 0;
  OrderValue &operator[](int64_t i) const {
    const int64_t k = base + i;
    return pages[k >> kOrderPageShift][k & (int64_t)(kOrderPage - 1)];
  }
};

// The digits of a least-significant-digit radix sort, a byte each: byte d
// (0 the lowest) of key `k` of a record (0: the value's key; 1 and 2: the
// weight's and the cell's, for the runs of one value).  A digit that every
// record shares is passed over.
struct Digit {
  int key, byte;
};
// The key of a record that digit kind `key` reads.
template <int key>
inline uint64_t key_of(const OrderValue &v) {
  if constexpr (key == 0)
    return double_key(v.value);
  else if constexpr (key == 1)
    return double_key(v.weight);
  else
    return __builtin_bswap32(v.cell);  // the cell's bytes in the order memcmp reads them
}

const std::vector<Digit> kValueDigits = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}};
// The weight, then the cell, lowest digits first: those of the cell.
const std::vector<Digit> kTieDigits = {{2, 0}, {2, 1}, {2, 2}, {2, 3}, {1, 0}, {1, 1}, {1, 2},
                                       {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}};

// The counts of every byte of the digits `wanted` (kValueDigits or
// kTieDigits) over the n records read by each(f), and the digits on which
// the records differ (lowest first), with their counts.
template <class Each>
std::vector<Digit> varying_digits(const std::vector<Digit> &wanted, int64_t n, Each each,
                                  std::vector<std::array<int64_t, 256>> &count) {
  count.assign(wanted.size(), {});
  if (wanted[0].key == 0) {
    each([&](const OrderValue &v) {
      const uint64_t k = double_key(v.value);
      for (int b = 0; b < 8; ++b) ++count[(size_t)b][(k >> (8 * b)) & 0xFF];
    });
  } else {
    each([&](const OrderValue &v) {
      const uint32_t c = __builtin_bswap32(v.cell);
      const uint64_t w = double_key(v.weight);
      for (int b = 0; b < 4; ++b) ++count[(size_t)b][(c >> (8 * b)) & 0xFF];
      for (int b = 0; b < 8; ++b) ++count[(size_t)(4 + b)][(w >> (8 * b)) & 0xFF];
    });
  }
  std::vector<Digit> out;
  std::vector<std::array<int64_t, 256>> kept;
  for (size_t j = 0; j < wanted.size(); ++j) {
    int64_t most = 0;
    for (int64_t c : count[j]) most = std::max(most, c);
    if (most != n) {
      out.push_back(wanted[j]);
      kept.push_back(count[j]);
    }
  }
  count.swap(kept);
  return out;
}

// One pass: the records read in order by each(f) go to dst by digit d,
// stably (count: the records of each byte).
template <class Each>
void radix_pass(const Digit &d, const std::array<int64_t, 256> &count, Each each, PagedSpan dst) {
  int64_t at[256], sum = 0;
  for (int b = 0; b < 256; ++b) {
    at[b] = sum;
    sum += count[(size_t)b];
  }
  const int shift = 8 * d.byte;
  auto pass = [&](auto key) {
    each([&](const OrderValue &v) { dst[at[(key(v) >> shift) & 0xFF]++] = v; });
  };
  if (d.key == 0)
    pass([](const OrderValue &v) { return key_of<0>(v); });
  else if (d.key == 1)
    pass([](const OrderValue &v) { return key_of<1>(v); });
  else
    pass([](const OrderValue &v) { return key_of<2>(v); });
}

// Reads span[lo, hi) in order.
auto span_reader(PagedSpan s, int64_t lo, int64_t hi) {
  return [s, lo, hi](auto f) {
    for (int64_t i = lo; i < hi;) {
      const int64_t k = s.base + i;
      OrderValue *page = s.pages[k >> kOrderPageShift];
      const int64_t off = k & (int64_t)(kOrderPage - 1), len = std::min<int64_t>(hi - i, (int64_t)kOrderPage - off);
      for (int64_t j = 0; j < len; ++j) f(page[off + j]);
      i += len;
    }
  };
}

// Sorts out[lo, hi) (records of one value) by weight and cell, stably, with
// room tmp[lo, hi).
void sort_ties(PagedSpan out, PagedSpan tmp, int64_t lo, int64_t hi) {
  const int64_t n = hi - lo;
  if (n <= 32) {
    for (int64_t i = lo + 1; i < hi; ++i)
      for (int64_t j = i; j > lo && order_less(out[j], out[j - 1]); --j) std::swap(out[j], out[j - 1]);
    return;
  }
  std::vector<std::array<int64_t, 256>> count;
  const std::vector<Digit> digits = varying_digits(kTieDigits, n, span_reader(out, lo, hi), count);
  PagedSpan src = out, dst = tmp;
  for (size_t j = 0; j < digits.size(); ++j) {
    PagedSpan to{dst.pages, dst.base + lo};
    radix_pass(digits[j], count[j], span_reader(src, lo, hi), to);
    std::swap(src, dst);
  }
  if (src.pages != out.pages) span_reader(tmp, lo, hi)([&, i = lo](const OrderValue &v) mutable { out[i++] = v; });
}

// Sorts the m values of a bucket (the pages `from`, given back to the pool
// once read) into a place of the sorted pages, by a least-significant-digit
// radix sort of the values' keys and then of the weights and cells of each
// run of one value: stable, so that records equal in all three keep their
// order.  `place()` gives the place (its pages taken there); `room` holds
// the pages of the pool (kept from bucket to bucket) where the passes that
// do not write the place write.
template <class Place>
void sort_bucket(std::vector<std::vector<OrderPageFill> *> &from, int64_t m, Place place,
                 std::vector<OrderValue *> &room) {
  OrderPagePool &pool = OrderPagePool::instance();
  auto read_from = [&](auto f) {
    for (auto *list : from)
      for (const OrderPageFill &p : *list)
        for (uint32_t i = 0; i < p.count; ++i) f(p.values[i]);
  };
  auto give_back_from = [&]() {
    for (auto *list : from) {
      for (const OrderPageFill &p : *list) pool.put(p.values, p.shift);
      list->clear();
    }
  };
  auto take_room = [&]() {
    const size_t pages = (size_t)((m + (int64_t)kOrderPage - 1) >> kOrderPageShift);
    room.reserve(pages);
    while (room.size() < pages) room.push_back(pool.get());
    return PagedSpan{room.data(), 0};
  };
  std::vector<std::array<int64_t, 256>> count;
  const std::vector<Digit> digits = varying_digits(kValueDigits, m, read_from, count);
  PagedSpan out, tmp;
  if (digits.empty()) {
    // One value: moved to its place as it is.
    out = place();
    read_from([&, i = int64_t(0)](const OrderValue &v) mutable { out[i++] = v; });
    give_back_from();
  } else {
    // The passes go between the place and the room, the first from the
    // bucket's pages, so that the last leaves the records in the place.
    const bool odd = digits.size() % 2 == 1;
    if (odd)
      out = place();
    else
      tmp = take_room();
    radix_pass(digits[0], count[0], read_from, odd ? out : tmp);
    give_back_from();
    if (odd && digits.size() > 1) tmp = take_room();
    if (!odd) out = place();
    PagedSpan src = odd ? out : tmp, dst = odd ? tmp : out;
    for (size_t j = 1; j < digits.size(); ++j) {
      radix_pass(digits[j], count[j], span_reader(src, 0, m), dst);
      std::swap(src, dst);
    }
  }
  // The runs of one value, by weight and cell.
  for (int64_t i = 0; i + 1 < m;) {
    const uint64_t k = double_key(out[i].value);
    int64_t j = i + 1;
    while (j < m && double_key(out[j].value) == k) ++j;
    if (j - i > 1) {
      if (j - i > 32 && !tmp.pages) tmp = take_room();
      sort_ties(out, tmp, i, j);
    }
    i = j;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The pool of pages

namespace {

// Regions grow from 2 MB to this size.
constexpr size_t kLargestRegion = size_t(32) << 20;

}  // namespace

int order_page_shift(int64_t count) {
  int shift = kSmallestOrderPageShift;
  while (shift < kOrderPageShift && (int64_t(1) << shift) < count) ++shift;
  return shift;
}

size_t page_bytes(const std::vector<OrderPageFill> &pages) {
  size_t bytes = 0;
  for (const OrderPageFill &p : pages) bytes += (size_t(1) << p.shift) * sizeof(OrderValue);
  return bytes;
}

OrderPagePool &OrderPagePool::instance() {
  static OrderPagePool *pool = new OrderPagePool();  // never destroyed: pages may outlive static objects
  return *pool;
}

OrderValue *OrderPagePool::get(int shift) {
  const size_t size = (size_t)(shift - kSmallestOrderPageShift), page_bytes = (size_t(1) << shift) * sizeof(OrderValue);
  std::lock_guard<std::mutex> g(mu_);
  std::vector<OrderValue *> &free = free_[size];
  if (!free.empty()) {
    OrderValue *p = free.back();
    free.pop_back();
    ++held_;
    return p;
  }
  if ((size_t)(end_ - next_) < page_bytes) {
    const size_t bytes = regions_.empty() ? qum::kLargeRegionAlign : std::min(kLargestRegion, 2 * regions_.back().bytes);
    void *base = qum::map_large_region(bytes);
    try {
      regions_.push_back(Region{base, bytes});
    } catch (...) {
      qum::unmap_large_region(base, bytes);
      throw;
    }
    next_ = static_cast<char *>(base);
    end_ = next_ + bytes;
  }
  // Room in the free list for every page of the size carved, so that put
  // never allocates.
  free.reserve(carved_[size] + 1);
  OrderValue *p = reinterpret_cast<OrderValue *>(next_);
  next_ += page_bytes;
  ++carved_[size];
  ++held_;
  return p;
}

void OrderPagePool::put(OrderValue *page, int shift) {
  if (!page) return;
  std::lock_guard<std::mutex> g(mu_);
  free_[shift - kSmallestOrderPageShift].push_back(page);  // within its capacity (see get)
  if (--held_ == 0) release_regions();
}

size_t OrderPagePool::held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

void OrderPagePool::release_all() {
  std::lock_guard<std::mutex> g(mu_);
  if (held_ != 0) return;
  release_regions();
  for (const Region &r : regions_) qum::unmap_large_region(r.base, r.bytes);
  regions_.clear();
  next_ = end_ = nullptr;
}

void OrderPagePool::release_regions() {
  for (int k = 0; k < kSizes; ++k) {
    free_[k].clear();
    carved_[k] = 0;
  }
  if (regions_.empty()) return;
  for (size_t i = 1; i < regions_.size(); ++i) qum::unmap_large_region(regions_[i].base, regions_[i].bytes);
  regions_.resize(1);
  next_ = static_cast<char *>(regions_[0].base);
  end_ = next_ + regions_[0].bytes;
}

OrderRun &OrderRun::operator=(OrderRun &&o) noexcept {
  if (this != &o) {
    clear();
    pages_ = std::move(o.pages_);
    at_ = o.at_;
    left_ = o.left_;
    o.forget();
  }
  return *this;
}

void OrderRun::open_page() {
  OrderPagePool &pool = OrderPagePool::instance();
  if (pages_.size() == 1 && pages_[0].shift < kOrderPageShift) {
    // The run's one page, full, is moved into one twice its size: a run
    // that passes a full page holds full pages only (whose memory the sort
    // takes again), a short one a page about its size.
    OrderPageFill &p = pages_[0];
    OrderValue *larger = pool.get(p.shift + 1);
    std::memcpy(larger, p.values, p.count * sizeof(OrderValue));
    pool.put(p.values, p.shift);
    p.values = larger;
    ++p.shift;
    at_ = larger + p.count;
    left_ = (uint32_t(1) << p.shift) - p.count;
    return;
  }
  const int shift = pages_.empty() ? kSmallestOrderPageShift : kOrderPageShift;
  pages_.reserve(pages_.size() + 1);
  OrderValue *p = pool.get(shift);
  pages_.push_back(OrderPageFill{p, 0, shift});
  at_ = p;
  left_ = uint32_t(1) << shift;
}

void OrderRun::clear() {
  OrderPagePool &pool = OrderPagePool::instance();
  for (const OrderPageFill &p : pages_) pool.put(p.values, p.shift);
  forget();
}

// ---------------------------------------------------------------------------
// The sort

namespace {

void sort_pages(std::vector<OrderPageFill> &pages, int64_t n, int threads) {
  OrderPagePool &pool = OrderPagePool::instance();
  // Buckets of about 16,384 values, enough for every thread to take several;
  // a small column on one thread is one bucket.
  int levels = 0;
  if (threads > 1 || n > kOneBucket)
    while (levels < 7 && ((int64_t)1 << (levels + 1)) * 16384 <= n) ++levels;
  const int B = 1 << levels;
  // What the sort needs besides is allocated first, so that past this point
  // only the pool may fail; what a failure leaves is given back: the pages
  // not read, those of the buckets, those written and the rooms.
  const int parts = levels == 0 ? 1 : (int)std::min<int64_t>(threads, (int64_t)pages.size());
  std::vector<std::vector<std::vector<OrderPageFill>>> held((size_t)parts,
                                                            std::vector<std::vector<OrderPageFill>>((size_t)B));
  for (auto &h : held)
    for (auto &b : h) b.reserve(levels == 0 ? pages.size() : 4);
  // The sorted pages: full ones, or the one page that holds a small column
  // (the places below, counted in full pages, are then all in page 0).
  const int shift = order_page_shift(n);
  const size_t P = (size_t)((n + (int64_t(1) << shift) - 1) >> shift);
  std::vector<OrderValue *> out(P, nullptr);
  std::vector<int64_t> start((size_t)B + 1, 0);
  std::vector<std::vector<OrderValue *>> rooms((size_t)threads);
  std::vector<double> tree((size_t)B);
  auto give_back_all = [&]() {
    for (OrderPageFill &p : pages) pool.put(p.values, p.shift);
    pages.clear();
    for (auto &h : held)
      for (auto &b : h)
        for (OrderPageFill &x : b) pool.put(x.values, x.shift);
    held.clear();
    for (OrderValue *p : out) pool.put(p, shift);
    out.clear();
    for (auto &r : rooms)
      for (OrderValue *p : r) pool.put(p);
    rooms.clear();
  };
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto guarded = [&](auto body) {
    return [&, body](int64_t task, int worker) {
      try {
        body(task, worker);
      } catch (...) {
        std::lock_guard<std::mutex> g(failure_mu);
        if (!failure) failure = std::current_exception();
      }
    };
  };
  if (levels == 0) {
    held[0][0].swap(pages);
  } else {
    // Buckets between splitters taken from an evenly spaced sample (bucket
    // b holds the values v with spl[b-1] <= v < spl[b]), found by a
    // branch-free descent of the splitters laid out as a complete binary
    // tree.
    constexpr int kPerBucket = 32;
    const int64_t S = (int64_t)B * kPerBucket;
    std::vector<double> sample((size_t)S);
    {
      size_t p = 0;
      int64_t before = 0;  // values in the pages before p
      for (int64_t s = 0; s < S; ++s) {
        const int64_t i = (2 * s + 1) * n / (2 * S);
        while (i >= before + pages[p].count) before += pages[p++].count;
        sample[(size_t)s] = pages[p].values[i - before].value;
      }
    }
    std::sort(sample.begin(), sample.end());
    int k = 0;
    auto fill = [&](auto &self, int node) -> void {
      if (node >= B) return;
      self(self, 2 * node);
      tree[(size_t)node] = sample[(size_t)(++k) * kPerBucket - 1];
      self(self, 2 * node + 1);
    };
    fill(fill, 1);
    auto bucket = [&](double v) {
      int node = 1;
      for (int l = 0; l < levels; ++l) node = 2 * node + (v >= tree[(size_t)node] ? 1 : 0);
      return node - B;
    };
    // Every thread moves the values of a stretch of pages into pages of
    // their buckets, giving each page back as soon as it has been read.
    qum::parallel_for(parts, parts, guarded([&](int64_t t, int) {
      const size_t p0 = pages.size() * (size_t)t / (size_t)parts, p1 = pages.size() * (size_t)(t + 1) / (size_t)parts;
      std::vector<std::vector<OrderPageFill>> &mine = held[(size_t)t];
      for (size_t p = p0; p < p1; ++p) {
        const OrderValue *v = pages[p].values;
        const uint32_t count = pages[p].count;
        for (uint32_t i = 0; i < count; ++i) {
          std::vector<OrderPageFill> &to = mine[(size_t)bucket(v[i].value)];
          if (to.empty() || to.back().count == kOrderPage) {
            to.reserve(to.size() + 1);
            to.push_back(OrderPageFill{pool.get(), 0});
          }
          to.back().values[to.back().count++] = v[i];
        }
        pool.put(pages[p].values, pages[p].shift);
        pages[p].values = nullptr;
      }
    }));
    if (failure) {
      give_back_all();
      std::rethrow_exception(failure);
    }
    pages.clear();
  }
  for (int b = 0; b < B; ++b) {
    int64_t c = 0;
    for (const auto &h : held)
      for (const OrderPageFill &x : h[(size_t)b]) c += x.count;
    start[(size_t)b + 1] = start[(size_t)b] + c;
  }
  // Every bucket sorted into its place among the sorted pages (taken as
  // its own are given back, so that the pool hands the same memory round).
  std::mutex out_mu;
  qum::parallel_for(threads, B, guarded([&](int64_t b, int worker) {
    const int64_t lo = start[(size_t)b], hi = start[(size_t)b + 1];
    if (hi == lo) return;
    std::vector<std::vector<OrderPageFill> *> from;
    for (auto &h : held) from.push_back(&h[(size_t)b]);
    auto place = [&]() {
      std::lock_guard<std::mutex> g(out_mu);
      for (size_t p = (size_t)(lo >> kOrderPageShift); p <= (size_t)((hi - 1) >> kOrderPageShift); ++p)
        if (!out[p]) out[p] = pool.get(shift);
      return PagedSpan{out.data(), lo};
    };
    sort_bucket(from, hi - lo, place, rooms[(size_t)worker]);
  }));
  if (failure) {
    give_back_all();
    std::rethrow_exception(failure);
  }
  for (auto &r : rooms)
    for (OrderValue *p : r) pool.put(p);
  for (size_t p = 0; p < P; ++p)
    pages.push_back(OrderPageFill{out[p], (uint32_t)std::min<int64_t>(int64_t(1) << shift, n - ((int64_t)p << shift)), shift});
}

}  // namespace

void sort_order_pages(std::vector<OrderPageFill> &pages, int64_t n, int threads) {
  try {
    sort_pages(pages, n, std::max(threads, 1));
  } catch (...) {
    // Thrown before the pages were moved (those moved are given back where
    // the failure was met): the pages go back to the pool.
    for (const OrderPageFill &p : pages) OrderPagePool::instance().put(p.values, p.shift);
    pages.clear();
    throw;
  }
}

namespace {

qum::data::UtilFile *util(UtilityFile *key) {
  if (!key) return nullptr;
  return dynamic_cast<qum::data::UtilFile *>(qum::data::Registry::instance().find(key));
}

void release(UtilityFile *&key) {
  if (key) qum::data::Registry::instance().release(key);
  key = nullptr;
}

}  // namespace

OrderValues::OrderValues(OrderValues &&o) noexcept
    : pages_(std::move(o.pages_)),
      page_list_(std::move(o.page_list_)),
      count_(o.count_),
      file_(o.file_),
      past_budget_(o.past_budget_) {
  o.pages_.clear();
  o.page_list_.clear();
  o.count_ = 0;
  o.file_ = nullptr;
  o.past_budget_ = false;
}

OrderValues &OrderValues::operator=(OrderValues &&o) noexcept {
  if (this != &o) {
    clear();
    pages_ = std::move(o.pages_);
    page_list_ = std::move(o.page_list_);
    count_ = o.count_;
    file_ = o.file_;
    past_budget_ = o.past_budget_;
    o.pages_.clear();
    o.page_list_.clear();
    o.count_ = 0;
    o.file_ = nullptr;
    o.past_budget_ = false;
  }
  return *this;
}

OrderValues::~OrderValues() { clear(); }

void OrderValues::give_back_pages() {
  OrderPagePool &pool = OrderPagePool::instance();
  for (const OrderPageFill &p : pages_) pool.put(p.values, p.shift);
  pages_.clear();
  page_list_.clear();
}

void OrderValues::clear() {
  give_back_pages();
  count_ = 0;
  release(file_);
  past_budget_ = false;
}

bool OrderValues::append(const OrderValue *v, size_t n) {
  if (n == 0) return true;
  if (file_) {
    qum::data::UtilFile *f = util(file_);
    if (!f || !f->append(v, (int64_t)(n * sizeof(OrderValue)))) return false;
    count_ += (int64_t)n;
    return true;
  }
  page_list_.clear();
  while (n > 0) {
    if (pages_.empty() || pages_.back().count == uint32_t(1) << pages_.back().shift) {
      pages_.reserve(pages_.size() + 1);
      pages_.push_back(OrderPageFill{OrderPagePool::instance().get(), 0});
    }
    OrderPageFill &last = pages_.back();
    const size_t take = std::min(n, (size_t(1) << last.shift) - last.count);
    std::memcpy(last.values + last.count, v, take * sizeof(OrderValue));
    last.count += (uint32_t)take;
    v += take;
    n -= take;
    count_ += (int64_t)take;
  }
  return spill_if_worth();
}

bool OrderValues::take(OrderRun &run) {
  std::vector<OrderPageFill> &from = run.pages();
  if (file_) {
    bool ok = true;
    for (const OrderPageFill &p : from) ok = ok && append(p.values, p.count);
    run.clear();
    return ok;
  }
  page_list_.clear();
  pages_.reserve(pages_.size() + from.size());
  for (const OrderPageFill &p : from) {
    pages_.push_back(p);
    count_ += p.count;
  }
  run.forget();
  return spill_if_worth();
}

bool OrderValues::spill() {
  if (file_) return true;
  qum::data::UtilFile *f = qum::data::UtilFile::create();
  if (!f) return false;
  file_ = &f->head;
  for (const OrderPageFill &p : pages_)
    if (p.count > 0 && !f->append(p.values, (int64_t)p.count * (int64_t)sizeof(OrderValue))) return false;
  give_back_pages();
  return true;
}

bool OrderValues::past_budget() {
  past_budget_ = true;
  return spill_if_worth();
}

bool OrderValues::spill_if_worth() {
  if (!past_budget_ || file_ || bytes() <= qum::data::UtilFile::kBufferBytes) return true;
  return spill();
}

void OrderValues::each_page(int threads, const std::function<void(OrderPageFill &)> &f) {
  qum::parallel_for(threads, (int64_t)pages_.size(), [&](int64_t p, int) { f(pages_[(size_t)p]); });
}

bool OrderValues::each_spilled_value(const std::function<void(OrderValue &)> &f) {
  qum::data::UtilFile *in = util(file_);
  qum::data::UtilFile *out = in ? qum::data::UtilFile::create() : nullptr;
  if (!out) return false;
  UtilityFile *out_key = &out->head;
  std::vector<OrderValue> buf(kOrderPage);
  for (int64_t done = 0; done < count_;) {
    const int64_t k = std::min<int64_t>(count_ - done, (int64_t)kOrderPage);
    if (!in->read_at(done * (int64_t)sizeof(OrderValue), buf.data(), k * (int64_t)sizeof(OrderValue))) {
      release(out_key);
      return false;
    }
    for (int64_t i = 0; i < k; ++i) f(buf[(size_t)i]);
    if (!out->append(buf.data(), k * (int64_t)sizeof(OrderValue))) {
      release(out_key);
      return false;
    }
    done += k;
  }
  release(file_);
  file_ = out_key;
  return true;
}

bool OrderValues::sort(int threads) {
  if (file_) {
    qum::data::UtilFile *in = util(file_);
    qum::data::UtilFile *out = in ? qum::data::UtilFile::create() : nullptr;
    if (!out) return false;
    UtilityFile *out_key = &out->head;
    const SortKeySpec keys[3] = {{offsetof(OrderValue, value), 8, 1, 1, 0},
                                 {offsetof(OrderValue, weight), 8, 1, 1, 0},
                                 {offsetof(OrderValue, cell), 4, 2, 1, 0}};
    if (!qum::data::sort_rows(*in, *out, (int64_t)sizeof(OrderValue), keys, 3)) {
      release(out_key);
      return false;
    }
    release(file_);
    file_ = out_key;
    return true;
  }
  page_list_.clear();
  try {
    sort_order_pages(pages_, count_, threads);
  } catch (...) {
    // The sort gave every page back.
    pages_.clear();
    count_ = 0;
    throw;
  }
  for (const OrderPageFill &page : pages_) page_list_.push_back(page.values);
  return true;
}

void OrderValues::describe(OrderColumn *out) const {
  out->count = count_;
  out->pages = file_ ? nullptr : page_list_.data();
  out->file = file_;
  out->page_shift = order_page_shift(count_);
}

}  // namespace qum::summary
