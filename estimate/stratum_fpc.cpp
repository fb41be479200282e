// Stratum sampling fractions from TOTAL= or RATE= (a number, or a data set
// with _TOTAL_ or _RATE_ per stratum) and the overall sampling fraction.
#include <string.h>

#include <string>

#include "estimate/engine_calls.h"
#include "estimate/estimate.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "frame/text_helpers.h"
#include "design/design_context.h"

namespace {

inline bool miss(double x) { return is_special_value(x) != 0; }

// Records a fault in the user's data: the return code is only ever raised, so a worse code from an
// earlier step survives, and the overall fraction is set to 0 so that no stale value remains. The
// code is handed back so that a caller can return it directly.
int32_t data_error(ProcContext *ctx) {
  ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
  ctx->overall_fraction = 0;
  return ctx->rc;
}

// The counterpart for a failed host or engine call. With report false the status itself is not
// reported here and only the return code is recorded.
int32_t host_error(ProcContext *ctx, int32_t st, bool report) {
  if (report) host_report_status(nullptr, st);
  ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  ctx->overall_fraction = 0;
  return ctx->rc;
}

// The rate or total of stratum h from the TOTAL=/RATE= engine; 0 when found.
int32_t stratum_value(ProcContext *ctx, int32_t h, const char *var8, const NameInfo &name, double *value) {
  // The lookup goes from the stratum number to its level numbers, from these to their texts, and
  // from the texts to the level numbers of the rate engine, since the two sides number their
  // levels separately. Each failure first records its code in ctx->rc and then yields -1 through
  // the comma operator; *value is written only on success.
  MethodArg a[2];
  memset(a, 0, sizeof a);
  a[0].type = ARGTYPE_INT;
  a[0].value.i = h;
  a[1].type = ARGTYPE_INT_LIST;
  int32_t st = invoke_method(ctx->stratum_dictionary, nullptr, assoc_find, 2, a);
  if (st < 0) return host_error(ctx, st, true), -1;
  const int32_t *levels = static_cast<const int32_t *>(a[1].address);
  // A list shorter than the number of STRATA variables would be read past its end in the loop
  // below, so it counts as a failure.
  if (st != 0 || !levels || (int32_t)a[1].length < ctx->strata_count) return host_error(ctx, HOSTST_FAILED, true), -1;
  memset(ctx->rate_cell_key, 0, sizeof(int32_t) * (size_t)ctx->strata_count);
  for (int32_t j = 0; j < ctx->strata_count; ++j) {
    ClassVarEntry *e = &ctx->class_vars[ctx->strata_table[j].class_index];
    int32_t l = levels[j];
    // Level numbers start at 1 and the texts lie end to end at a fixed width: level 3 at width 8
    // starts at byte 16. The range check must come before the address is formed.
    if (l < 1 || l > e->level_count || !e->level_texts) return host_error(ctx, HOSTST_FAILED, true), -1;
    const char *text = e->level_texts + (int64_t)(l - 1) * e->formatted_width;
    MethodArg f[3];
    memset(f, 0, sizeof f);
    f[0].type = ARGTYPE_INT;
    f[0].value.i = ctx->rate_class_vars[j].engine_var;
    f[1].type = ARGTYPE_INT;
    f[2].key = ARGKEY_LEVEL_TEXT;
    f[2].type = ARGTYPE_TEXT;
    f[2].address = const_cast<char *>(text);
    f[2].length = (uint64_t)e->formatted_width;
    st = invoke_method(ctx->rate_engine, nullptr, summary_find_level, 3, f);
    if (st < 0) return host_error(ctx, st, false), -1;
    // Level 0 means that the data set has no such value of this variable. The text is copied to
    // value_buffer before it is justified for the message, which leaves the level table as it was.
    if (f[1].value.i == 0) {
      memcpy(e->value_buffer, text, (size_t)e->formatted_width);
      int32_t length = 0;
      justify_in_field(e->value_buffer, e->formatted_width, 'l', &length, nullptr);
      const VarDescriptor *d = ctx->rate_class_vars[j].descriptor;
      host_issue_message(625, 450, length, e->value_buffer, (int32_t)d->name_length, d->name, name.length, name.text);
      return data_error(ctx), -1;
    }
    // The crossing may hold the variables in another order than the STRATA list, so the level goes
    // to the variable's own place in the key; key_position counts from 1.
    ctx->rate_cell_key[ctx->ratexing->key_position[j] - 1] = f[1].value.i;
  }
  // Each variable's level may exist while their combination does not, so the whole key is looked
  // up as well; rows receives the number of rows in that cell.
  double rows = 0;
  st = engine_find(ctx->rate_engine, ctx->ratexing->crossing_id, ctx->rate_cell_key, ctx->strata_count, &rows);
  if (st == HOSTST_NO_CELL) {
    host_issue_message(625, 483, h + 1, name.length, name.text);
    return data_error(ctx), -1;
  }
  if (st >= 0 && rows > 1) {
    // A stratum listed twice: no row may silently win over another.
    std::string which;
    for (int32_t j = 0; j < ctx->strata_count; ++j) {
      ClassVarEntry *e = &ctx->class_vars[ctx->strata_table[j].class_index];
      const char *text = e->level_texts + (int64_t)(levels[j] - 1) * e->formatted_width;
      std::string t(text, (size_t)e->formatted_width);
      // An all-blank text becomes empty: the first erase removes everything, and in the second
      // npos + 1 wraps to 0, which is a valid position in an empty string.
      t.erase(0, t.find_first_not_of(' '));
      t.erase(t.find_last_not_of(' ') + 1);
      const VarDescriptor *d = ctx->strata_table[j].descriptor;
      if (!which.empty()) which += ", ";
      which += std::string(d->name, (size_t)d->name_length) + "=" + t;
    }
    host_issue_message(625, 484, h + 1, (int32_t)which.size(), which.c_str(), (int32_t)rows, name.length, name.text);
    return data_error(ctx), -1;
  }
  // The cell must be found before it is read, and rate_cell_value is taken only after the read has
  // succeeded.
  if (st < 0 || (st = engine_read(ctx->rate_engine, ctx->ratexing->crossing_id, nullptr)) < 0)
    return host_error(ctx, st, false), -1;
  if (miss(ctx->rate_cell_value)) {
    host_issue_message(625, 480, 8, var8, h + 1, name.length, name.text);
    return data_error(ctx), -1;
  }
  *value = ctx->rate_cell_value;
  return 0;
}

}  // namespace

extern "C" {

int32_t compute_stratum_fpc(ProcContext *ctx) {
  // With clusters the sampling units are the PSUs, without them the observations; every total
  // below is compared with a count of the same kind.
  const bool cluster = ctx->psu_count > 0;
  const int32_t H = ctx->stratum_count;
  // 1. Fractions belong to the Taylor method and the bootstrap.
  if (ctx->var_method != VARMETHOD_TAYLOR && ctx->var_method != VARMETHOD_BOOTSTRAP) {
    // Clearing total_or_rate also keeps the Taylor sweep of the ratios from applying a fraction,
    // as it tests this switch first.
    ctx->total_or_rate = 0;
    ctx->overall_fraction = 0;
  } else {
    HostDataSet *data = ctx->total_dataset ? ctx->total_dataset : ctx->rate_dataset;
    const bool totals = ctx->total_given != 0;
    const char *var8 = totals ? "_TOTAL_ " : "_RATE_  ";
    const NameInfo name = totals ? ctx->total_dataset_info : ctx->rate_dataset_info;
    const double ng = cluster ? (double)ctx->psu_count : ctx->obs_total;
    double f = totals ? ctx->total_value : ctx->rate_value;
    if (data && ctx->rate_engine) {
      // 3. The data set: its engine for the current BY group.
      const NameInfo &in = ctx->dataset_info;
      // An equal name means that the rates come from the input data set itself; both readers are
      // then put back to the start of the BY group before the engine runs.
      if (name.length == in.length && (name.length == 0 || memcmp(name.text, in.text, (size_t)name.length) == 0)) {
        if (host_reader_reposition(data, REPOS_GROUP_START) != 0 ||
            host_reader_reposition(ctx->dataset, REPOS_GROUP_START) != 0)
          return host_error(ctx, HOSTST_GROUP_READ_FAILED, true);
      }
      // The engine has to run before a crossing can be selected, and the selection precedes every
      // find, walk or read.
      int32_t st = invoke_method(ctx->rate_engine, nullptr, summary_run, 0, nullptr);
      if (st < 0) return host_error(ctx, st, true);
      if (H > 0 && ctx->rate_key_flags) {
        if ((st = engine_select(ctx->rate_engine, ctx->ratexing->crossing_id, ctx->rate_key_flags, nullptr)) < 0)
          return host_error(ctx, st, true);
      } else {
        uint8_t none = 0;
        if ((st = engine_select(ctx->rate_engine, ctx->ratexing->crossing_id, &none, nullptr)) < 0)
          return host_error(ctx, st, true);
      }
      if (H == 0) {
        // 4. One value for the group.
        int32_t end = 0;
        double freq = 0;
        if ((st = engine_walk(ctx->rate_engine, ctx->ratexing->crossing_id, 1, &end, nullptr, &freq)) < 0)
          return host_error(ctx, st, true);
        // No cell, or one without rows, gives no value for the group; more than one row would
        // leave the choice between them open, so that is an error too.
        if (end || freq == 0) {
          host_issue_message(625, 479, 8, var8, name.length, name.text);
          return data_error(ctx);
        }
        if (freq > 1) {
          host_issue_message(625, 486, name.length, name.text, (int32_t)freq);
          return data_error(ctx);
        }
        if ((st = engine_read(ctx->rate_engine, ctx->ratexing->crossing_id, nullptr)) < 0)
          return host_error(ctx, st, true);
        double value = ctx->rate_cell_value;
        if (miss(value)) {
          host_issue_message(625, 481, 8, var8, name.length, name.text);
          return data_error(ctx);
        }
        if (totals) {
          ctx->total_value = value;
          // A total may equal the sample, which gives a fraction of 1, but not fall below it. For
          // example, 20 units out of 400 give 0.05.
          if (ng > value) {
            host_issue_message(625, cluster ? 463 : 461, value, ng);
            return data_error(ctx);
          }
          ctx->rate_value = ng / value;
        } else {
          if (value < 0 || value > 100) {
            host_issue_message(625, 471, name.length, name.text, value);
            return data_error(ctx);
          }
          // Values above 1 are percentages: 25 becomes 0.25, while 0.5 stays as it is and 1 means
          // the whole population, not one percent.
          ctx->rate_value = value > 1 ? value / 100 : value;
        }
      }
    } else if (H == 0) {
      // 5. A number for the group.
      if (ctx->total_given) {
        if (cluster && (double)ctx->psu_count > f) {
          host_issue_message(625, 463, f, (double)ctx->psu_count);
          return data_error(ctx);
        }
        if (!cluster && ctx->obs_total > f) {
          host_issue_message(625, 461, f, ctx->obs_total);
          return data_error(ctx);
        }
        ctx->rate_value = ng / f;
      } else if (ctx->rate_given && ctx->rate_value > 1) {
        ctx->rate_value /= 100;
      }
    }
    if (H > 0) {
      // 6. Per stratum.
      size_t bytes = sizeof(double) * (size_t)H;
      ctx->stratum_fractions = static_cast<double *>(host_pool_alloc(ctx->group_pool, bytes, 0x3006));
      if (!ctx->stratum_fractions) {
        host_report_no_memory((int64_t)bytes);
        ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
        return ctx->rc;
      }
      memset(ctx->stratum_fractions, 0, bytes);
      // Stays null for rates, which carry no population size; only totals fill it.
      ctx->stratum_population = nullptr;
      if (totals) {
        ctx->stratum_population = static_cast<double *>(host_pool_alloc(ctx->group_pool, bytes, 0x3006));
        if (!ctx->stratum_population) {
          host_report_no_memory((int64_t)bytes);
          ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
          return ctx->rc;
        }
        memset(ctx->stratum_population, 0, bytes);
      }
      for (int32_t i = 0; i < H; ++i) {
        double dh = cluster ? (double)ctx->stratum_psu_counts[i] : ctx->stratum_obs_counts[i];
        if (data && ctx->rate_engine) {
          double value = 0;
          // The code and the message were already settled in stratum_value, so the loop just
          // stops.
          if (stratum_value(ctx, i, var8, name, &value) != 0) return ctx->rc;
          if (totals) {
            ctx->stratum_population[i] = value;
            if (dh > value) {
              host_issue_message(625, cluster ? 459 : 460, value, i + 1, name.length, name.text, dh);
              return data_error(ctx);
            }
            ctx->stratum_fractions[i] = dh / value;
          } else {
            if (value < 0 || value > 100) {
              host_issue_message(625, 470, i + 1, name.length, name.text, value);
              return data_error(ctx);
            }
            ctx->stratum_fractions[i] = value > 1 ? value / 100 : value;
          }
        } else if (totals) {
          // A single total applies to each stratum separately, not to their sum.
          ctx->stratum_population[i] = f;
          if (dh > f) {
            host_issue_message(625, cluster ? 464 : 462, f, dh, i + 1);
            return data_error(ctx);
          }
          ctx->stratum_fractions[i] = dh / f;
        } else {
          ctx->stratum_fractions[i] = f;
        }
      }
      bool unequal = false;
      for (int32_t i = 1; i < H; ++i) unequal = unequal || ctx->stratum_fractions[i] != ctx->stratum_fractions[0];
      // The comparison is exact, so the smallest difference counts as unequal. The message is
      // issued only when no weight variable is named, and the return code stays unchanged.
      if (H >= 2 && unequal && !(ctx->weight_var && ctx->weight_var[0])) host_issue_message(625, 485);
    }
    // 7. The overall fraction.
    ctx->overall_fraction = 0;
    if (ctx->rc <= RC_WARNING) {
      // Its rest 1 - f from the strata's, sum n_h (1 - f_h) / f_h over
      // sum n_h / f_h: a fraction near 1 keeps the digits of its rest.
      if (ctx->stratum_fractions && H > 0) {
        // With 10 units at 0.5 and 30 at 0.25, sd is 40, sdf is 20 + 120 = 140 and sr is 10 + 90 =
        // 100, so the fraction is 40/140 and its rest 100/140.
        double sd = 0, sdf = 0, sr = 0;
        for (int32_t i = 0; i < H; ++i) {
          double dh = cluster ? (double)ctx->stratum_psu_counts[i] : ctx->stratum_obs_counts[i];
          double fh = ctx->stratum_fractions[i];
          // A stratum with a fraction of 0 has no finite n_h / f_h and is left out of all three
          // sums; if none remains, the fraction is 0 and its rest 1.
          if (fh > 0 && dh != 0) {
            sd += dh;
            sdf += dh / fh;
            sr += dh * ((1 - fh) / fh);
          }
        }
        ctx->overall_fraction = sdf > 0 ? sd / sdf : 0;
        ctx->overall_fraction_rest = sdf > 0 ? sr / sdf : 1;
      } else {
        ctx->overall_fraction = ctx->rate_value;
        ctx->overall_fraction_rest = 1 - ctx->rate_value;
      }
    }
  }
  // 8. The bootstrap keeps a single fraction per group.
  if (ctx->var_method == VARMETHOD_BOOTSTRAP && !ctx->stratum_fractions && ctx->rate_value > 0) {
    // This array has one element whatever the number of strata, so only index 0 may be read.
    ctx->stratum_fractions = static_cast<double *>(host_pool_alloc(ctx->group_pool, sizeof(double), 0x3006));
    if (!ctx->stratum_fractions) {
      host_report_no_memory((int64_t)sizeof(double));
      ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
      ctx->overall_fraction = 0;
      return ctx->rc;
    }
    ctx->stratum_fractions[0] = ctx->rate_value;
  }
  // 9. A census leaves nothing for a design effect.
  if (ctx->overall_fraction >= 1 && ctx->deff_requested) {
    host_issue_message(626, 409);
    ctx->rc = int_max(ctx->rc, RC_WARNING);
    ctx->deff_requested = 0;
  }
  return ctx->rc;
}

}  // extern "C"
