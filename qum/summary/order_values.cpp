#include "qum/summary/order_values.h"


#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <new>
#include <unordered_map>

#include "qum/data/common.h"
#include "qum/data/sort.h"
#include "qum/data/utilfile.h"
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
// the host sort's keys compare them: a total order of the records, so the
// order of equal values (and every sum taken in this order) does not depend
// on how the values were sorted.
struct OrderLess {
  bool operator()(const OrderValue &a, const OrderValue &b) const {
    if (a.value != b.value) return a.value < b.value;
    if (a.weight != b.weight) return a.weight < b.weight;
    return __builtin_bswap32(a.cell) < __builtin_bswap32(b.cell);
  }
};
constexpr OrderLess order_less;

// Buckets up to this many values are sorted in a copy of their own.
constexpr int64_t kCopyLimit = 1 << 18;

// Sorts values [lo, hi) of the pages; `buffer` is the caller's scratch space.
void sort_range(OrderValue *const *pages, int64_t lo, int64_t hi, std::vector<OrderValue> &buffer) {
  const int64_t n = hi - lo;
  if (n < 2) return;
  const int64_t p = lo >> kOrderPageShift;
  if (p == (hi - 1) >> kOrderPageShift) {
    OrderValue *base = pages[p] + (lo & (int64_t)(kOrderPage - 1));
    std::sort(base, base + n, order_less);
    return;
  }
  PagedIter first{pages, (std::ptrdiff_t)lo}, last{pages, (std::ptrdiff_t)hi};
  if (n > kCopyLimit) {
    std::sort(first, last, order_less);
    return;
  }
  buffer.resize((size_t)n);
  std::copy(first, last, buffer.begin());
  std::sort(buffer.begin(), buffer.end(), order_less);
  std::copy(buffer.begin(), buffer.end(), first);
}

// Pages handed from the values being sorted to the buckets and from the
// buckets to the values sorted.
class PagePool {
 public:
  ~PagePool() {
    for (OrderValue *p : free_) delete[] p;
  }
  OrderValue *get() {
    std::lock_guard<std::mutex> g(mu_);
    if (free_.empty()) return new OrderValue[kOrderPage];
    OrderValue *p = free_.back();
    free_.pop_back();
    return p;
  }
  void put(OrderValue *p) {
    std::lock_guard<std::mutex> g(mu_);
    free_.push_back(p);
  }

 private:
  std::mutex mu_;
  std::vector<OrderValue *> free_;
};

// A page of the values of one bucket met by one thread.
struct BucketPage {
  OrderValue *values;
  uint32_t count;
};

}  // namespace

void sort_order_pages(std::vector<OrderPage> &pages, int64_t n, int threads) {
  threads = std::max(threads, 1);
  std::vector<std::vector<OrderValue>> buffers((size_t)threads);
  std::vector<OrderValue *> list;
  for (auto &p : pages) list.push_back(p.get());
  if (n <= kCopyLimit) {
    sort_range(list.data(), 0, n, buffers[0]);
    return;
  }
  auto at = [&](int64_t i) -> const OrderValue & { return list[(size_t)(i >> kOrderPageShift)][i & (int64_t)(kOrderPage - 1)]; };
  // Buckets between splitters taken from an evenly spaced sample (bucket b
  // holds the values v with spl[b-1] <= v < spl[b]), found by a branch-free
  // descent of the splitters laid out as a complete binary tree.
  int levels = 1;
  while (levels < 7 && ((int64_t)1 << (levels + 1)) * 32768 <= n) ++levels;
  const int B = 1 << levels;
  constexpr int kPerBucket = 32;
  const int64_t S = (int64_t)B * kPerBucket;
  std::vector<double> sample((size_t)S);
  for (int64_t s = 0; s < S; ++s) sample[(size_t)s] = at((2 * s + 1) * n / (2 * S)).value;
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
  // Every thread moves the values of a stretch of pages into pages of their
  // buckets, handing each page on as soon as it has been read.
  PagePool pool;
  const int parts = (int)std::min<int64_t>(threads, (int64_t)list.size());
  std::vector<std::vector<std::vector<BucketPage>>> held((size_t)parts, std::vector<std::vector<BucketPage>>((size_t)B));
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
  qum::parallel_for(parts, parts, guarded([&](int64_t t, int) {
    const size_t p0 = list.size() * (size_t)t / (size_t)parts, p1 = list.size() * (size_t)(t + 1) / (size_t)parts;
    std::vector<std::vector<BucketPage>> &mine = held[(size_t)t];
    for (size_t p = p0; p < p1; ++p) {
      const int64_t count = std::min<int64_t>((int64_t)kOrderPage, n - (int64_t)p * (int64_t)kOrderPage);
      const OrderValue *v = list[p];
      for (int64_t i = 0; i < count; ++i) {
        std::vector<BucketPage> &to = mine[(size_t)bucket(v[i].value)];
        if (to.empty() || to.back().count == kOrderPage) to.push_back(BucketPage{pool.get(), 0});
        to.back().values[to.back().count++] = v[i];
      }
      pool.put(pages[p].release());
    }
  }));
  if (failure) std::rethrow_exception(failure);
  std::vector<int64_t> start((size_t)B + 1, 0);
  for (int b = 0; b < B; ++b) {
    int64_t c = 0;
    for (const auto &h : held)
      for (const BucketPage &x : h[(size_t)b]) c += x.count;
    start[(size_t)b + 1] = start[(size_t)b] + c;
  }
  // Every bucket to its place in new pages, then sorted there.
  const size_t P = (size_t)((n + (int64_t)kOrderPage - 1) >> kOrderPageShift);
  std::vector<OrderValue *> out(P, nullptr);
  std::mutex out_mu;
  auto page = [&](size_t p) {
    std::lock_guard<std::mutex> g(out_mu);
    if (!out[p]) out[p] = pool.get();
    return out[p];
  };
  qum::parallel_for(threads, B, guarded([&](int64_t b, int worker) {
    int64_t pos = start[(size_t)b];
    for (const auto &h : held)
      for (const BucketPage &x : h[(size_t)b]) {
        for (uint32_t i = 0; i < x.count;) {
          const size_t p = (size_t)(pos >> kOrderPageShift), off = (size_t)(pos & (int64_t)(kOrderPage - 1));
          const uint32_t k = (uint32_t)std::min<size_t>(x.count - i, kOrderPage - off);
          std::memcpy(page(p) + off, x.values + i, k * sizeof(OrderValue));
          i += k;
          pos += k;
        }
        pool.put(x.values);
      }
    sort_range(out.data(), start[(size_t)b], start[(size_t)b + 1], buffers[(size_t)worker]);
  }));
  if (failure) {
    for (OrderValue *p : out) delete[] p;
    std::rethrow_exception(failure);
  }
  pages.clear();
  for (OrderValue *p : out) pages.emplace_back(p);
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

OrderValues::~OrderValues() { release(file_); }

void OrderValues::clear() {
  pages_.clear();
  page_list_.clear();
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
  while (n > 0) {
    const size_t in_page = (size_t)count_ & (kOrderPage - 1);
    if (in_page == 0 && (size_t)(count_ >> kOrderPageShift) == pages_.size())
      pages_.emplace_back(new OrderValue[kOrderPage]);
    const size_t take = std::min(n, kOrderPage - in_page);
    std::memcpy(pages_[(size_t)(count_ >> kOrderPageShift)].get() + in_page, v, take * sizeof(OrderValue));
    v += take;
    n -= take;
    count_ += (int64_t)take;
  }
  return true;
}

bool OrderValues::spill() {
  if (file_) return true;
  qum::data::UtilFile *f = qum::data::UtilFile::create();
  if (!f) return false;
  file_ = &f->head;
  int64_t left = count_;
  for (auto &page : pages_) {
    const int64_t k = std::min<int64_t>(left, (int64_t)kOrderPage);
    if (k > 0 && !f->append(page.get(), k * (int64_t)sizeof(OrderValue))) return false;
    left -= k;
    page.reset();
  }
  pages_.clear();
  pages_.shrink_to_fit();
  page_list_.clear();
  return true;
}

bool OrderValues::each_value(const std::function<void(OrderValue &)> &f) {
  if (!file_) {
    int64_t left = count_;
    for (auto &page : pages_) {
      const int64_t k = std::min<int64_t>(left, (int64_t)kOrderPage);
      for (int64_t i = 0; i < k; ++i) f(page[(size_t)i]);
      left -= k;
    }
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
  sort_order_pages(pages_, count_, threads);
  page_list_.clear();
  for (auto &page : pages_) page_list_.push_back(page.get());
  return true;
}

void OrderValues::describe(OrderColumn *out) const {
  out->count = count_;
  out->pages = file_ ? nullptr : page_list_.data();
  out->file = file_;
  out->page_shift = kOrderPageShift;
}

}  // namespace qum::summary
