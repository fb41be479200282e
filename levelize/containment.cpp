// Effect containment: which effects of a design contain which.  An effect
// contains another when the other's class variables, continuous variables
// and constructed terms are all among its own, with at least one strictly
// fewer.
#include <string.h>

#include "levelize/levelize_internal.h"

namespace {

// The multiset relation of two lists: each element of a takes the first
// untaken equal element of b.  0 equal, -1 a within b, 1 b within a, 999
// neither.
int32_t multiset_relation(const int32_t *a, int32_t na, const int32_t *b, int32_t nb) {
  // Lists of up to 64 entries are tracked on the stack; only longer ones need the pool.
  uint8_t taken_small[64];
  uint8_t *taken = taken_small;
  bool own = nb > (int32_t)sizeof taken_small;
  if (own) {
    taken = static_cast<uint8_t *>(host_pool_alloc(host_general_pool(), (size_t)nb, 0x3006));
    if (!taken) return 999;
  }
  if (nb > 0) memset(taken, 0, (size_t)nb);
  int32_t n = 0;
  for (int32_t i = 0; i < na; ++i)
    for (int32_t j = 0; j < nb; ++j)
      if (!taken[j] && b[j] == a[i]) {
        taken[j] = 1;
        ++n;
        break;
      }
  if (own) host_pool_free(host_general_pool(), taken, -1, 4);
  // All of a found a partner, so a equals b or lies within it. For a = {1, 1} and b = {1} only one
  // match is made, which uses up b but not a, and the result is 1.
  if (n >= na) return n == nb ? 0 : -1;
  return n == nb ? 1 : 999;
}

// Merges the three member relations into one. They must not point in opposite directions: 0, 1, 0
// gives 1, while -1, 1, 0 gives 999. An equal part is neutral, and three equal parts give 0.
int32_t combine(int32_t u, int32_t v, int32_t w) {
  if (u == 999 || v == 999 || w == 999) return 999;
  int32_t pos = (u > 0) + (v > 0) + (w > 0), neg = (u < 0) + (v < 0) + (w < 0);
  if (pos && neg) return 999;
  return u ? u : v ? v : w;
}

// Sorts a small int list in place (ascending).
void sort_ints(int32_t *x, int32_t n) {
  for (int32_t i = 1; i < n; ++i) {
    int32_t v = x[i], j = i - 1;
    while (j >= 0 && x[j] > v) {
      x[j + 1] = x[j];
      --j;
    }
    x[j + 1] = v;
  }
}

}  // namespace

extern "C" {

// A result of 1 means that effect j lies strictly within effect i; continuous variables, class
// variables and terms are compared separately and then combined.
int32_t compare_effects_containment(int32_t i, int32_t j, const EffectKeySet *sets) {
  if (i == j) return 0;
  const EffectKeySet &a = sets[i], &b = sets[j];
  int32_t u = multiset_relation(a.continuous_list, a.continuous_count, b.continuous_list, b.continuous_count);
  int32_t v = compare_name_lists(a.class_list, a.class_count, b.class_list, b.class_count, 4);
  int32_t w = multiset_relation(a.term_list, a.term_count, b.term_list, b.term_count);
  return combine(u, v, w);
}

// Two different effects without class variables count as unrelated here, even if their continuous
// variables or terms are nested.
int32_t compare_class_effects_containment(int32_t i, int32_t j, const EffectKeySet *sets) {
  if (i != j && sets[i].class_count == 0 && sets[j].class_count == 0) return 999;
  return compare_effects_containment(i, j, sets);
}

// Builds a key set per effect, counts the containing pairs, allocates lists of exactly those sizes
// and then fills them. Key sets live in a temporary child pool that is destroyed on each way out,
// while the result lists come from the request's pool or allocator. Returns 0, or -2 when there
// are no effects or memory ran out.
int32_t build_effect_containment(EffectContainment *req) {
  Levelizer *lev = req->levelizer;
  DesignSpec *d = lev->design;
  HostPool *tp = nullptr;
  if (host_pool_create_child(&tp, nullptr, 1024, 0, host_current_task()) < 0 || !tp) return -2;
  int32_t ne = d->effect_count;
  if (ne <= 0) {
    host_pool_destroy(tp);
    return -2;
  }
  bool failed = false;
  auto take = [&](size_t bytes) -> void * {
    // A request for zero bytes gives null without setting failed.
    if (bytes == 0) return nullptr;
    void *p = host_pool_alloc(tp, bytes, 0x3006);
    if (!p) failed = true;
    return p;
  };
  auto *sets = static_cast<EffectKeySet *>(take(sizeof(EffectKeySet) * (size_t)ne));
  for (int32_t e = 0; sets && e < ne && !failed; ++e) {
    const EffectSpec &ef = d->effects[e];
    EffectKeySet &s = sets[e];
    // The key set borrows the effect's own arrays; they are replaced below by sorted copies only
    // where constructed terms are involved, so the design itself is not reordered.
    s.class_count = ef.class_member_count;
    s.class_list = ef.class_members;
    s.continuous_count = ef.continuous_member_count;
    s.continuous_list = ef.continuous_members;
    s.term_count = ef.term_member_count;
    s.term_list = ef.term_members;
    if (ef.term_member_count <= 0) continue;
    // Polynomial terms that are not kept whole compare through their variables.
    int32_t expanded = 0, cont = ef.continuous_member_count;
    for (int32_t k = 0; k < ef.term_member_count; ++k) {
      const ConstructedTerm &t = d->terms[ef.term_members[k]];
      // A polynomial with expand_members set stays in the term list. Otherwise its variables join
      // the continuous ones: an effect with variable 2 and such a polynomial in 3 and 4 gets the
      // continuous list {2, 3, 4} and no terms.
      if (t.type == TERM_POLYNOMIAL && !(t.poly && t.poly->expand_members)) {
        ++expanded;
        cont += t.continuous_member_count;
      }
    }
    auto *terms = static_cast<int32_t *>(take(4 * (size_t)ef.term_member_count));
    if (!terms) break;
    int32_t nt = 0;
    for (int32_t k = 0; k < ef.term_member_count; ++k) {
      const ConstructedTerm &t = d->terms[ef.term_members[k]];
      if (!(t.type == TERM_POLYNOMIAL && !(t.poly && t.poly->expand_members))) terms[nt++] = ef.term_members[k];
    }
    sort_ints(terms, nt);
    s.term_list = terms;
    s.term_count = nt;
    if (expanded == 0) continue;
    // At least one entry is requested, since a zero-byte request would return null and end the
    // loop as if memory had run out.
    auto *vars = static_cast<int32_t *>(take(4 * (size_t)(cont > 0 ? cont : 1)));
    if (!vars) break;
    int32_t nv = 0;
    for (int32_t i = 0; i < ef.continuous_member_count; ++i) vars[nv++] = ef.continuous_members[i];
    for (int32_t k = 0; k < ef.term_member_count; ++k) {
      const ConstructedTerm &t = d->terms[ef.term_members[k]];
      if (t.type == TERM_POLYNOMIAL && !(t.poly && t.poly->expand_members))
        for (int32_t i = 0; i < t.continuous_member_count; ++i) vars[nv++] = t.continuous_members[i];
    }
    sort_ints(vars, nv);
    s.continuous_list = vars;
    s.continuous_count = nv;
  }
  if (failed || !sets) {
    host_pool_destroy(tp);
    return -2;
  }
  int32_t (*compare)(int32_t, int32_t, const EffectKeySet *) = nullptr;
  if (req->mode == 2) {
    compare = compare_class_effects_containment;
  } else if (req->mode != 0 || req->mode2 == 3) {
    compare = compare_effects_containment;
  }
  // With mode 0 and mode2 other than 3 nothing is asked for, so the request's counts and lists
  // stay untouched.
  if (!compare) {
    host_pool_destroy(tp);
    return 0;
  }
  // Effect 0 is the intercept unless the design has none; it is then left out and its result
  // entries are not written.
  int32_t first = (d->flags & DESIGN_NO_INTERCEPT) ? 0 : 1;
  for (int32_t i = first; i < ne; ++i)
    for (int32_t j = first; j < ne; ++j)
      if (compare(i, j, sets) == 1) {
        // For effects A, B and A*B numbered 1 to 3, contained_counts[3] becomes 2 and
        // containing_counts[1] and [2] become 1 each.
        ++req->contained_counts[i];
        ++req->containing_counts[j];
      }
  auto list = [&](int32_t count) -> int32_t * {
    if (count <= 0) return nullptr;
    int64_t bytes = 4 * (int64_t)count;
    void *p = req->use_pool ? host_pool_alloc(req->pool, (size_t)bytes, 0x3006)
                            : req->allocator ? req->allocator->allocate(req->allocator, bytes, 0) : nullptr;
    if (!p) failed = true;
    return static_cast<int32_t *>(p);
  };
  for (int32_t i = first; i < ne && !failed; ++i) {
    req->contained_lists[i] = list(req->contained_counts[i]);
    req->containing_lists[i] = list(req->containing_counts[i]);
    // The counts have served as list sizes; from zero they now act as write positions and end at
    // the same values after the fill.
    req->contained_counts[i] = 0;
    req->containing_counts[i] = 0;
  }
  if (failed) {
    host_pool_destroy(tp);
    return -2;
  }
  for (int32_t i = first; i < ne; ++i) {
    for (int32_t j = first; j < ne; ++j)
      if (compare(i, j, sets) == 1) req->contained_lists[i][req->contained_counts[i]++] = j;
    // Reuses the list just built instead of comparing again. Because i rises, each containing list
    // comes out in ascending order too.
    for (int32_t k = 0; k < req->contained_counts[i]; ++k) {
      int32_t j = req->contained_lists[i][k];
      req->containing_lists[j][req->containing_counts[j]++] = i;
    }
  }
  host_pool_destroy(tp);
  return 0;
}

}  // extern "C"
