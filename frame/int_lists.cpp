#include "frame/int_lists.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/host_api.h"

namespace {

struct Item {
  int64_t value;  // the int (or the double's ordering key)
  int32_t position;
  int32_t first;  // 1 for a first occurrence
  double number;
  int64_t reserved;
};
static_assert(sizeof(Item) == 32, "one scratch node per value is 32 bytes");

// A scratch block of one node per value from the task pool; null after
// message (625, 60).
Item *scratch(int32_t count) {
  if ((uint64_t)count > (uint64_t)(INT64_MAX / (int64_t)sizeof(Item))) {
    host_issue_message(625, 60);
    return nullptr;
  }
  auto *items = static_cast<Item *>(host_pool_alloc(host_task_pool(nullptr), sizeof(Item) * (size_t)count, 0x3004));
  if (!items) host_issue_message(625, 60);
  return items;
}

void release(Item *items) { host_pool_free(host_task_pool(nullptr), items, -1, 4); }

}  // namespace

extern "C" {

int32_t remove_duplicate_ints(int32_t *values, int32_t count) {
  if (count <= 0 || !values) return 0;
  Item *items = scratch(count);
  if (!items) return -1;
  for (int32_t i = 0; i < count; ++i) items[i] = Item{values[i], i, 0, 0, 0};
  std::stable_sort(items, items + count, [](const Item &a, const Item &b) { return a.value < b.value; });
  for (int32_t i = 0; i < count; ++i) items[i].first = i == 0 || items[i].value != items[i - 1].value;
  std::sort(items, items + count, [](const Item &a, const Item &b) { return a.position < b.position; });
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i)
    if (items[i].first) values[n++] = (int32_t)items[i].value;
  release(items);
  return n;
}

int32_t sort_unique_ints(int32_t *values, int32_t count) {
  if (count <= 0 || !values) return 0;
  Item *items = scratch(count);
  if (!items) return -1;
  for (int32_t i = 0; i < count; ++i) items[i] = Item{values[i], i, 0, 0, 0};
  std::sort(items, items + count, [](const Item &a, const Item &b) { return a.value < b.value; });
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i)
    if (i == 0 || items[i].value != items[i - 1].value) values[n++] = (int32_t)items[i].value;
  release(items);
  return n;
}

int32_t sort_unique_percentiles(double *values, int32_t count) {
  if (count <= 0 || !values) return 0;
  Item *items = scratch(count);
  if (!items) return -1;
  for (int32_t i = 0; i < count; ++i) {
    double v = values[i] > 1 ? values[i] / 100 : values[i];
    items[i] = Item{0, i, 0, v, 0};
  }
  // A total order: missing values (not-a-numbers) first, all alike.
  auto less = [](const Item &a, const Item &b) {
    if (std::isnan(a.number)) return !std::isnan(b.number);
    return !std::isnan(b.number) && a.number < b.number;
  };
  std::sort(items, items + count, less);
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i)
    if (i == 0 || less(items[i - 1], items[i])) values[n++] = items[i].number;
  release(items);
  return n;
}

int32_t c_string_length(const char *text) { return text ? (int32_t)std::strlen(text) : 0; }

}  // extern "C"
