// Values of constructed terms for the current row, the member-level maps of
// multi-member and collection terms, and the assembly of one effect's (or a
// run of effects') design columns from its own block and its terms' values.
#include <math.h>
#include <string.h>

#include "frame/kernel_wrappers.h"
#include "numeric/exp_pow.h"
#include "frame/missing_values.h"
#include "frame/packed_matrix.h"
#include "frame/trees.h"
#include "levelize/levelize_internal.h"

namespace {

// Weight sums of at most this size are treated as zero when a multi-member term is normalized.
constexpr double kWeightEps = 1.110223024625157e-12;

// u+^h: u to the power h when u > 0, else 0 (a missing u gives 0).
double positive_power(double u, int32_t h) {
  if (!(u > 0)) return 0.0;
  int32_t status = 0;
  return power_with_status(u, (double)h, &status);
}

// The exponent of each knot: the full power for a knot that differs from the
// one before it, one less than the previous exponent for a repeated knot.
int32_t knot_exponent(const double *knots, int32_t l, int32_t full, int32_t *previous) {
  // Knots 1, 2, 2, 2 with full power 3 get exponents 3, 3, 2, 1, so repeated knots yield different
  // columns instead of copies. The caller must visit the knots in order and pass the same
  // `previous` throughout; the exponent stops at 0.
  int32_t h = (l == 0 || knots[l] != knots[l - 1]) ? full : (*previous > 0 ? *previous - 1 : 0);
  *previous = h;
  return h;
}

// A class member's block of a term: the override vector of its variable, or
// its indicator or coding.  Writes at most `room` values; returns the block's width.
int32_t member_block(Levelizer *lev, const ClassVarSpec &c, int32_t k, int32_t level, double *out, int32_t room) {
  DesignSpec *d = lev->design;
  bool coded = (d->flags & DESIGN_CODED) != 0;
  int32_t L = c.level_count;
  int32_t width = coded ? L - 1 : L;
  if (width < 0) width = 0;
  // Nothing is written when the block does not fit, yet the full width is returned, which lets the
  // caller notice that it ran out of room.
  if (width > room) return width;
  const double *override = lev->level_scores ? lev->level_scores[k] : nullptr;
  // An override replaces the whole block whatever the row's level is, even a missing one.
  if (override) {
    if (!coded) {
      for (int32_t i = 0; i < L; ++i) out[i] = override[i];
    } else {
      // The entries of every level but the reference, in level order.
      int32_t at = 0;
      // With three levels and reference 1, out receives the entries of levels 0 and 2.
      for (int32_t i = 0; i < L && at < width; ++i)
        if (i != c.reference) out[at++] = override[i];
    }
  } else if (level >= 0 && level < L) {
    if (coded) {
      code_class_level(&c, out, level, width, 1.0);
    } else {
      // Only one cell is set, so the caller must have zeroed the block; a missing or out-of-range
      // level leaves it all zero.
      out[level] = 1.0;
    }
  }
  return width;
}

// The nearest term before t that is a spline term of its own: the source of
// a column-view term.
ConstructedTerm *view_source(DesignSpec *d, ConstructedTerm *t) {
  // Relies on the order of the terms array: a view must stand after its source, and the closest
  // earlier one wins.
  for (ConstructedTerm *s = t - 1; s >= d->terms; --s)
    if (s->type == TERM_SPLINE && !s->column_view) return s;
  return nullptr;
}

// Fills one block of columns_per_variable values per continuous member, in member order. Cells
// that are skipped keep the zeros put there by compute_term_values, so this must run after that
// clearing.
void spline_values(Levelizer *lev, ConstructedTerm *t, double *values) {
  DesignSpec *d = lev->design;
  KnotSpec *k = t->knots;
  if (!k) return;
  int32_t width = k->columns_per_variable;
  for (int32_t m = 0; m < t->continuous_member_count; ++m) {
    double *block = values + (int64_t)m * width;
    // Stops before a block that would run past the term's value vector.
    if ((int64_t)(m + 1) * width > t->value_count) break;
    const double *knots = k->knot_vectors ? k->knot_vectors[m] : nullptr;
    int32_t n = k->knots_per_variable ? k->knots_per_variable[m] : 0;
    double x = lev->row_values[t->continuous_members[m]];
    if (k->bspline == 1) {
      int32_t deg = k->degree;
      if (!knots || n <= deg || !k->work || (deg > 0 && !k->bspline_work)) continue;
      int32_t position = deg;
      bspline_basis(x, deg, n, &position, knots, k->work, k->bspline_work, k->bspline_work + deg);
      for (int32_t i = 0; i <= deg; ++i) {
        // Only deg + 1 basis functions are nonzero at x, and they end at column `position`: degree
        // 3 with position 5 fills columns 2 to 5. The remaining columns of the block stay 0.
        int32_t column = position - deg + i;
        if (column >= 0 && column < width) block[column] = k->work[i];
      }
      continue;
    }
    int32_t at = 0;
    if (k->natural) {
      if (k->poly_part >= 2 && at < width) block[at++] = 1.0;
      if (k->poly_part >= 1 && at < width) block[at++] = x;
      if (knots && n >= 3) {
        double tn = knots[n - 1], tm = knots[n - 2];
        // f and g cancel the cubic and quadratic parts beyond the last knot, which makes each
        // column linear there. With knots 0, 1, 2 and x = 3, f = 1, g = 7 and the column is (27 -
        // 1)/2 - 7 = 6; x = 4 gives 9 and x = 5 gives 12.
        double f = positive_power(x - tn, 3);
        double g = (positive_power(x - tm, 3) - f) / (tn - tm);
        int32_t previous = 3;
        // The last two knots serve only in f and g, so n knots give n - 2 columns, and fewer than
        // three give none.
        for (int32_t l = 0; l <= n - 3 && at < width; ++l) {
          int32_t h = knot_exponent(knots, l, 3, &previous);
          block[at++] = (positive_power(x - knots[l], h) - f) / (tn - knots[l]) - g;
        }
      }
    } else {
      if (k->poly_part >= 2 && at < width) block[at++] = 1.0;
      if (k->poly_part >= 1 && k->degree > 0) {
        double power = x;
        for (int32_t p = 1; p <= k->degree && at < width; ++p) {
          block[at++] = power;
          power *= x;
        }
      }
      // Truncated power basis: after the powers of x comes one column (x - knot)+^h per knot.
      // Degree 2, x = 3 and a knot at 1 give 3, 9 and then 4.
      int32_t previous = k->degree;
      for (int32_t l = 0; knots && l < n && at < width; ++l) {
        int32_t h = knot_exponent(knots, l, k->degree, &previous);
        block[at++] = positive_power(x - knots[l], h);
      }
    }
  }
  (void)d;
}

void polynomial_values(Levelizer *lev, ConstructedTerm *t, double *values) {
  const PolySpec *ps = t->poly;
  // The smaller of the two counts bounds the member reads.
  int32_t n = t->variable_count < t->continuous_member_count ? t->variable_count : t->continuous_member_count;
  int32_t count = t->value_count;
  for (int32_t k = 0; k < n && k < count; ++k) {
    double z = lev->row_values[t->continuous_members[k]];
    // Location first, then scale: the order gives (x - location) / scale.
    if (ps && (ps->standardize & POLY_SUBTRACT_LOCATION) && ps->locations) z -= ps->locations[k];
    if (ps && (ps->standardize & POLY_DIVIDE_BY_SCALE) && ps->scales) z /= ps->scales[k];
    values[k] = z;
    if (ps && ps->work) ps->work[k] = z;
  }
  if (!ps || !ps->degree_ends || !ps->start_index) return;
  // Each step multiplies the variables by columns already written, so steps must run in degree
  // order. For two variables a, b with start indexes 0 and 1 and a first degree end of 2, step 1
  // appends a*a, a*b, b*b after a and b; starting b at 1 is what avoids a second a*b.
  int32_t next = n;
  for (int32_t i = 1; i < ps->degree; ++i) {
    int32_t end = ps->degree_ends[i - 1];
    for (int32_t k = 0; k < n; ++k) {
      double z = values[k];
      for (int32_t l = ps->start_index[(int64_t)(i - 1) * n + k]; l < end && l >= 0 && next < count; ++l)
        values[next++] = is_special_value(z) || is_special_value(values[l]) ? missing_std() : z * values[l];
    }
  }
}

// The result level of a lookup for the current row.
int32_t lookup_level(Levelizer *lev, LookupSpec *l) {
  // Any value but -1 is a result already set for this row and is returned without a search.
  if (l->current_level != -1) return l->current_level;
  if (l->disabled) return -1;
  const int32_t *levels = lev->row_levels;
  LookupTable *table = &l->table;
  // A shared table takes precedence, and the selector is then not read. Otherwise a selector of
  // exactly 0 picks the zero table, and a missing one fails the lookup.
  if (l->shared_table) {
    table = l->shared_table;
  } else if (l->zero_table) {
    double s = lev->row_values[l->selector_var];
    if (is_special_value(s)) return -1;
    if (s == 0) table = l->zero_table;
  }
  int32_t r;
  if (table->tree) {
    if (!l->key_node) return -1;
    for (int32_t i = 0; i < l->key_count; ++i) {
      int32_t v = levels[l->key_vars[i]];
      if (v < 0) return -1;
      // The node is a reusable search key: its levels are overwritten for each row before the tree
      // is searched, so a stored node must not be passed here as the buffer.
      l->key_node->keys[i] = v;
    }
    auto *node = static_cast<LookupKeyNode *>(
        ztree_find(&table->tree, l->key_node, 4 * l->key_count, LOOKUP_KEY_OFFSET, compare_int_tuples));
    if (!node) return -1;
    r = node->row;
  } else {
    // Without a tree the first key's level is itself the row of the table.
    r = l->key_count > 0 ? levels[l->key_vars[0]] : -1;
  }
  int32_t p = levels[l->position_var];
  if (r < 0 || p < 0) return -1;
  // Too early for the lag is reported apart from a failure, because the caller leaves zeros for
  // the first and missing values for the second.
  if (p < l->lag) return -2;
  int32_t column = p - l->lag;
  if (!table->cells || r >= (int64_t)table->combination_count || column >= l->position_count) return -1;
  // Cells hold level + 1, so an empty cell becomes -1. With lag 1, position 3, row 2 and 5
  // positions the cell is 2 * 5 + 2 = 12; a stored 4 there means level 3.
  return table->cells[(int64_t)r * l->position_count + column] - 1;
}

void lookup_values(Levelizer *lev, ConstructedTerm *t, double *values) {
  DesignSpec *d = lev->design;
  LookupSpec *l = t->lookup;
  if (!l) return;
  int32_t b = lookup_level(lev, l);
  l->current_level = b;
  const ClassVarSpec &result = d->class_vars[l->value_var];
  bool coded = (d->flags & DESIGN_CODED) != 0;
  int32_t width = coded ? result.level_count - 1 : result.level_count;
  int32_t p = lev->row_levels[l->position_var];
  if (width > t->value_count) width = t->value_count;
  // Scores set for the value variable win over the lookup result, so they are written even when
  // the lookup failed or the position precedes the lag.
  if (lev->level_scores && lev->level_scores[l->value_var]) {
    member_block(lev, result, l->value_var, b, values, t->value_count);
  } else if (p >= l->lag && p >= 0) {
    if (b < 0) {
      for (int32_t i = 0; i < width; ++i) values[i] = missing_std();
    } else if (coded) {
      code_class_level(&result, values, b, width, 1.0);
    } else if (b < width) {
      values[b] = 1.0;
    }
  }
  // Back to "not computed", so that the next row searches again instead of reusing this level.
  l->current_level = -1;
}

// The term whose values stand for a term member of an effect.
ConstructedTerm *value_term(DesignSpec *d, ConstructedTerm *t) {
  // A canonical index outside the terms array is ignored and the term stands for itself.
  if ((t->shared_values || t->alias_flag) && t->canonical_term >= 0 && t->canonical_term < d->term_count)
    return &d->terms[t->canonical_term];
  return t;
}

// Writes one effect's columns at out: its own block, then its term members
// multiplied in from the last to the first.  Returns the term vectors
// multiplied in.
int32_t write_effect_columns(Levelizer *lev, int32_t e, double *out) {
  DesignSpec *d = lev->design;
  EffectSpec &ef = d->effects[e];
  int32_t remaining = ef.term_member_count, used = 0;
  int64_t b;
  if (ef.column_count <= 0) return 0;
  // The effect's own block is the starting vector. An effect made of terms alone has no such
  // block, so its last term is copied as the start and left out of the multiplication below.
  if (ef.continuous_member_count > 0 || ef.class_member_count > 0 || ef.term_member_count == 0) {
    compute_effect_columns(lev, e, out);
    b = ef.combination_count;
  } else {
    ConstructedTerm *t = &d->terms[ef.term_members[remaining - 1]];
    const ConstructedTerm *v = value_term(d, t);
    b = t->column_count;
    for (int64_t i = 0; i < b && v->values; ++i) out[i] = v->values[i];
    --remaining;
    ++used;
  }
  for (int32_t k = remaining - 1; k >= 0; --k) {
    ConstructedTerm *t = &d->terms[ef.term_members[k]];
    const ConstructedTerm *v = value_term(d, t);
    // The width comes from the member term, while the values may come from its canonical term.
    int32_t q = t->column_count;
    if (q > 0 && b > 0 && v->values) expand_vector_blocks(out, (int32_t)b, v->values, q);
    // The filled length grows with each term: 3 own columns with terms of 4 and then 2 columns
    // become 12 and then 24. The expansion works in place, so out must have room for the final
    // length.
    b *= q;
    ++used;
  }
  return used;
}

}  // namespace

extern "C" {

void compute_term_values(Levelizer *lev, ConstructedTerm *term) {
  DesignSpec *d = lev->design;
  ConstructedTerm *target = term;
  if (term->shared_values && term->canonical_term >= 0 && term->canonical_term < d->term_count)
    target = &d->terms[term->canonical_term];
  // The mark makes repeated requests within a row cheap. It must be cleared for every new row, as
  // compute_effect_block and compute_effect_run do, or the old values would stay.
  if (target->values_done) return;
  if (target->type == TERM_SPLINE && target->column_view) {
    // A view's values lie in its source term's vector.
    ConstructedTerm *source = view_source(d, target);
    if (source) compute_term_values(lev, source);
    target->values_done = 1;
    return;
  }
  double *values = target->values;
  int32_t count = target->value_count;
  if (!values) {
    target->values_done = 1;
    return;
  }
  // The writers below set only some cells or add to them, so the vector has to start at zero.
  for (int32_t i = 0; i < count; ++i) values[i] = 0.0;
  const int32_t *levels = lev->row_levels;
  switch (target->type) {
    case TERM_MULTI_MEMBER: {
      double sum = 0.0;
      bool weighted = target->continuous_member_count > 0;
      for (int32_t k = 0; k < target->class_member_count; ++k) {
        int32_t j = levels[target->class_members[k]];
        if (j < 0 || !target->member_level_maps || !target->member_level_maps[k]) continue;
        // Weights pair with class members by position; a member without a continuous partner in a
        // weighted term counts 1.
        double w = weighted && k < target->continuous_member_count ? lev->row_values[target->continuous_members[k]]
                                                                   : 1.0;
        int32_t p = target->member_level_maps[k][j];
        // Added, not assigned, because several members can map to one column. Members at A, B, A
        // with weight 1 give A = 2 and B = 1, which normalization turns into 2/3 and 1/3.
        if (p >= 0 && p < count) values[p] += w;
        sum += w;
      }
      target->weight_sum = sum;
      if (target->normalize_weights && sum != 0.0) {
        // Weights that cancel almost to zero give a zero row here; dividing by such a sum would
        // blow the values up.
        if (fabs(sum) > kWeightEps) {
          scale_vector(values, values, count, 1.0 / sum);
        } else {
          for (int32_t i = 0; i < count; ++i) values[i] = 0.0;
        }
      }
      break;
    }
    case TERM_COLLECTION: {
      int32_t at = 0;
      for (int32_t k = 0; k < target->continuous_member_count && at < count; ++k)
        values[at++] = lev->row_values[target->continuous_members[k]];
      for (int32_t k = 0; k < target->class_member_count; ++k) {
        int32_t v = target->class_members[k];
        // The returned width is added even when the block did not fit; at then passes count and
        // the loop ends.
        at += member_block(lev, d->class_vars[v], v, levels[v], values + at, count - at);
        if (at >= count) break;
      }
      break;
    }
    case TERM_SPLINE: spline_values(lev, target, values); break;
    case TERM_POLYNOMIAL: polynomial_values(lev, target, values); break;
    case TERM_LOOKUP: lookup_values(lev, target, values); break;
    default: break;
  }
  target->values_done = 1;
}

int32_t build_term_member_maps(HostPool *pool, DesignSpec *d) {
  if (!pool) pool = host_general_pool();
  bool coded = (d->flags & DESIGN_CODED) != 0;
  int32_t rc = 0;
  for (int32_t t = 0; t < d->term_count; ++t) {
    ConstructedTerm &term = d->terms[t];
    int32_t members = term.class_member_count;
    if (term.type == TERM_MULTI_MEMBER) {
      int64_t size = (int64_t)members * term.column_count;
      term.member_levels = nullptr;
      // An empty map marks the result as 1 but the other terms are still built, whereas a failed
      // allocation returns at once.
      if (size <= 0) {
        rc = 1;
        continue;
      }
      auto *map = static_cast<int32_t *>(host_pool_alloc(pool, 4 * (size_t)size, 0x3004));
      if (!map) return 1;
      for (int64_t i = 0; i < size; ++i) map[i] = -1;
      for (int32_t j = 0; j < members && term.member_level_maps; ++j) {
        const int32_t *levels = term.member_level_maps[j];
        int32_t L = d->class_vars[term.class_members[j]].level_count;
        // Inverts the level-to-column map of the member: column levels[m] receives level m. Should
        // two levels share a column, the later one stays; columns the member never reaches keep
        // -1.
        for (int32_t m = 0; levels && m < L; ++m)
          if (levels[m] >= 0 && levels[m] < term.column_count) map[(int64_t)j * term.column_count + levels[m]] = m;
      }
      term.member_levels = map;
    } else if (term.type == TERM_COLLECTION && term.column_count > term.continuous_member_count) {
      int32_t width = term.column_count - term.continuous_member_count;
      int64_t size = (int64_t)members * width;
      term.collection_member_levels = nullptr;
      if (size <= 0) {
        rc = 1;
        continue;
      }
      auto *map = static_cast<int32_t *>(host_pool_alloc(pool, 4 * (size_t)size, 0x3004));
      if (!map) return 1;
      for (int64_t i = 0; i < size; ++i) map[i] = -1;
      int32_t column = 0;
      for (int32_t j = 0; j < members; ++j) {
        int32_t L = d->class_vars[term.class_members[j]].level_count - (coded ? 1 : 0);
        // The column runs on across members, so each class column belongs to one member. Uncoded
        // members with 2 and 3 levels take columns 0 to 1 and 2 to 4, and the rest of each
        // member's row stays -1.
        for (int32_t m = 0; m < L && column < width; ++m, ++column) map[(int64_t)j * width + column] = m;
      }
      term.collection_member_levels = map;
    }
  }
  return rc;
}

// Translates a column of the effect into levels: one entry per class member of its multi-member
// and collection terms, then one per class member of its own. The out array must hold them all,
// yet the return value counts only the effect's own class members.
int32_t expand_column_levels(const EffectSpec *e, int32_t column, int32_t *out) {
  const DesignSpec *d = e->design;
  int32_t width = e->column_table_width;
  const int32_t *row = e->column_table ? e->column_table + (int64_t)column * width : nullptr;
  int32_t at = 0;
  for (int32_t k = 0; k < e->term_member_count && d; ++k) {
    int32_t entry = row ? row[k] : 0;
    const ConstructedTerm &t = d->terms[e->term_members[k]];
    if (t.type == TERM_MULTI_MEMBER) {
      for (int32_t j = 0; j < t.class_member_count; ++j)
        out[at++] = t.member_levels && entry >= 0 && entry < t.column_count
                        ? t.member_levels[(int64_t)j * t.column_count + entry]
                        : -1;
    } else if (t.type == TERM_COLLECTION) {
      // The term's columns start with its continuous members: class column
      // entry - continuous_member_count.
      int32_t map_width = t.column_count - t.continuous_member_count;
      // Negative for a column of a continuous member, which then gives -1 for each class member.
      int32_t c = entry - t.continuous_member_count;
      for (int32_t j = 0; j < t.class_member_count; ++j)
        out[at++] = t.collection_member_levels && c >= 0 && c < map_width
                        ? t.collection_member_levels[(int64_t)j * map_width + c]
                        : -1;
    }
  }
  // A table row lists the term entries first, then the class levels. Without a table the levels
  // are -1.
  for (int32_t i = 0; i < e->class_member_count; ++i) out[at++] = row ? row[e->term_member_count + i] : -1;
  return e->class_member_count;
}

int32_t compute_effect_block(Levelizer *lev, int32_t e, double *row) {
  DesignSpec *d = lev->design;
  EffectSpec &ef = d->effects[e];
  // All marks are cleared before anything is computed; clearing inside the second loop would
  // recompute a vector that two members share.
  for (int32_t k = 0; k < ef.term_member_count; ++k) value_term(d, &d->terms[ef.term_members[k]])->values_done = 0;
  for (int32_t k = 0; k < ef.term_member_count; ++k) compute_term_values(lev, &d->terms[ef.term_members[k]]);
  double *out = row + ef.first_column;
  for (int32_t i = 0; i < ef.column_count; ++i) out[i] = 0.0;
  return write_effect_columns(lev, e, out);
}

int32_t compute_effect_run(Levelizer *lev, int32_t first, int32_t length, double *row) {
  DesignSpec *d = lev->design;
  if (first < 0 || first >= d->effect_count) return 0;
  if (length <= 0) {
    length = 1;
    // A length of zero or less asks for the whole run: it extends over following effects that
    // continue the run and have as many term members as the first.
    int32_t members = d->effects[first].term_member_count;
    while (first + length < d->effect_count && d->effects[first + length].continues_run &&
           d->effects[first + length].term_member_count == members)
      ++length;
  }
  if (first + length > d->effect_count) length = d->effect_count - first;
  // Cleared once for the run, so a term used by several of its effects is computed a single time.
  for (int32_t t = 0; t < d->term_count; ++t) d->terms[t].values_done = 0;
  int64_t total = 0;
  for (int32_t e = first; e < first + length; ++e) {
    EffectSpec &ef = d->effects[e];
    for (int32_t k = 0; k < ef.term_member_count; ++k) {
      ConstructedTerm *t = &d->terms[ef.term_members[k]];
      compute_term_values(lev, t->alias_flag ? value_term(d, t) : t);
    }
    total += ef.column_count > 0 ? ef.column_count : 0;
  }
  double *out = row + d->effects[first].first_column;
  // Clears total cells from the first effect's first column, which presumes that the columns of
  // the run lie next to each other.
  for (int64_t i = 0; i < total; ++i) out[i] = 0.0;
  for (int32_t e = first; e < first + length; ++e) {
    // Later effects take over the first one's entry, and this has to happen before their columns
    // are written.
    if (e > first && d->effect_values) d->effect_values[e] = d->effect_values[first];
    write_effect_columns(lev, e, row + d->effects[e].first_column);
  }
  return (int32_t)total;
}

}  // extern "C"
