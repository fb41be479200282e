// The second data pass: what a design needs of the data once its levels and
// ranges are known: sorted values for percentile knots, moment sums, key
// trees of lookups, and per constructed term its pooled levels, widths,
// knots, standardization or lookup table.
#include <math.h>
#include <string.h>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "frame/host_sort.h"
#include "frame/text_helpers.h"
#include "frame/trees.h"
#include "levelize/levelize_internal.h"

namespace {

// Completes a design after its levels and ranges are known, by rereading the data where needed.
// design_second_pass first writes and sorts the values for percentile knots, then sums moments,
// then prepares lookup keys, and last visits the constructed terms, which use these results.
// Results that must outlive the pass come from the Levelizer's pool; scratch memory comes from
// temporary pools destroyed before the return. A nonzero code from one step skips the later ones,
// but the cleanup still runs.
constexpr double kEps = 1.110223024625157e-13;

// Working state of one call. The oom flag is sticky: once an allocation has failed, later requests
// fail without another report.
struct Pass {
  Levelizer *lev;
  DesignSpec *d;
  HostPool *pool;  // the Levelizer's
  HostPool *tmp;   // this pass's
  bool oom = false;
  SortedValueFiles files{};
};

void *take(Pass &p, HostPool *pool, size_t bytes, uint32_t flags) {
  // Null can mean an empty request as well as a failure, so callers test p.oom rather than the
  // pointer when a size may be 0.
  if (bytes == 0 || p.oom) return nullptr;
  void *b = host_pool_alloc(pool, bytes, flags);
  if (!b) {
    note_read_failure(p.lev, HOSTST_NULL_POINTER);
    p.oom = true;
  }
  return b;
}

// A failed utility file or sort: reported, the step ends with 1020.
int32_t file_failure(int32_t status) {
  host_report_status(nullptr, status);
  host_end_procedure(RC_UTILITY_FILE, 0);
  return 3;
}

// Nulls each handle after closing it, because the error paths close the files and
// design_second_pass closes them once more at its end.
void close_files(SortedValueFiles &f) {
  for (int32_t i = 0; i < f.count; ++i) {
    if (f.raw_files && f.raw_files[i]) host_utilfile_close(f.raw_files[i], 1);
    if (f.sorted_files && f.sorted_files[i]) host_utilfile_close(f.sorted_files[i], 1);
    if (f.raw_files) f.raw_files[i] = nullptr;
    if (f.sorted_files) f.sorted_files[i] = nullptr;
  }
}

// Reads every row of the data source through read_design_row; the handler
// sees each row's status, weight and frequency.  False after a failed read.
template <typename Handler>
bool each_row(Pass &p, bool want_weight, bool want_frequency, Handler handle) {
  Levelizer *lev = p.lev;
  // The extra element keeps the request above zero bytes when there are no responses.
  auto *responses = static_cast<double *>(take(p, p.tmp, 8 * (size_t)(lev->response_count + 1), 0x3006));
  if (p.oom) return false;
  // The rewind's result is not needed: the loop tests read_status before asking for the first row.
  lev->rewind(lev);
  double weight = 1.0, frequency = 1.0;
  while (!lev->read_status && lev->next_row(lev)) {
    // Reset for each row, so a row that supplies no weight or frequency counts as 1 instead of
    // inheriting the previous row's value.
    weight = 1.0;
    frequency = 1.0;
    int32_t status = read_design_row(lev, responses, want_weight ? &weight : nullptr,
                                     want_frequency ? &frequency : nullptr);
    // A handler can stop the pass early by returning false, and the result is then false without
    // any read failure. Handlers that do so keep their own status to tell the two apart.
    if (!handle(status, weight, frequency)) return false;
  }
  return lev->read_status == 0;
}

// Sorted values of the continuous variables of percentile knots.
int32_t prepare_sorted_values(Pass &p) {
  DesignSpec *d = p.d;
  SortedValueFiles &f = p.files;
  int32_t nq = d->continuous_count;
  f.prepared_index = static_cast<int32_t *>(take(p, p.tmp, 4 * (size_t)(nq + 1), 0x3006));
  if (p.oom) return 3;
  // -1 marks a variable that needs no file. Wanted ones are first set to 0, then numbered once the
  // final count is known.
  for (int32_t i = 0; i < nq; ++i) f.prepared_index[i] = -1;
  int32_t marked = 0;
  for (int32_t t = 0; t < d->term_count; ++t) {
    const ConstructedTerm &term = d->terms[t];
    if (term.type != TERM_SPLINE || !term.needs_sorted_values || !term.knots || term.knots->method != KNOT_PERCENTILES)
      continue;
    for (int32_t i = 0; i < term.variable_count && i < term.continuous_member_count; ++i) {
      int32_t v = term.continuous_members[i];
      // A variable used by several terms is counted once and shares one file. If variables 1 and 4
      // of 5 are wanted, prepared_index ends as -1, 0, -1, -1, 1 and prepared_vars as 1, 4.
      if (f.prepared_index[v] < 0) {
        f.prepared_index[v] = 0;
        ++marked;
      }
    }
  }
  if (marked == 0) return 0;
  f.prepared_vars = static_cast<int32_t *>(take(p, p.tmp, 4 * (size_t)marked, 0x3006));
  f.raw_files = static_cast<UtilityFile **>(take(p, p.tmp, sizeof(UtilityFile *) * (size_t)marked, 0x3006));
  f.sorted_files = static_cast<UtilityFile **>(take(p, p.tmp, sizeof(UtilityFile *) * (size_t)marked, 0x3006));
  if (p.oom) return 3;
  for (int32_t v = 0; v < nq; ++v)
    if (f.prepared_index[v] >= 0) {
      f.prepared_index[v] = f.count;
      f.prepared_vars[f.count++] = v;
    }
  UtilityFileAttrs attrs;
  memset(&attrs, 0, sizeof attrs);
  memset(attrs.name, ' ', sizeof attrs.name);
  memcpy(attrs.type, "UTILITY ", 8);
  attrs.flags = 0x80000008u;
  for (int32_t i = 0; i < f.count; ++i) {
    int32_t st = host_utilfile_create(&f.raw_files[i], &attrs);
    if (st >= 0) st = host_utilfile_create(&f.sorted_files[i], &attrs);
    if (st < 0) {
      close_files(f);
      return file_failure(st);
    }
  }
  Levelizer *lev = p.lev;
  f.with_frequency = lev->frequency != nullptr ? 1 : 0;
  int32_t write_status = 0;
  bool read = each_row(p, lev->weights != nullptr, lev->frequency != nullptr, [&](int32_t status, double w, double fr) {
    if (status != 0) return true;
    // Weights decide whether a row takes part but do not enter the ranks; only the frequency is
    // stored beside the value.
    if (lev->weights && (is_special_value(w) || !(w > 0))) return true;
    if (lev->frequency) {
      // Frequencies are cut to whole numbers, so 2.7 counts as 2 and 0.9 drops the row.
      if (is_special_value(fr) || !(floor(fr) > 0)) return true;
      fr = floor(fr);
    } else {
      fr = 1.0;
    }
    // This sum becomes the N of the percentile rule and must cover exactly the rows written to the
    // files.
    f.freq_sum += fr;
    f.row_count += 1;
    for (int32_t i = 0; i < f.count && write_status == 0; ++i) {
      double record[2] = {lev->row_values[f.prepared_vars[i]], fr};
      // Without a frequency just the value is written, which lets value_at_rank seek straight to a
      // record. The row length given to the sort and the reader must follow the same 16 or 8
      // choice.
      int32_t st = host_utilfile_write(f.raw_files[i], record, f.with_frequency ? 16 : 8);
      if (st < 0) write_status = st;
    }
    return write_status == 0;
  });
  // Tested before the read result, since a failed write also makes each_row return false and would
  // otherwise go unreported.
  if (write_status) {
    close_files(f);
    return file_failure(write_status);
  }
  if (!read) {
    close_files(f);
    return 3;
  }
  // With no usable row there is nothing to take a percentile from; the pass ends with 3 and no
  // message here.
  if (f.row_count == 0) {
    close_files(f);
    return 3;
  }
  for (int32_t i = 0; i < f.count; ++i) {
    SortKeySpec key;
    memset(&key, 0, sizeof key);
    key.offset = 0;
    key.length = 8;
    key.kind = 1;
    key.ascending = 1;
    SortRequest r;
    memset(&r, 0, sizeof r);
    r.key_description = &key;
    r.input = f.raw_files[i];
    r.output = f.sorted_files[i];
    r.row_length = f.with_frequency ? 16 : 8;
    r.row_count = -1;
    r.key_count = 1;
    int32_t st = run_host_sort(&r);
    if (st != 0) {
      close_files(f);
      return file_failure(st);
    }
  }
  return 0;
}

// Values of a sorted file by rank (ranks asked in ascending order).
struct RankReader {
  UtilityFile *file;
  bool with_frequency;
  double row_count;
  double position = 0;     // rows read
  double covered = 0;      // ranks covered by the rows read
  double value = 0;        // value of the last row read
  int32_t status = 0;
};

// Returns the value at a 1-based rank. Without frequencies the rank is the record number, so the
// file is addressed directly and the rank is clamped to the existing rows. With frequencies the
// file is read forward only, so ranks must not go backwards.
double value_at_rank(RankReader &r, double rank) {
  if (!r.with_frequency) {
    double record = 0;
    int64_t row = (int64_t)rank - 1;
    if (row < 0) row = 0;
    if (row >= (int64_t)r.row_count) row = (int64_t)r.row_count - 1;
    int32_t st = host_utilfile_seek(r.file, 8 * row);
    if (st >= 0) st = host_utilfile_read(r.file, &record, 8);
    if (st < 0 && !r.status) r.status = st;
    return record;
  }
  // Each record covers as many ranks as its frequency. With frequencies 2, 3 and 1, ranks 1 and 2
  // give the first value, 3 to 5 the second and 6 the third. A rank already covered returns the
  // last value without reading.
  while (r.covered < rank && r.position < r.row_count) {
    double record[2] = {0, 0};
    int32_t st = host_utilfile_read(r.file, record, 16);
    if (st < 0) {
      if (!r.status) r.status = st;
      break;
    }
    r.position += 1;
    r.covered += record[1];
    r.value = record[0];
  }
  return r.value;
}

// Moment sums.
int32_t moment_sums(Pass &p) {
  DesignSpec *d = p.d;
  Levelizer *lev = p.lev;
  MomentSums *m = d->moments, *wm = d->weighted_moments;
  double rows = 0, freq = 0, weighted = 0;
  bool read = each_row(p, lev->weights != nullptr, lev->frequency != nullptr, [&](int32_t status, double w, double fr) {
    if (status != 0) return true;
    // Rows without a positive weight are left out of both sets of sums, the unweighted one
    // included.
    if (lev->weights && !(w > 0)) return true;
    if (lev->frequency && !(fr >= 1)) return true;
    double f = lev->frequency ? floor(fr) : 1.0;
    double ww = f * (lev->weights ? w : 1.0);
    rows += 1;
    freq += f;
    weighted += ww;
    auto add = [&](MomentSums *s, double factor, double total) {
      if (!s) return;
      for (int32_t i = 0; i < s->var_count; ++i) {
        int32_t v = s->vars[i];
        // Sums are taken about the centre of the range found earlier, not about 0, which keeps the
        // squares small. Whoever reads them must add the centre back for a mean.
        double dv = lev->row_values[v] - d->continuous_vars[v].centre;
        // Sums are indexed by variable number, not by position in the list, and are added to, so
        // they must be zero before the pass.
        s->sums[v] += factor * dv;
        s->sumsq[v] += factor * dv * dv;
      }
      // Running totals are stored again with each accepted row. freq_sum is the same in both sets,
      // whereas total is the frequency sum in one and the weighted sum in the other.
      s->row_count = rows;
      s->freq_sum = freq;
      s->total = total;
    };
    add(m, f, freq);
    add(wm, ww, weighted);
    return true;
  });
  return read ? 0 : 3;
}

// Constructed terms, TERM_MULTI_MEMBER: the union of the members' formatted levels.
struct PooledNode {
  ThreadedTreeNode links;
  int32_t index;
  int32_t reserved;
  // The last member is a start address: nodes are allocated with room for the widest text, so
  // sizeof(PooledNode) must not be used to allocate or copy one.
  char text[8];
};
constexpr int32_t kPooledTextOffset = (int32_t)__builtin_offsetof(PooledNode, text);

// Merges the levels of all member class variables into one sorted list without duplicates, and
// maps each member's level to its place in it. Members with levels A, C and B, C give the pooled
// list A, B, C and the maps 0, 2 and 1, 2.
int32_t pool_member_levels(Pass &p, ConstructedTerm &term) {
  DesignSpec *d = p.d;
  int32_t W = 0;
  for (int32_t m = 0; m < term.class_member_count; ++m) {
    int32_t w = d->class_vars[term.class_members[m]].width;
    if (w > W) W = w;
  }
  HostPool *tp = host_pool_create(nullptr, 1024, 0);
  if (!tp) {
    note_read_failure(p.lev, HOSTST_NULL_POINTER);
    return 3;
  }
  void *root = nullptr;
  int32_t count = 0;
  size_t node_bytes = (size_t)kPooledTextOffset + (size_t)W + 1;
  char *padded = static_cast<char *>(take(p, tp, (size_t)W + 1, 0x3006));
  for (int32_t m = 0; m < term.class_member_count && !p.oom; ++m) {
    const ClassVarSpec &c = d->class_vars[term.class_members[m]];
    for (int32_t j = 0; j < c.level_count && !p.oom; ++j) {
      auto *node = static_cast<PooledNode *>(take(p, tp, node_bytes, 0x3006));
      if (!node) break;
      // Blank padding to the common width makes equal texts from members of different widths
      // compare as equal over W bytes.
      memset(node->text, ' ', (size_t)W);
      memcpy(node->text, c.level_texts[j], (size_t)c.width);
      // The insert returns the node already in the tree for a duplicate, so only new texts are
      // counted. The unused node is freed with the temporary pool.
      if (tree_insert_bytes(&root, node, kPooledTextOffset, W) == node) ++count;
    }
  }
  term.column_count = count;
  term.value_count = count;
  term.pooled_lengths = static_cast<int32_t *>(take(p, p.pool, 4 * (size_t)count, 0x3006));
  term.pooled_texts = static_cast<char **>(take(p, p.pool, sizeof(char *) * (size_t)count, 0x3006));
  term.values = static_cast<double *>(take(p, p.pool, 8 * (size_t)count, 0x3006));
  term.member_level_maps =
      static_cast<int32_t **>(take(p, p.pool, sizeof(int32_t *) * (size_t)term.class_member_count, 0x3006));
  term.pooled_max_length = 0;
  int32_t i = 0;
  for (auto *node = static_cast<PooledNode *>(tree_first(root)); node && !p.oom;
       node = static_cast<PooledNode *>(tree_next(node)), ++i) {
    // Indexes are given in tree order after all inserts, because a later insert could still have
    // moved a text's position.
    node->index = i;
    int32_t length = (int32_t)trimmed_length(node->text, W);
    term.pooled_lengths[i] = length;
    term.pooled_texts[i] = static_cast<char *>(take(p, p.pool, (size_t)length + 1, 0x3006));
    if (term.pooled_texts[i]) memcpy(term.pooled_texts[i], node->text, (size_t)length);
    if (length > term.pooled_max_length) term.pooled_max_length = length;
  }
  for (int32_t m = 0; m < term.class_member_count && !p.oom; ++m) {
    const ClassVarSpec &c = d->class_vars[term.class_members[m]];
    term.member_level_maps[m] = static_cast<int32_t *>(take(p, p.pool, 4 * (size_t)(c.level_count + 1), 0x3006));
    for (int32_t j = 0; j < c.level_count && !p.oom; ++j) {
      // Must be padded as at the insert, or the lookup would miss the node.
      memset(padded, ' ', (size_t)W);
      memcpy(padded, c.level_texts[j], (size_t)c.width);
      auto *node = static_cast<PooledNode *>(tree_find_bytes(root, padded, kPooledTextOffset, W));
      term.member_level_maps[m][j] = node ? node->index : -1;
    }
  }
  host_pool_destroy(tp);
  return p.oom ? 3 : 0;
}

// Constructed terms, TERM_SPLINE without a B-spline basis.
int32_t spline_knots(Pass &p, ConstructedTerm &term) {
  DesignSpec *d = p.d;
  KnotSpec &k = *term.knots;
  int32_t members = term.continuous_member_count, n = k.knot_count;
  k.knots_per_variable = static_cast<int32_t *>(take(p, p.pool, 4 * (size_t)members, 0x3006));
  k.knot_vectors = static_cast<double **>(take(p, p.pool, sizeof(double *) * (size_t)members, 0x3006));
  if (p.oom) return 3;
  k.total_knots = 0;
  for (int32_t i = 0; i < members; ++i) {
    int32_t v = term.continuous_members[i];
    const ContinuousVarSpec &c = d->continuous_vars[v];
    // The range comes from centre and half range, so these must already be known for the variable.
    double lo = c.centre - c.half_range, hi = c.centre + c.half_range, range = hi - lo;
    double *knots = nullptr;
    switch (k.method) {
      case KNOT_EQUAL:
        knots = static_cast<double *>(take(p, p.pool, 8 * (size_t)n, 0x3006));
        // Puts the knots strictly inside the range: for 0 to 10 with 4 knots they fall at 2, 4, 6
        // and 8.
        for (int32_t j = 0; knots && j < n; ++j) knots[j] = lo + (j + 1) * range / (n + 1);
        break;
      case KNOT_LIST:
        // Compares just the first and last listed knot with the range, so the list must be in
        // ascending order.
        if (n > 0 && (lo > k.listed[0] || hi < k.listed[n - 1])) {
          const VarDescriptor *var = c.var;
          host_issue_message(174, 63, var ? (int32_t)var->name_length : 0, var ? var->name : "");
          if (d->status < 112) d->status = 112;
          return 3;
        }
        // All members share the listed array; it is not copied, so it must not be freed or changed
        // through one of them.
        knots = k.listed;
        break;
      case KNOT_RANGE_FRACTIONS:
        knots = static_cast<double *>(take(p, p.pool, 8 * (size_t)n, 0x3006));
        for (int32_t j = 0; knots && j < n; ++j) knots[j] = lo + k.listed[j] * range;
        break;
      case KNOT_PERCENTILES: {
        // Without the flag no sorted file was prepared for this term, so the percentiles cannot be
        // formed.
        if (!term.needs_sorted_values) return 3;
        knots = static_cast<double *>(take(p, p.pool, 8 * (size_t)n, 0x3006));
        if (!knots) return 3;
        int32_t rc = percentile_knots_from_files(&p.files, &k, v, n, knots);
        if (rc) return rc;
        break;
      }
      default: break;
    }
    if (p.oom) return 3;
    if (knots) {
      k.knot_vectors[i] = knots;
      k.knots_per_variable[i] = n;
      k.total_knots += n;
    }
  }
  if (k.natural) {
    // A natural spline loses two columns against its knot count, then gains up to two from
    // poly_part: 5 knots with poly_part 2 give 3 + 1 + 1 = 5. The other branch gives 5 + 3 + 1 = 9
    // for degree 3 and the same poly_part.
    k.columns_per_variable = (n - 2 > 0 ? n - 2 : 0) + (k.poly_part >= 1) + (k.poly_part >= 2);
    if (n > 2) {
      for (int32_t i = 0; i < members; ++i) {
        const double *knots = k.knot_vectors[i];
        for (int32_t j = 1; knots && j < n; ++j)
          if (knots[j] == knots[j - 1]) {
            host_issue_message(174, 89);
            return 3;
          }
      }
    }
  } else {
    k.columns_per_variable = n + (k.poly_part ? k.degree + (k.poly_part >= 2) : 0);
  }
  // Holds the columns of one variable, so the members have to use it in turn.
  k.work = static_cast<double *>(take(p, p.pool, 8 * (size_t)k.columns_per_variable, 0x3006));
  term.column_count = k.columns_per_variable * members;
  return p.oom ? 3 : 0;
}

// Constructed terms, TERM_POLYNOMIAL: location and scale of the standardized members.
int32_t polynomial_standardization(Pass &p, ConstructedTerm &term) {
  DesignSpec *d = p.d;
  PolySpec *ps = term.poly;
  if (!ps) return 0;
  for (int32_t i = 0; i < term.variable_count && i < term.continuous_member_count; ++i) {
    int32_t v = term.continuous_members[i];
    const ContinuousVarSpec &c = d->continuous_vars[v];
    if (ps->centring == 3) {
      if (ps->locations) ps->locations[i] = c.centre;
      // A constant variable has half range 0; scale 1 keeps a later division by the scale defined.
      if (ps->scales) ps->scales[i] = c.half_range == 0 ? 1.0 : c.half_range;
    } else if (ps->centring == 1 || ps->centring == 2) {
      MomentSums *m = ps->centring == 1 ? d->moments : d->weighted_moments;
      if (!m) continue;
      if (ps->locations) {
        if (m->total == 0) {
          host_issue_message(174, 70, term.label_length, term.label);
          return 4;
        }
        // The sums are deviations from the centre, so it is added back. For centre 10, value 8
        // once and value 13 twice, the sum is -2 + 6 = 4 and the location 4 / 3 + 10 = 11.33.
        ps->locations[i] = m->sums[v] / m->total + c.centre;
      }
      if (ps->scales) {
        // The divisor below is the frequency sum less one, so at least two observations are
        // needed, for weighted moments too.
        if (m->freq_sum < 2) {
          host_issue_message(174, 71, term.label_length, term.label);
          return 4;
        }
        // In the same example sumsq is 4 + 18 = 22, so the variance is (22 - 16 / 3) / 2 = 8.33.
        // The shift by the centre cancels out here.
        double s = sqrt((m->sumsq[v] - m->sums[v] * m->sums[v] / m->total) / (m->freq_sum - 1));
        ps->scales[i] = s == 0 ? 1.0 : s;
      }
    }
  }
  return 0;
}

// Sizes each constructed term in index order and stops at the first failure. The order matters,
// because a spline term that is a column view refers to the nearest preceding spline that is not.
int32_t per_term(Pass &p) {
  DesignSpec *d = p.d;
  ConstructedTerm *source = nullptr;
  int32_t views = 0;
  for (int32_t t = 0; t < d->term_count; ++t) {
    ConstructedTerm &term = d->terms[t];
    int32_t rc = 0;
    switch (term.type) {
      case TERM_MULTI_MEMBER: rc = pool_member_levels(p, term); break;
      case TERM_COLLECTION: {
        int32_t n = term.continuous_member_count;
        for (int32_t m = 0; m < term.class_member_count; ++m) n += d->class_vars[term.class_members[m]].level_count;
        // Coding drops one column per class variable: 2 continuous members with classes of 3 and 4
        // levels give 9 columns, or 7 when coded.
        if (d->flags & DESIGN_CODED) n -= term.class_member_count;
        term.column_count = n;
        term.value_count = n;
        term.values = static_cast<double *>(take(p, p.pool, 8 * (size_t)(n > 0 ? n : 0), 0x3006));
        rc = p.oom ? 3 : 0;
        break;
      }
      case TERM_SPLINE:
        if (term.column_view) {
          if (!source || !source->values) {
            rc = 3;
            break;
          }
          ++views;
          term.column_count = 1;
          term.value_count = 0;
          // The source keeps values[0] for itself, and its views take the following elements in
          // order. With a value_count of 3 the first two views get elements 1 and 2, and a third
          // gets null.
          term.values = views < source->value_count ? source->values + views : nullptr;
          break;
        }
        if (!term.knots) {
          rc = 3;
          break;
        }
        if (term.knots->bspline == 1) {
          if (compute_spline_knots(&term, d, p.pool, &p.files) != 0) rc = 3;
        } else {
          rc = spline_knots(p, term);
        }
        if (rc) break;
        // Stored before a split reduces column_count to 1, because the views need the full number
        // of values.
        term.value_count = term.column_count;
        term.values = static_cast<double *>(take(p, p.pool, 8 * (size_t)term.column_count, 0x3006));
        if (p.oom) rc = 3;
        if (term.knots->split) term.column_count = 1;
        source = &term;
        views = 0;
        break;
      case TERM_POLYNOMIAL:
        if (!term.column_view) rc = polynomial_standardization(p, term);
        break;
      case TERM_LOOKUP:
        if (build_lookup_table(p.lev, &term) != 0) rc = 5;
        break;
      default: break;
    }
    if (rc) return rc;
  }
  return 0;
}

}  // namespace

// Returns 0 on success, 3 for memory, file, read or knot failures, 4 when a standardization lacks
// data, and 5 for lookups. lev->head must exist, since its pool holds the results.
extern "C" int32_t design_second_pass(Levelizer *lev) {
  Pass p;
  p.lev = lev;
  p.d = lev->design;
  p.pool = lev->head->pool;
  p.tmp = host_pool_create(nullptr, 1024, 0);
  if (!p.tmp) {
    note_read_failure(lev, HOSTST_NULL_POINTER);
    return 3;
  }
  int32_t rc = prepare_sorted_values(p);
  if (rc == 0 && (p.d->moments || p.d->weighted_moments)) rc = moment_sums(p);
  if (rc == 0 && p.d->keyed_lookup_count > 0 && prepare_lookup_key_trees(lev) != 0) rc = 5;
  if (rc == 0) rc = per_term(p);
  // Done before the temporary pool goes, because the arrays of file handles live in that pool.
  close_files(p.files);
  host_pool_destroy(p.tmp);
  return rc;
}

// The percentile rule over a sorted value file.
extern "C" int32_t percentile_knots_from_files(SortedValueFiles *f, const KnotSpec *k, int32_t v, int32_t n,
                                               double *knots) {
  if (!f || !f->prepared_index || v < 0 || f->prepared_index[v] < 0 || !f->sorted_files) return 3;
  // Mode 2 spaces the percentiles evenly and needs no list; the other modes read k->percents,
  // which must ascend when the file has frequencies.
  if (k->percentile_mode != 2 && n > 0 && !k->percents) return 3;
  int32_t i = f->prepared_index[v];
  RankReader r{f->sorted_files[i], f->with_frequency != 0, f->row_count};
  // Several terms can use the same sorted file, so each call starts again from its first record.
  if (host_utilfile_seek(r.file, 0) < 0) return 3;
  double N = f->freq_sum != 0 ? f->freq_sum : f->row_count;
  for (int32_t j = 0; j < n; ++j) {
    double prob = k->percentile_mode == 2 ? (double)(j + 1) / (n + 1) : k->percents[j] / 100.0;
    double q = prob * N;
    // The tolerance keeps rounding from spoiling a whole rank: a product just below 3 still counts
    // as 3. With N = 10 and 3 even percentiles, q is 2.5, 5 and 7.5, giving rank 3, the mean of
    // ranks 5 and 6, and rank 8.
    double whole = floor(q + kEps);
    bool integral = fabs(q - whole) <= kEps;
    double x;
    if (whole < 1) {
      x = value_at_rank(r, 1);
    } else if (whole >= N) {
      x = value_at_rank(r, N);
    } else if (integral) {
      double a = value_at_rank(r, whole);
      double b = value_at_rank(r, whole + 1);
      x = (a + b) / 2;
    } else {
      x = value_at_rank(r, whole + 1);
    }
    knots[j] = x;
  }
  // Read errors are collected in the reader and reported once here; after one, the knots already
  // stored must not be used.
  if (r.status) return file_failure(r.status);
  return 0;
}
