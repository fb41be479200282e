// The store's levels in the engine's numbering.  The store numbers the
// levels of its classification variables over the rows it keeps (rows with a
// usable weight); the summary engine numbers them over every row of the
// group.  Both tell levels apart by formatted value, so a level is matched by
// its text: strata through the stratum dictionary, DOMAIN levels through the
// level keys of the DomainLevel records, categorical levels directly.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <string.h>

#include "store/in_memory.h"
#include "frame/host_objects.h"
#include "frame/return_codes.h"
#include "store/in_memory_store.h"
#include "store/store.h"

namespace {

// Both sides pad level texts to their own width, so "A" in 8 bytes and "A" in 12 compare equal
// only once trailing blanks and NULs are cut. The view points into the caller's bytes, and an
// all-blank text becomes an empty view.
std::string_view right_trimmed(const char *p, int32_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string_view(p, (size_t)(n > 0 ? n : 0));
}

int32_t class_entry_of(const ProcContext *ctx, int32_t var_number) {
  for (int32_t k = 0; k < ctx->class_var_count; ++k)
    if (ctx->class_vars[k].descriptor && ctx->class_vars[k].descriptor->var_number == var_number) return k;
  return -1;
}

// Per store level of a variable, the engine's level (0-based) with the same
// text, or -1.
std::vector<int32_t> level_map(ProcContext *ctx, InMemoryStore *s, int32_t var_number) {
  // Two results mean "no match": an empty vector when the store has no levels for the variable,
  // and a vector full of -1 when the engine has no entry or texts for it. Callers therefore test
  // the size before they index.
  std::vector<int32_t> out;
  const int32_t n = store_level_count(s, var_number);
  if (n <= 0) return out;
  out.assign((size_t)n, -1);
  const int32_t entry = class_entry_of(ctx, var_number);
  if (entry < 0) return out;
  const ClassVarEntry &e = ctx->class_vars[entry];
  if (!e.level_texts || e.formatted_width <= 0) return out;
  // The keys are views into e.level_texts, not copies, so the map must not outlive this call.
  // emplace keeps the first level when two trimmed texts are equal.
  std::unordered_map<std::string_view, int32_t> engine;
  for (int32_t l = 0; l < e.level_count; ++l)
    engine.emplace(right_trimmed(e.level_texts + (size_t)l * (size_t)e.formatted_width, e.formatted_width), l);
  for (int32_t l = 0; l < n; ++l) {
    int32_t w = 0;
    const char *t = store_level_text(s, var_number, l, &w);
    if (!t) continue;
    auto it = engine.find(right_trimmed(t, w));
    if (it != engine.end()) out[(size_t)l] = it->second;
  }
  return out;
}

// Asks for at least one element, so a count of 0 still yields a non-null array and null means only
// that memory ran out. Entries start at -1, the mark for "no engine level", so callers fill in
// just the matches.
int32_t *pool_ints(ProcContext *ctx, size_t n) {
  void *p = host_pool_alloc(ctx->group_pool, sizeof(int32_t) * (n ? n : 1), 0x3006);
  if (!p) {
    host_report_no_memory((int64_t)(sizeof(int32_t) * (n ? n : 1)));
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    return nullptr;
  }
  int32_t *q = static_cast<int32_t *>(p);
  for (size_t i = 0; i < (n ? n : 1); ++i) q[i] = -1;
  return q;
}

// Returns -2 when the lookup itself fails, to keep that apart from the -1 that h starts with.
int32_t stratum_of_key(ProcContext *ctx, int32_t *key) {
  int32_t h = -1;
  return find_stratum_index(ctx, key, ctx->strata_count, &h) < 0 ? -2 : h;
}

}  // namespace

extern "C" {

int32_t map_store_levels(ProcContext *ctx) {
  InMemoryStore *s = ctx->store;
  // The flag also guards cluster_stratum, which is rewritten in place below: a second pass would
  // take engine numbers for store numbers.
  if (!s || s->levels_mapped) return ctx->rc;
  // Strata.
  s->stratum_map = nullptr;
  const int32_t ns = s->strata_vars.var_count;
  if (s->stratum_levels > 0) {
    if (!(s->stratum_map = pool_ints(ctx, (size_t)s->stratum_levels))) return ctx->rc;
    // If the two sides disagree on the number of STRATA variables, the map stays at -1 throughout,
    // and so does the stratum of every PSU below.
    if (ctx->stratum_count > 0 && ctx->stratum_dictionary && s->strata_tuples && ns == ctx->strata_count) {
      std::vector<std::vector<int32_t>> maps((size_t)ns);
      for (int32_t i = 0; i < ns; ++i) maps[(size_t)i] = level_map(ctx, s, s->strata_vars.var_numbers[i]);
      std::vector<int32_t> key((size_t)ns);
      for (int32_t h = 0; h < s->stratum_levels; ++h) {
        bool ok = true;
        for (int32_t i = 0; i < ns && ok; ++i) {
          // Tuples lie one after another, ns levels each: with ns = 2, variable 1 of stratum 3 is
          // at 3 * 2 + 1 = 7.
          const int32_t sl = s->strata_tuples[(size_t)h * (size_t)ns + (size_t)i];
          const std::vector<int32_t> &m = maps[(size_t)i];
          ok = sl >= 0 && (size_t)sl < m.size() && m[(size_t)sl] >= 0;
          // Keys count levels from 1 while the maps count from 0, so engine level 0 goes in as 1.
          if (ok) key[(size_t)i] = m[(size_t)sl] + 1;
        }
        // A stratum with an unmatched level keeps its -1.
        if (!ok) continue;
        const int32_t e = stratum_of_key(ctx, key.data());
        if (e == -2) return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
        s->stratum_map[h] = e;
      }
    }
    // The stratum of every PSU in the engine's numbering.
    if (s->cluster_stratum)
      for (int32_t u = 0; u < s->cluster_levels; ++u) {
        // Reads the store's number and overwrites it with the engine's, so stratum_map must be
        // complete by now.
        const int32_t h = s->cluster_stratum[u];
        s->cluster_stratum[u] = h >= 0 && h < s->stratum_levels ? s->stratum_map[h] : -1;
      }
  }
  // DOMAIN requests.
  s->domain_map = nullptr;
  if (s->domain_count > 0) {
    s->domain_map = static_cast<int32_t **>(host_pool_alloc(ctx->group_pool, sizeof(int32_t *) * (size_t)s->domain_count, 0x3006));
    if (!s->domain_map) {
      host_report_no_memory((int64_t)(sizeof(int32_t *) * (size_t)s->domain_count));
      return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    }
    for (int32_t d = 0; d < s->domain_count; ++d) {
      const int32_t count = s->domain_level_counts ? s->domain_level_counts[d] : 0;
      if (!(s->domain_map[d] = pool_ints(ctx, (size_t)count))) return ctx->rc;
      // Requests the engine does not have keep a map of -1, already allocated above.
      if (d >= ctx->domain_count || !s->domain_tuples) continue;
      const StoreVarList &l = s->domain_vars[d];
      const int32_t nv = l.var_count, first = ctx->domain_effect_var_offsets[d];
      if (nv != ctx->domain_effect_var_counts[d] || nv <= 0) continue;
      std::vector<std::vector<int32_t>> maps((size_t)nv);
      std::vector<int32_t> pos((size_t)nv);
      for (int32_t j = 0; j < nv; ++j) {
        maps[(size_t)j] = level_map(ctx, s, l.var_numbers[j]);
        const int32_t entry = ctx->domain_effect_class_index[first + j];
        // key_position counts from 1; it becomes a 0-based index into level_key, and 0 or a
        // missing entry becomes -1.
        pos[(size_t)j] = entry >= 0 ? ctx->domaxing[d]->key_position[entry] - 1 : -1;
      }
      std::map<std::vector<int32_t>, int32_t> engine;
      std::vector<int32_t> key((size_t)nv);
      for (int32_t lv = 0; lv < ctx->domain_level_counts[d]; ++lv) {
        const DomainLevel &level = ctx->domain_levels[d][lv];
        // A variable without a position puts -1 in the key. Store keys hold only values from 1 up,
        // so such a level can't be matched by accident.
        for (int32_t j = 0; j < nv; ++j) key[(size_t)j] = pos[(size_t)j] >= 0 ? level.level_key[pos[(size_t)j]] : -1;
        engine.emplace(key, lv);
      }
      for (int32_t k = 0; k < count; ++k) {
        bool ok = true;
        for (int32_t j = 0; j < nv && ok; ++j) {
          const int32_t sl = s->domain_tuples[d][(size_t)k * (size_t)nv + (size_t)j];
          const std::vector<int32_t> &m = maps[(size_t)j];
          ok = sl >= 0 && (size_t)sl < m.size() && m[(size_t)sl] >= 0;
          // Same shift as for strata: level_key is compared with levels counted from 1.
          if (ok) key[(size_t)j] = m[(size_t)sl] + 1;
        }
        if (!ok) continue;
        auto it = engine.find(key);
        if (it != engine.end()) s->domain_map[d][k] = it->second;
      }
    }
  }
  // Categorical analysis variables.
  s->categorical_map = nullptr;
  if (s->categorical_count > 0) {
    s->categorical_map =
        static_cast<int32_t **>(host_pool_alloc(ctx->group_pool, sizeof(int32_t *) * (size_t)s->categorical_count, 0x3006));
    if (!s->categorical_map) {
      host_report_no_memory((int64_t)(sizeof(int32_t *) * (size_t)s->categorical_count));
      return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    }
    // Kept beside the maps because map_store_row needs each map's length for its range check.
    if (!(s->categorical_level_counts = pool_ints(ctx, (size_t)s->categorical_count))) return ctx->rc;
    for (int32_t k = 0; k < s->categorical_count; ++k) {
      std::vector<int32_t> m = level_map(ctx, s, s->categorical_vars.var_numbers[k]);
      if (!(s->categorical_map[k] = pool_ints(ctx, m.size()))) return ctx->rc;
      for (size_t i = 0; i < m.size(); ++i) s->categorical_map[k][i] = m[i];
      s->categorical_level_counts[k] = (int32_t)m.size();
    }
  }
  // Set last, so map_store_row leaves rows alone until every map is ready.
  s->levels_mapped = 1;
  return ctx->rc;
}

// Translates the cells in place, so a row must pass through here only once: a second call would
// look up engine numbers as store levels.
void map_store_row(const InMemoryStore *s, double *row) {
  if (!s || !s->levels_mapped) return;
  auto map = [](double *cell, const int32_t *m, int32_t n) {
    const double x = *cell;
    // The range is tested on the double before the cast, so NaN and values outside 0 to n - 1 give
    // -1 rather than an undefined conversion. With n = 3, 2.0 reads m[2] and 3.0 gives -1.
    const int32_t k = x >= 0 && x < n ? (int32_t)x : -1;
    *cell = k >= 0 && m ? m[k] : -1;
  };
  if (s->has_strata && s->stratum_map) map(&row[s->strata_vars.first_column], s->stratum_map, s->stratum_levels);
  for (int32_t d = 0; d < s->domain_count; ++d)
    if (s->domain_map) map(&row[s->domain_vars[d].first_column], s->domain_map[d], s->domain_level_counts[d]);
  for (int32_t k = 0; k < s->categorical_count; ++k) {
    double *cell = &row[s->categorical_vars.first_column + k];
    // Negative categorical cells keep their exact value, whereas a negative stratum or domain cell
    // is turned into -1.
    if (*cell < 0) continue;
    map(cell, s->categorical_map ? s->categorical_map[k] : nullptr,
        s->categorical_level_counts ? s->categorical_level_counts[k] : 0);
  }
}

}  // extern "C"
