// Per-effect condensing of a vector laid out like a design row: a scaled
// total per effect, and for effects with polynomial, spline or collection
// terms a vector (the effect's effect_buffer) in which the columns are
// replaced by totals or means over groups of related columns.
#include <string.h>

#include "frame/missing_values.h"
#include "levelize/levelize_internal.h"

// Walks the design's effects, reading each one's slice of the input vector from its first column,
// and writes one total per effect to out, scaled by s and divided by a usable divisor. An effect
// with polynomial, spline or qualifying collection terms also gets a new effect_buffer with one
// entry per column. The polynomial, spline and collection stages run in that order on the same
// buffer, so a later stage overwrites what an earlier one wrote. The total has to be computed
// first because some stages copy out[e] into the buffer.
extern "C" void average_effect_columns(Levelizer *lev, const double *columns, double *out, const double *divisors,
                                       double s) {
  if (!columns || !out) return;
  DesignSpec *d = lev->design;
  HostPool *pool = lev->head->pool;
  bool coded = (d->flags & DESIGN_CODED) != 0;
  for (int32_t e = 0; e < d->effect_count; ++e) {
    EffectSpec &ef = d->effects[e];
    int32_t W = ef.column_count > 0 ? ef.column_count : 0;
    const double *V = columns + ef.first_column;
    double total = 0.0;
    for (int32_t i = 0; i < W; ++i) total += V[i];
    out[e] = s * total;
    // A missing or zero divisor leaves the scaled total undivided. With s = 0.5, columns 1, 2, 3
    // and divisor 3, the sum 6 becomes 3 and then 1.
    if (divisors && !is_special_value(divisors[e]) && divisors[e] != 0.0) out[e] /= divisors[e];
    if (ef.term_member_count <= 0) continue;
    int32_t P = 0, A = 0, S = 0, F = 0, Q = 0;
    const ConstructedTerm *collection = nullptr;
    for (int32_t k = 0; k < ef.term_member_count; ++k) {
      const ConstructedTerm &t = d->terms[ef.term_members[k]];
      if (t.type == TERM_POLYNOMIAL) {
        ++P;
        // A and F are compared with P and S further down: equality means that all polynomial terms
        // carry the alias flag, or all spline terms have split knots.
        A += t.alias_flag != 0;
      } else if (t.type == TERM_SPLINE) {
        ++S;
        F += t.knots && t.knots->split;
      } else if (t.type == TERM_COLLECTION && t.continuous_member_count > 0) {
        ++Q;
        if (!collection) collection = &t;
      }
    }
    if (P + S + Q == 0 || W == 0) continue;
    // The buffer stays with the effect after the call, so the one from an earlier call is released
    // before a new one is taken.
    if (ef.effect_buffer) host_pool_free(pool, ef.effect_buffer, -1, 4);
    ef.effect_buffer = static_cast<double *>(host_pool_alloc(pool, 8 * (size_t)W, 0x3006));
    if (!ef.effect_buffer) {
      levlib_no_memory(8 * (int64_t)W);
      return;
    }
    double *buffer = ef.effect_buffer;
    int32_t own = ef.combination_count;
    // Sums of V over blocks of the given width, written to every entry of the block.
    auto block_sums = [&](int32_t from, int32_t width) {
      if (width <= 0) return;
      // Cuts the last block at the effect's end: with W = 10 and width 4 the blocks cover columns
      // 0-3, 4-7 and 8-9.
      if (from + width > W) width = W - from;
      double sum = 0.0;
      for (int32_t i = 0; i < width; ++i) sum += V[from + i];
      for (int32_t i = 0; i < width; ++i) buffer[from + i] = sum;
    };
    if (P > 0) {
      if (ef.class_member_count == 0) {
        for (int32_t i = 0; i < W; ++i) buffer[i] = s * V[i];
      } else if (A == P) {
        // out[e] already carries the scale and the divisor, so neither is applied again here.
        for (int32_t i = 0; i < W; ++i) buffer[i] = out[e];
      } else if (own > 0) {
        for (int32_t from = 0; from < W; from += own) block_sums(from, own);
        for (int32_t i = 0; i < W; ++i) buffer[i] *= s;
        if (ef.class_member_count > 1)
          for (int32_t i = 0; i < W; ++i) buffer[i] /= ef.class_member_count;
      }
    }
    if (S > 0) {
      if (ef.term_member_count == 1 && ef.class_member_count == 0) {
        for (int32_t i = 0; i < W; ++i) buffer[i] = s * V[i];
      } else if (F == S) {
        for (int32_t i = 0; i < W; ++i) buffer[i] = out[e];
      } else if (ef.column_table) {
        // Columns with the same entries at the spline terms' positions of
        // the column table form a group; each gets the group's mean.
        auto same_pattern = [&](int32_t a, int32_t b) {
          // The first entries of a table row belong to the term members, in the order of
          // term_members, so k indexes both.
          const int32_t *ra = ef.column_table + (int64_t)a * ef.column_table_width;
          const int32_t *rb = ef.column_table + (int64_t)b * ef.column_table_width;
          for (int32_t k = 0; k < ef.term_member_count; ++k)
            if (d->terms[ef.term_members[k]].type == TERM_SPLINE && ra[k] != rb[k]) return false;
          return true;
        };
        auto *grouped = static_cast<uint8_t *>(host_pool_alloc(host_general_pool(), (size_t)W, 0x3006));
        if (!grouped) {
          levlib_no_memory(W);
          return;
        }
        for (int32_t i = 0; i < W; ++i) {
          if (grouped[i]) continue;
          double sum = 0.0;
          int32_t members = 0;
          // Column i matches itself, so members is at least 1. Marking waits for the second pass
          // because both passes test grouped. Spline entries 0, 1, 0, 1 with V = 2, 4, 6, 8 give
          // the means 4, 6, 4, 6.
          for (int32_t j = i; j < W; ++j)
            if (!grouped[j] && same_pattern(i, j)) {
              sum += V[j];
              ++members;
            }
          double mean = sum / members;
          for (int32_t j = i; j < W; ++j)
            if (!grouped[j] && same_pattern(i, j)) {
              buffer[j] = mean;
              grouped[j] = 1;
            }
        }
        host_pool_free(host_general_pool(), grouped, -1, 4);
        for (int32_t i = 0; i < W; ++i) buffer[i] *= s;
      }
    }
    if (Q > 0 && S == 0 && ef.term_member_count <= 1 && collection) {
      int32_t q = collection->continuous_member_count, r = collection->class_member_count;
      double M = q + r;
      if (ef.class_member_count > 0) {
        int32_t from = 0;
        for (int32_t i = 0; i < q; ++i, from += own) block_sums(from, own);
        for (int32_t i = 0; i < r && from < W; ++i) {
          // A coded design has one column fewer per class variable than it has levels. With own =
          // 2, one continuous member and one three-level class member, the blocks are 2 and 2 * 2
          // = 4 columns wide, and M is 2.
          int32_t L = d->class_vars[collection->class_members[i]].level_count - (coded ? 1 : 0);
          int32_t width = own * (L > 0 ? L : 0);
          block_sums(from, width);
          from += width;
        }
        for (int32_t i = 0; i < W; ++i) buffer[i] *= s * M;
      } else {
        for (int32_t i = 0; i < q && i < W; ++i) buffer[i] = s * M * V[i];
        if (r > 0)
          for (int32_t i = q; i < W; ++i) buffer[i] = M;
      }
    }
  }
}
