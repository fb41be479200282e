#include "qum/summary/order_values.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>

#include "qum/data/common.h"
#include "qum/data/sort.h"
#include "qum/data/utilfile.h"
#include "qum/large_memory.h"
#include "qum/parallel.h"

namespace qum::summary {

namespace {

// A random-access iterator over values held in pages.
struct PagedIter {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = OrderValue;
  using difference_type = std::ptrdiff_t;
  using pointer = OrderValue *;
  using reference = OrderValue &;
  OrderValue *const *pages = nullptr;
  std::ptrdiff_t i = 0;
  reference operator*() const { return pages[i >> kOrderPageShift][i & (std::ptrdiff_t)(kOrderPage - 1)]; }
  pointer operator->() const { return &**this; }
  reference operator[](difference_type k) const { return *(*this + k); }
  PagedIter &operator++() { return ++i, *this; }
  PagedIter operator++(int) { PagedIter t = *this; ++i; return t; }
  PagedIter &operator--() { return --i, *this; }
  PagedIter operator--(int) { PagedIter t = *this; --i; return t; }
  PagedIter &operator+=(difference_type k) { return i += k, *this; }
  PagedIter &operator-=(difference_type k) { return i -= k, *this; }
  friend PagedIter operator+(PagedIter a, difference_type k) { return a += k; }
  friend PagedIter operator+(difference_type k, PagedIter a) { return a += k; }
  friend PagedIter operator-(PagedIter a, difference_type k) { return a -= k; }
  friend difference_type operator-(const PagedIter &a, const PagedIter &b) { return a.i - b.i; }
  friend bool operator==(const PagedIter &a, const PagedIter &b) { return a.i == b.i; }
  friend auto operator<=>(const PagedIter &a, const PagedIter &b) { return a.i <=> b.i; }
};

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

// The value as an unsigned key in the same order (-0 and +0 alike: they are
// one value to order_less).
inline uint64_t value_key(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  if (v == 0) u = 0;
  return (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
}

// Sorts runs of records in order_less, keeping the order of equal ones.
template <class It>
void stable_sort_run(It first, It last) {
  if (last - first <= 32) {
    for (It i = first + 1; i < last; ++i)
      for (It j = i; j > first && order_less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
    return;
  }
  std::stable_sort(first, last, order_less);
}

// Sorts a[0, n) in order_less, keeping the order of equal records, by a
// least-significant-digit radix sort of the values' keys, a byte a pass (the
// bytes that all the keys share passed over), the records moved between a
// and tmp; then every run of equal values by weight and cell.  Returns a or
// tmp, whichever holds the result.
OrderValue *radix_sort(OrderValue *a, OrderValue *tmp, size_t n) {
  if (n < 2) return a;
  uint32_t count[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = value_key(a[i].value);
    for (int d = 0; d < 8; ++d) ++count[d][(k >> (8 * d)) & 0xFF];
  }
  const uint64_t k0 = value_key(a[0].value);
  OrderValue *src = a, *dst = tmp;
  for (int d = 0; d < 8; ++d) {
    if (count[d][(k0 >> (8 * d)) & 0xFF] == n) continue;
    uint32_t at[256], sum = 0;
    for (int b = 0; b < 256; ++b) {
      at[b] = sum;
      sum += count[d][b];
    }
    for (size_t i = 0; i < n; ++i) dst[at[(value_key(src[i].value) >> (8 * d)) & 0xFF]++] = src[i];
    std::swap(src, dst);
  }
  for (size_t i = 0; i + 1 < n;) {
    size_t j = i + 1;
    const uint64_t k = value_key(src[i].value);
    while (j < n && value_key(src[j].value) == k) ++j;
    if (j - i > 1) stable_sort_run(src + i, src + j);
    i = j;
  }
  return src;
}

// Buckets up to this many values are sorted in a copy of their own.
constexpr int64_t kCopyLimit = 1 << 18;

// Contiguous room for values being sorted: ordinary memory when small, a
// region of huge pages when large (its pages touched once for the whole
// sort rather than page by page).
class SortBuffer {
 public:
  SortBuffer() = default;
  SortBuffer(const SortBuffer &) = delete;
  SortBuffer &operator=(const SortBuffer &) = delete;
  ~SortBuffer() { qum::unmap_large_region(region_, region_bytes_); }
  // Room for n values (what was in it is lost).
  OrderValue *room(size_t n) {
    const size_t bytes = n * sizeof(OrderValue);
    if (bytes <= kSmall) {
      if (small_.size() < n) small_.resize(n);
      return small_.data();
    }
    if (bytes > region_bytes_) {
      qum::unmap_large_region(region_, region_bytes_);
      region_ = nullptr;
      region_bytes_ = 0;
      region_ = qum::map_large_region(bytes);
      region_bytes_ = bytes;
    }
    return static_cast<OrderValue *>(region_);
  }

 private:
  static constexpr size_t kSmall = size_t(256) << 10;
  std::vector<OrderValue> small_;
  void *region_ = nullptr;
  size_t region_bytes_ = 0;
};

// Sorts values [lo, hi) of full pages in place (a bucket too large for a
// copy: values of few distinct keys), keeping the order of equal ones.
void sort_paged(OrderValue *const *pages, int64_t lo, int64_t hi) {
  stable_sort_run(PagedIter{pages, (std::ptrdiff_t)lo}, PagedIter{pages, (std::ptrdiff_t)hi});
}

// Copies the values of `from` (pages with their counts) into `to`, in order.
void gather(const std::vector<OrderPageFill> &from, OrderValue *to) {
  for (const OrderPageFill &p : from) {
    std::memcpy(to, p.values, p.count * sizeof(OrderValue));
    to += p.count;
  }
}

// Copies n values to positions [pos, pos + n) of full pages, each page asked
// of page(p) when first written.
template <class Page>
void write_at(const OrderValue *v, size_t n, int64_t pos, Page page) {
  while (n > 0) {
    const size_t p = (size_t)(pos >> kOrderPageShift), off = (size_t)(pos & (int64_t)(kOrderPage - 1));
    const size_t k = std::min(n, kOrderPage - off);
    std::memcpy(page(p) + off, v, k * sizeof(OrderValue));
    v += k;
    n -= k;
    pos += (int64_t)k;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The pool of pages

namespace {

// Regions grow from 2 MB to this size.
constexpr size_t kLargestRegion = size_t(32) << 20;
constexpr size_t kPageBytes = kOrderPage * sizeof(OrderValue);

}  // namespace

OrderPagePool &OrderPagePool::instance() {
  static OrderPagePool *pool = new OrderPagePool();  // never destroyed: pages may outlive static objects
  return *pool;
}

OrderValue *OrderPagePool::get() {
  std::lock_guard<std::mutex> g(mu_);
  if (!free_.empty()) {
    OrderValue *p = free_.back();
    free_.pop_back();
    ++held_;
    return p;
  }
  if ((size_t)(end_ - next_) < kPageBytes) {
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
  // Room in free_ for every page carved, so that put never allocates.
  free_.reserve(carved_ + 1);
  OrderValue *p = reinterpret_cast<OrderValue *>(next_);
  next_ += kPageBytes;
  ++carved_;
  ++held_;
  return p;
}

void OrderPagePool::put(OrderValue *page) {
  if (!page) return;
  std::lock_guard<std::mutex> g(mu_);
  free_.push_back(page);  // within its capacity (see get)
  if (--held_ == 0) release_regions();
}

size_t OrderPagePool::held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

void OrderPagePool::release_regions() {
  free_.clear();
  carved_ = 0;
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
  pages_.reserve(pages_.size() + 1);
  OrderValue *p = OrderPagePool::instance().get();
  pages_.push_back(OrderPageFill{p, 0});
  at_ = p;
  left_ = (uint32_t)kOrderPage;
}

void OrderRun::clear() {
  OrderPagePool &pool = OrderPagePool::instance();
  for (const OrderPageFill &p : pages_) pool.put(p.values);
  forget();
}

// ---------------------------------------------------------------------------
// The sort

namespace {

void sort_pages(std::vector<OrderPageFill> &pages, int64_t n, int threads) {
  OrderPagePool &pool = OrderPagePool::instance();
  // Buckets of about 16,384 values, enough for every thread to take several.
  int levels = 0;
  if (threads > 1 || n > kCopyLimit)
    while (levels < 7 && ((int64_t)1 << (levels + 1)) * 16384 <= n) ++levels;
  if (levels == 0) {
    // One piece: sorted in a copy, then written back into the same pages,
    // full but the last, the pages left over given back.
    SortBuffer buffer;
    OrderValue *room = buffer.room(2 * (size_t)n);
    gather(pages, room);
    const OrderValue *all = radix_sort(room, room + n, (size_t)n);
    const size_t P = (size_t)((n + (int64_t)kOrderPage - 1) >> kOrderPageShift);
    write_at(all, (size_t)n, 0, [&](size_t p) { return pages[p].values; });
    for (size_t p = P; p < pages.size(); ++p) pool.put(pages[p].values);
    pages.resize(P);
    for (size_t p = 0; p < P; ++p) pages[p].count = (uint32_t)std::min<int64_t>((int64_t)kOrderPage, n - (int64_t)p * (int64_t)kOrderPage);
    return;
  }
  // Buckets between splitters taken from an evenly spaced sample (bucket b
  // holds the values v with spl[b-1] <= v < spl[b]), found by a branch-free
  // descent of the splitters laid out as a complete binary tree.
  const int B = 1 << levels;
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
  std::vector<double> tree((size_t)B);
  {
    int k = 0;
    auto fill = [&](auto &self, int node) -> void {
      if (node >= B) return;
      self(self, 2 * node);
      tree[(size_t)node] = sample[(size_t)(++k) * kPerBucket - 1];
      self(self, 2 * node + 1);
    };
    fill(fill, 1);
  }
  auto bucket = [&](double v) {
    int node = 1;
    for (int l = 0; l < levels; ++l) node = 2 * node + (v >= tree[(size_t)node] ? 1 : 0);
    return node - B;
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
  // Every thread moves the values of a stretch of pages into pages of their
  // buckets, giving each page back as soon as it has been read.  (What the
  // sort needs besides is allocated first, so that past this point only
  // the pool may fail.)
  const int parts = (int)std::min<int64_t>(threads, (int64_t)pages.size());
  std::vector<std::vector<std::vector<OrderPageFill>>> held((size_t)parts,
                                                            std::vector<std::vector<OrderPageFill>>((size_t)B));
  const size_t P = (size_t)((n + (int64_t)kOrderPage - 1) >> kOrderPageShift);
  std::vector<OrderValue *> out(P, nullptr);
  std::vector<int64_t> start((size_t)B + 1, 0);
  std::vector<SortBuffer> buffers((size_t)threads);
  // What a failure leaves is given back: the pages not read, those of the
  // buckets and those written.
  auto give_back_all = [&]() {
    for (OrderPageFill &p : pages) pool.put(p.values);
    pages.clear();
    for (auto &h : held)
      for (auto &b : h)
        for (OrderPageFill &x : b) pool.put(x.values);
    held.clear();
    for (OrderValue *p : out) pool.put(p);
    out.clear();
  };
  qum::parallel_for(parts, parts, guarded([&](int64_t t, int) {
    const size_t p0 = pages.size() * (size_t)t / (size_t)parts, p1 = pages.size() * (size_t)(t + 1) / (size_t)parts;
    std::vector<std::vector<OrderPageFill>> &mine = held[(size_t)t];
    for (auto &m : mine) m.reserve(4);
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
      pool.put(pages[p].values);
      pages[p].values = nullptr;
    }
  }));
  if (failure) {
    give_back_all();
    std::rethrow_exception(failure);
  }
  int64_t largest = 0;
  for (int b = 0; b < B; ++b) {
    int64_t c = 0;
    for (const auto &h : held)
      for (const OrderPageFill &x : h[(size_t)b]) c += x.count;
    start[(size_t)b + 1] = start[(size_t)b] + c;
    largest = std::max(largest, c);
  }
  // Every bucket sorted in a copy and written to its place in new pages
  // (taken before its own are given back, so that the pool keeps its
  // regions); a bucket too large for a copy is written there and sorted in
  // place.
  std::mutex out_mu;
  auto page = [&](size_t p) {
    std::lock_guard<std::mutex> g(out_mu);
    if (!out[p]) out[p] = pool.get();
    return out[p];
  };
  qum::parallel_for(threads, B, guarded([&](int64_t b, int worker) {
    const int64_t m = start[(size_t)b + 1] - start[(size_t)b];
    if (m == 0) return;
    std::vector<std::vector<OrderPageFill> *> from;
    for (auto &h : held) from.push_back(&h[(size_t)b]);
    if (m <= kCopyLimit) {
      const size_t room = (size_t)std::min<int64_t>(largest, kCopyLimit);
      OrderValue *all = buffers[(size_t)worker].room(2 * room);
      OrderValue *to = all;
      for (const auto *f : from) {
        gather(*f, to);
        for (const OrderPageFill &x : *f) to += x.count;
      }
      write_at(radix_sort(all, all + room, (size_t)m), (size_t)m, start[(size_t)b], page);
    } else {
      int64_t pos = start[(size_t)b];
      for (const auto *f : from)
        for (const OrderPageFill &x : *f) {
          write_at(x.values, x.count, pos, page);
          pos += x.count;
        }
    }
    for (auto *f : from) {
      for (OrderPageFill &x : *f) pool.put(x.values);
      f->clear();
    }
    if (m > kCopyLimit) sort_paged(out.data(), start[(size_t)b], start[(size_t)b + 1]);
  }));
  if (failure) {
    give_back_all();
    std::rethrow_exception(failure);
  }
  pages.clear();
  for (size_t p = 0; p < P; ++p)
    pages.push_back(OrderPageFill{out[p], (uint32_t)std::min<int64_t>((int64_t)kOrderPage, n - (int64_t)p * (int64_t)kOrderPage)});
}

}  // namespace

void sort_order_pages(std::vector<OrderPageFill> &pages, int64_t n, int threads) {
  try {
    sort_pages(pages, n, std::max(threads, 1));
  } catch (...) {
    // Thrown before the pages were moved (those moved are given back where
    // the failure was met): the pages go back to the pool.
    for (const OrderPageFill &p : pages) OrderPagePool::instance().put(p.values);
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
    : pages_(std::move(o.pages_)), page_list_(std::move(o.page_list_)), count_(o.count_), file_(o.file_) {
  o.pages_.clear();
  o.page_list_.clear();
  o.count_ = 0;
  o.file_ = nullptr;
}

OrderValues &OrderValues::operator=(OrderValues &&o) noexcept {
  if (this != &o) {
    clear();
    pages_ = std::move(o.pages_);
    page_list_ = std::move(o.page_list_);
    count_ = o.count_;
    file_ = o.file_;
    o.pages_.clear();
    o.page_list_.clear();
    o.count_ = 0;
    o.file_ = nullptr;
  }
  return *this;
}

OrderValues::~OrderValues() { clear(); }

void OrderValues::give_back_pages() {
  OrderPagePool &pool = OrderPagePool::instance();
  for (const OrderPageFill &p : pages_) pool.put(p.values);
  pages_.clear();
  page_list_.clear();
}

void OrderValues::clear() {
  give_back_pages();
  count_ = 0;
  release(file_);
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
    if (pages_.empty() || pages_.back().count == kOrderPage) {
      pages_.reserve(pages_.size() + 1);
      pages_.push_back(OrderPageFill{OrderPagePool::instance().get(), 0});
    }
    OrderPageFill &last = pages_.back();
    const size_t take = std::min(n, kOrderPage - last.count);
    std::memcpy(last.values + last.count, v, take * sizeof(OrderValue));
    last.count += (uint32_t)take;
    v += take;
    n -= take;
    count_ += (int64_t)take;
  }
  return true;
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
  return true;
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

bool OrderValues::each_value(const std::function<void(OrderValue &)> &f) {
  if (!file_) {
    for (const OrderPageFill &p : pages_)
      for (uint32_t i = 0; i < p.count; ++i) f(p.values[i]);
    return true;
  }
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
  out->page_shift = kOrderPageShift;
}

}  // namespace qum::summary
