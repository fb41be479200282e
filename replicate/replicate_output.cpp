// The output of the replication methods: the replicate-weight data set
// (OUTWEIGHTS=), the jackknife coefficients (OUTJKCOEFS=) and the
// HadamardMatrix table of BRR (PRINTH).
#include <string.h>

#include <cmath>
#include <new>
#include <string>
#include <unordered_set>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "hadamard/hadamard.h"
#include "levelize/levelize.h"
#include "output/table_calls.h"
#include "replicate/replicate.h"
#include "replicate/replication.h"
#include "store/store.h"

using namespace orv_rep;
using namespace orv_output;

namespace {

// Writes the three outputs of the replication methods, the data sets each through a create step
// and a write step that share state in the DesignContext. The create step defines the columns and
// binds each to a buffer there; the write step fills those buffers once per row and has the writer
// emit them. The number of replicate-weight columns is fixed before any row is written, so for the
// jackknife and BRR it is first counted over the BY groups, and a group with fewer replicates
// fills the rest with 0. The Hadamard table is instead built and filled in one call from the
// group's signs.
inline bool finite(double x) { return !is_special_value(x); }

// Writes the writer's row; the host's status.
int32_t write_row(DataSetWriter *w) { return w->direct_row ? w->direct_row(w) : host_write_row(w, 0); }

// Adds a numeric output variable with a catalogue label.
int32_t add_numeric(DataSetWriter *w, const char *name, int32_t group, int32_t number, double *buffer) {
  VarDescriptor desc;
  host_init_var_descriptor(&desc);
  desc.var_type = VAR_TYPE_NUMERIC;
  desc.length = 8;
  const size_t n = strlen(name);
  memcpy(desc.name, name, n);
  desc.name[n] = '\0';
  desc.name_length = (int16_t)n;
  const char *text = nullptr;
  int32_t length = 0;
  if (host_message_text(group, number, &text, &length) == 0 && text) {
    desc.label = text;
    desc.label_length = (int16_t)length;
  }
  return host_add_output_var(w, &desc, 0, buffer, 0, 0, 0);
}

// The next row of a design levelizer's group with a usable weight (a
// missing or non-positive weight leaves the row out of the design, so it
// makes no level or unit here); 0 at the group's end.
int32_t next_weighted_row(Levelizer *lev) {
  HostReader *reader = lev->head ? lev->head->reader : nullptr;
  const VarDescriptor *weight = lev->weights && lev->weight_count > 0 ? lev->weights[0].var : nullptr;
  for (;;) {
    int32_t failure = 0;
    // End of group and a failed read both return 0 from here; the failure is noted on the
    // levelizer, and replicates_over_groups looks at read_status before it uses the counts.
    if (!read_row(reader, &failure)) {
      note_read_failure(lev, failure);
      return 0;
    }
    double w = 1;
    if (!weight || (host_get_num_value(reader, weight->var_number, &w) == 0 && finite(w) && w > 0)) return 1;
  }
}

// The largest replicate count over the BY groups, for the columns of the
// replicate-weight data set: each group's rows levelized by a levelizer of
// the design, the jackknife's units (its PSUs, or its rows without CLUSTER)
// or the Hadamard order of the BRR strata counted from the rows with a
// usable weight.  A group whose levelization fails does not count.
int32_t replicates_over_groups(ProcContext *ctx) {
  DesignContext *d = ctx->design;
  HostReader *reader = ctx->dataset;
  const bool jackknife = d->method == VARMETHOD_JACKKNIFE;
  Levelizer *lev = jackknife ? (d->psu_levelizer ? d->psu_levelizer : d->design_levelizer)
                             : (d->strata_levelizer ? d->strata_levelizer : d->design_levelizer);
  if (!lev || !lev->design || !lev->head) return d->replicate_count_setup;
  // False only for a jackknife without a PSU levelizer, where each row is its own unit and has to
  // be counted by reading instead of taken from the observed levels.
  const bool units = !jackknife || d->psu_levelizer;
  void *thunk = nullptr;
  const int32_t st = host_make_thunk((void *)&next_weighted_row, &thunk, host_current_task(), module_handle);
  if (st != 0 || !thunk) {
    host_report_status(nullptr, st ? st : HOSTST_FAILED);
    return d->replicate_count_setup;
  }
  // The old callback is released only once the new thunk exists, so a failure above leaves the
  // levelizer as it was.
  if (lev->next_row) host_release_thunk((void *)lev->next_row);
  lev->next_row = reinterpret_cast<LevelizerRowRoutine>(thunk);
  int32_t most = 0;
  HadamardCache cache;
  while (host_next_by_group(reader) > 0) {
    if (lev->design->class_count > 0) lev->design->class_vars[0].level_count = 0;
    if (levelize_design(lev) != LEVELIZE_OK || lev->read_status) continue;
    int32_t n = 0;
    if (jackknife && units) {
      n = lev->design->effect_count > 0 ? lev->design->effects[0].observed_count : 0;
    } else if (jackknife) {
      // Levelizing has already read the group's rows, so they are read a second time. The callback
      // has passed over rows without a usable weight; here a row is left out only when its status
      // carries the weight flag.
      lev->rewind(lev);
      double w = 1;
      while (lev->next_row(lev)) {
        const int32_t status = read_design_row(lev, nullptr, &w, nullptr);
        if (status == 0 || !(status & ROWFLAG_WEIGHT)) ++n;
      }
    } else {
      const int32_t H = lev->design->effect_count > 0 ? lev->design->effects[0].observed_count : 0;
      const int32_t R = d->replicate_count_setup;
      // The order starts at R when that exceeds the number of strata H, else at H + 1, and is
      // rounded up to a multiple of 4: H = 5 with R = 0 gives 6, then 8; H = 5 with R = 10 gives
      // 12.
      int64_t order = R > H ? R : H + 1;
      while (order % 4 != 0) ++order;
      memset(&cache, 0, sizeof cache);
      // Goes up from there until get_hadamard yields a matrix or the cache reports a status; the
      // bound of 2^20 ends the search otherwise.
      for (; order < (1 << 20); ++order)
        if (get_hadamard(ctx->step_pool, (int32_t)order, 1, &cache, 'c') || cache.status != 0) break;
      n = (int32_t)order;
    }
    if (n > most) most = n;
  }
  // The loop above has walked through the BY groups, so the reader goes back to the first one for
  // the processing that follows.
  host_reader_reposition(reader, REPOS_FIRST_GROUP);
  // The levelizer's levels, source and callbacks go; it stays the design's.
  release_levelizer_parts(lev, RELEASE_LEVELS);
  release_levelizer_parts(lev, RELEASE_SOURCE);
  release_levelizer_parts(lev, RELEASE_CALLBACKS);
  lev->owner = d;
  return most;
}

// Creates the replicate-weight data set with n replicate columns.
int32_t create_weights_writer(ProcContext *ctx, int32_t n) {
  DesignContext *d = ctx->design;
  int32_t nvars = 0;
  host_dataset_attr(ctx->dataset, DSATTR_NVARS, &nvars);
  const bool supplied = d->repweights;
  const bool ps = ctx->poststrata_opts;
  auto *req = static_cast<HostRequest *>(host_pool_alloc(ctx->step_pool, sizeof(HostRequest), 0x3006));
  // At least one element is asked for, so that a count of 0 does not become a request for zero
  // bytes.
  d->repwt_out_values = static_cast<double *>(host_pool_alloc(ctx->step_pool, sizeof(double) * (size_t)(n > 0 ? n : 1), 0x3006));
  d->repwt_out_names = static_cast<char(*)[16]>(host_pool_alloc(ctx->step_pool, 16 * (size_t)(n > 0 ? n : 1), 0x3006));
  if (!req || !d->repwt_out_values || !d->repwt_out_names) {
    host_report_no_memory((int64_t)(sizeof(double) * (size_t)n));
    return RC_OUT_OF_MEMORY;
  }
  memset(req, 0, sizeof *req);
  req->reader = d->repwt_out_data_set;
  d->repwt_write_request = req;
  d->repwt_out_count = n;
  // The variable count covers the input's variables, the n replicate columns and, with
  // post-strata, one more for the post-stratified weight.
  if (host_create_writer(d->repwt_out_data_set, nvars + n + (ps ? 1 : 0), supplied ? 0 : 32, &d->repwt_writer) != 0 ||
      !d->repwt_writer) {
    host_report_status(nullptr, HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  DataSetWriter *w = d->repwt_writer;
  // Callers with no status of their own pass 0, which is reported as HOSTST_FAILED.
  auto fail = [&](int32_t st) {
    host_report_status(nullptr, st ? st : HOSTST_FAILED);
    return RC_HOST_ERROR;
  };
  // The input's variables (with post-strata but for an old _PSWt_, which the
  // new weights replace), then the post-stratified weight.
  auto copy_input = [&]() -> int32_t {
    const int32_t st = ps ? copy_input_for_psweights(w, ctx->dataset, d->repwt_out_data_set, ctx->step_pool)
                          : host_copy_var_defs(w, ctx->dataset, nullptr, 0, 0);
    if (st < 0) return RC_OUT_OF_MEMORY;
    return st != 0 ? fail(st) : 0;
  };
  if (!supplied)
    if (int32_t st = copy_input(); st != 0) return st;
  if (ps && add_psweight_variable(w, &d->repwt_out_psweight) != 0) return fail(0);
  for (int32_t i = 0; i < n; ++i) {
    d->repwt_out_values[i] = 0;
    if (supplied) {
      // A local copy of the descriptor goes to the host, so the design's own stays as it is.
      VarDescriptor desc = *d->repwt_descriptors[i];
      if (host_add_output_var(w, &desc, 0, &d->repwt_out_values[i], 0, 0, 0) != 0) return fail(0);
    } else {
      // The kept name is padded with blanks to 16 characters and has no terminator: RepWt_12 is 8
      // characters and 8 blanks.
      memset(d->repwt_out_names[i], ' ', 16);
      char name[32];
      const int32_t len = host_snprintf(name, sizeof name, "RepWt_%d", i + 1);
      if (add_numeric(w, name, 626, 507, &d->repwt_out_values[i]) != 0) return fail(0);
      memcpy(d->repwt_out_names[i], name, (size_t)(len < 16 ? len : 16));
    }
  }
  // Supplied replicate weights are defined ahead of the input's variables, the reverse of the
  // order used for computed ones.
  if (supplied)
    if (int32_t st = copy_input(); st != 0) return st;
  if (int32_t st = host_finish_writer(w); st != 0) return RC_HOST_ERROR;
  return 0;
}

}  // namespace

extern "C" {

int32_t create_replicate_weight_output(ProcContext *ctx) {
  DesignContext *d = ctx->design;
  if (!d->repwt_output || !d->repwt_out_data_set || d->repwt_writer) return 0;
  try {
    int32_t n = d->replicate_count_setup;
    // Only these two methods have a replicate count that follows the group's design: BY groups of
    // 5 and 8 PSUs need 8 columns. The others take the count from setup.
    if (d->method == VARMETHOD_JACKKNIFE || d->method == VARMETHOD_BRR) n = replicates_over_groups(ctx);
    return create_weights_writer(ctx, n);
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    return RC_OUT_OF_MEMORY;
  }
}

// Reads the group's input rows again in step with its kept rows and writes one output row for each
// kept one. The writer is created here with this group's replicate count if no earlier call made
// it.
int32_t write_replicate_weight_output(ProcContext *ctx) {
  DesignContext *d = ctx->design;
  Group *g = group_of(d);
  if (!d->repwt_output || !d->repwt_out_data_set || !g) return 0;
  try {
    const int32_t R = d->replicate_count;
    if (!d->repwt_writer)
      if (int32_t st = create_weights_writer(ctx, R); st != 0) return st;
    DataSetWriter *w = d->repwt_writer;
    const int32_t n = d->repwt_out_count;
    const Layout &L = g->lay;
    HostReader *reader = ctx->dataset;
    if (host_reader_reposition(reader, REPOS_GROUP_START) != 0) {
      host_report_status(nullptr, reader->last_status ? reader->last_status : HOSTST_FAILED);
      return RC_HOST_ERROR;
    }
    // The full sample's post-stratification factors.
    std::vector<double> full_factor((size_t)L.P, 1.0);
    if (L.poststrata)
      for (int32_t p = 0; p < L.P; ++p) {
        // The factor is the control over the full sample's weight sum, times 2^-ps_scale: a
        // control of 120 over a sum of 100 at scale 0 gives 1.2. A zero sum or a post-stratum
        // without a control keeps 1.
        const double s = g->full[(size_t)(L.psw + p)];
        if (s != 0 && (size_t)p < g->ps_controls.size())
          full_factor[(size_t)p] = std::ldexp(g->ps_controls[(size_t)p] / s, -g->ps_scale);
      }
    // The kept rows in order, each with its number among the input rows.
    KeptRows::Cursor kept(g->rows);
    const double *row = kept.next_row();
    int64_t input = 0;
    while (read_row(reader, nullptr)) {
      // A kept row carries the number of the input row it came from, so the two sequences are
      // merged by that number. With rows 0, 2 and 3 kept, input row 1 is read and counted but not
      // written. This relies on the kept rows being in input order.
      const bool use = row && row[g->input_column] == (double)input;
      ++input;
      if (!use) continue;
      const double wt = row[0];
      const int32_t unit = (int32_t)row[2], p = (int32_t)row[3];
      d->repwt_out_psweight = wt * full_factor[(size_t)p];
      for (int32_t r = 0; r < n; ++r) {
        double v = 0;
        // Columns beyond this group's R exist because another group needed them; they stay 0 here.
        if (r < R) {
          if (d->repweights) {
            v = g->rep_column >= 0 ? row[g->rep_column + r] : 0;
          } else if (d->method == VARMETHOD_BOOTSTRAP) {
            const int32_t h = g->unit_stratum[(size_t)unit];
            const double t = g->boot_tally[(size_t)r * (size_t)g->U + (size_t)unit];
            // A unit's weight is scaled by 1 - lambda plus its stratum's scale times its number of
            // draws t. With a weight of 10, lambda 0.5 and scale 1, two draws give 25 and none
            // gives 5.
            v = wt * (1 - g->boot_lambda[(size_t)h] + g->boot_scale[(size_t)h] * t);
          } else {
            v = wt * unit_factor(ctx, *g, r, unit);
          }
          if (L.poststrata && !g->ps_factor.empty()) v *= g->ps_factor[(size_t)r * (size_t)L.P + (size_t)p];
        }
        d->repwt_out_values[r] = v;
      }
      if (int32_t st = write_row(w); st != 0) {
        host_reader_reposition(reader, REPOS_GROUP_START);
        return RC_HOST_ERROR;
      }
      // The cursor moves on only after a match; advancing it on skipped input rows would lose kept
      // rows.
      row = kept.next_row();
    }
    host_reader_reposition(reader, REPOS_GROUP_START);
    // A null row alone does not tell the end from a failed read, so the cursor's status is the
    // result.
    return kept.status();
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    return RC_OUT_OF_MEMORY;
  }
}

int32_t create_jkcoef_output(DesignContext *d) {
  HostDataSet *out = d->jkcoef_out_data_set;
  if (!d->jkcoef_output || !out) return 0;
  HostPool *pool = d->pool;
  auto *req = static_cast<HostRequest *>(host_pool_alloc(pool, sizeof(HostRequest), 0x3006));
  if (!req) {
    host_report_no_memory((int64_t)sizeof(HostRequest));
    return RC_OUT_OF_MEMORY;
  }
  memset(req, 0, sizeof *req);
  req->reader = out;
  d->jkcoef_write_request = req;
  const bool strata = d->strata_var_count > 0;
  if (host_create_writer(out, d->by_var_count + 2 + (strata ? 1 : 0), 32, &d->jkcoef_writer) != 0 || !d->jkcoef_writer) {
    host_report_status(nullptr, HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  DataSetWriter *w = d->jkcoef_writer;
  // The buffers start as missing, so a donor stratum that is not set later is written as missing.
  d->jkcoef_out_replicate = d->jkcoef_out_donor = d->jkcoef_out_coefficient = missing_std();
  if (d->by_var_count > 0 && host_copy_var_defs(w, d->data_set, d->by_var_numbers, d->by_var_count, 0) != 0) {
    host_report_status(nullptr, HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  if (add_numeric(w, "Replicate", 626, 523, &d->jkcoef_out_replicate) != 0 ||
      (strata && add_numeric(w, "DonorStratum", 626, 524, &d->jkcoef_out_donor) != 0) ||
      add_numeric(w, "JKCoefficient", 626, 525, &d->jkcoef_out_coefficient) != 0) {
    host_report_status(nullptr, HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  if (host_finish_writer(w) != 0) return RC_HOST_ERROR;
  return 0;
}

int32_t write_jk_coefficient_output_rows(ProcContext *ctx) {
  DesignContext *d = ctx->design;
  Group *g = group_of(d);
  if (!d->jkcoef_output || !d->jkcoef_writer || !g) return 0;
  HostReader *reader = ctx->dataset;
  // The BY values come from a row of the group.
  if (d->by_var_count > 0) {
    // One row is read so that the reader holds the group's BY values while the coefficients are
    // written; a group that gives no row writes nothing.
    host_reader_reposition(reader, REPOS_GROUP_START);
    if (!read_row(reader, nullptr)) return 0;
  }
  const int32_t R = d->replicate_count;
  int32_t rc = 0;
  for (int32_t r = 0; r < R; ++r) {
    // A skipped replicate leaves no row, and the others keep their numbers: with the second
    // skipped, the output goes from 1 to 3.
    if (!g->skip.empty() && g->skip[(size_t)r]) continue;
    d->jkcoef_out_replicate = r + 1;
    d->jkcoef_out_coefficient = d->rep_coefficients ? d->rep_coefficients[r] : g->multiplier[(size_t)r];
    // Replicate r drops unit r, so the donor stratum is that unit's, numbered from 1. Supplied
    // replicate weights have no such unit.
    if (g->stratified && !d->repweights && (size_t)r < g->unit_stratum.size()) d->jkcoef_out_donor = g->unit_stratum[(size_t)r] + 1;
    if (write_row(d->jkcoef_writer) != 0) rc = RC_HOST_ERROR;
  }
  if (d->by_var_count > 0) host_reader_reposition(reader, REPOS_GROUP_START);
  return rc;
}

int32_t output_hadamard_table(ProcContext *ctx) {
  DesignContext *d = ctx->design;
  Group *g = group_of(d);
  if (!g || d->method != VARMETHOD_BRR || d->repweights || d->option_slots[opt_printh_bit] != 1 || g->signs.empty())
    return ctx->rc;
  const int32_t R = d->replicate_count, H = g->H;
  // The table's columns are bound to the addresses of these elements, so the vector must not be
  // resized while rows are added.
  std::vector<int32_t> cells((size_t)H, 0);
  HostObject *t = nullptr;
  {
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
    a.opt(ARGKEY_ROW_COUNT, R).str(ARGKEY_NAME, hs("HadamardMatrix")).str(ARGKEY_LABEL, host_message_string(836, 2450));
    if (!call(ctx, ctx->output_manager, manager_create_table, a)) return ctx->rc;
    // Index 2 is the new-object argument, third in the chain above; an argument put in before it
    // would shift this index.
    t = a.a[2].value.obj;
    if (!t) return ctx->rc;
  }
  for (int32_t h = 0; h < H; ++h) {
    char name[32];
    host_snprintf(name, sizeof name, "Col%d", h + 1);
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 4).str(ARGKEY_NAME, hs(name)).str(ARGKEY_LABEL, host_message_format_string(836, 2470, h + 1));
    a.opt(ARGKEY_WIDTH, 2).cell(&cells[(size_t)h]);
    if (!call(ctx, t, table_define_column, a)) return ctx->rc;
  }
  if (!bind_table(ctx, t, "Hadamard")) return ctx->rc;
  for (int32_t r = 0; r < R; ++r) {
    // The signs are stored replicate by replicate, H to a row: with H = 3, replicate 2 and stratum
    // 1 (both from 0) are at index 7.
    for (int32_t h = 0; h < H; ++h) cells[(size_t)h] = g->signs[(size_t)r * (size_t)H + (size_t)h];
    if (!call0(ctx, t, table_add_row)) return ctx->rc;
  }
  close_table(ctx, &t);
  return ctx->rc;
}

}  // extern "C"
