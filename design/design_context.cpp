// The design set-up of a step: variance method, replicate weights and their
// coefficients, design variables and their levelizers, bootstrap and BRR
// options, and the design's output data sets.
#include "design/design_context.h"

#include <cmath>
#include <cstring>

#include "frame/messages.h"
#include "frame/reader_rows.h"
#include "frame/return_codes.h"
#include "rng/seeded_generator.h"

namespace {

// The option-slot table, one column per procedure code 1 .. 6.
constexpr int N = OPTION_SLOT_NONE;
// Rows are indexed by the opt_ entries, so their order must follow that enumeration, and the
// column is the procedure code less one. A _bit row gives a flag number of the statement and a
// _cell row an index into its values, so the same number in both kinds of row is no clash: for
// code 1, opt_method_bit and opt_weight_cell are both 8. N marks an option the procedure does not
// have. For code 3, opt_method_cell reads as 50.
const int32_t kSlots[OPTION_SLOT_COUNT][6] = {
    /* opt_method_bit */ {8, 15, 25, 8, 19, 19},
    /* opt_fay_bit */ {10, 10, 27, 9, 10, 10},
    /* opt_debug_bit */ {13, 13, 28, 10, 16, 16},
    /* opt_printh_bit */ {14, 14, 29, 11, 14, 14},
    /* opt_proc_a_bit */ {1, 1, 17, 6, 11, 11},
    /* opt_proc_b_bit */ {2, 2, 18, 5, 12, 12},
    /* opt_method_cell */ {14, 25, 50, 11, 41, 41},
    /* opt_brr_reps_cell */ {19, 19, 53, 12, 35, 35},
    /* opt_hadamard_cell */ {20, 20, 54, 13, 36, 36},
    /* opt_fay_cell */ {21, 21, 55, 14, 37, 37},
    /* opt_repweights_cell */ {22, 22, 56, 16, 38, 38},
    /* opt_df_cell */ {25, 28, 65, N, 44, 44},
    /* opt_weight_cell */ {8, 12, 35, 5, 4, 4},
    /* opt_strata_cell */ {6, 10, 42, 3, 32, 32},
    /* opt_cluster_cell */ {7, 11, 43, 4, 31, 31},
    /* opt_freq_cell */ {N, N, 27, N, N, N},
    /* opt_outweights_cell */ {26, 29, 66, 19, 45, 45},
    /* opt_coef_values_cell */ {27, 30, 67, 21, 46, 46},
    /* opt_coef_data_cell */ {31, 33, 70, 18, 48, 48},
    /* opt_outjkcoefs_cell */ {28, 31, 68, 20, 47, 47},
    /* opt_poststrata_cell */ {34, N, N, N, N, N},
    /* opt_psweights_out_cell */ {39, N, N, N, N, N},
    /* opt_jkcoefs_bit */ {48, 28, 37, 110, 29, 99},
    /* opt_repcoefs_bit */ {49, 29, 38, 111, 30, 99},
    /* opt_allow_negative_bit */ {52, N, N, 121, N, N},
    /* opt_boot_reps_cell */ {16, 16, 78, 23, 57, 80},
    /* opt_seed_cell */ {15, 15, 77, 24, 58, 42},
    /* opt_mh_data_cell */ {18, 18, 80, 26, 59, 81},
    /* opt_mh_values_cell */ {17, 17, 79, 25, 60, 82},
    /* opt_mh_bit */ {53, 31, 40, 15, 32, 32},
    /* opt_replicate_switch_cell */ {43, 49, 81, N, 25, N},
    /* opt_code3_bit */ {N, N, 41, N, N, N},
};

// Lower bound for the degrees of freedom that go with replicate weights.
const double kTinyDf = 1.053671212772351e-8;
// Largest fractional part, v - floor(v), that still counts as whole for SEED= and the MH= sizes.
// The test looks one way: a value a hair below 3 has a fraction near 1 and is refused.
const double kIntegerTolerance = 1.110223024625157e-16;
// The largest Fay coefficient: beyond it the deviations lose more than six
// digits to rounding.
constexpr double kFayLimit = 0.999999;
// The most replicates REPS= may ask of BRR and the bootstrap.
constexpr int32_t kMaxReplicates = 1 << 20;

// The reading of the options through the slot table.
struct Options {
  DesignContext *d;
  StatementNode *node;

  // Reads the context's own copy of the table. design_steps later overwrites the flag entries of
  // that copy with 0 or 1, and from then on their slot is the answer itself and no longer a flag
  // number, so bit() must not be used on them.
  int32_t slot(int e) const { return d->option_slots[e]; }
  // True when the procedure has the flag and the statement sets it. A number outside 0 to 63, such
  // as 99 or 110 in the table, reads as not set.
  bool bit(int e) const {
    int32_t n = slot(e);
    return n != OPTION_SLOT_NONE && n >= 0 && n < 64 && STATEMENT_FLAG(node, n);
  }
  // Null when the procedure lacks the option, when there is no statement node, or when the index
  // lies beyond its values. The readers below build on this, so callers may ask for an option
  // without checking the procedure first.
  StatementValue *cell(int e) const {
    int32_t c = slot(e);
    if (c == OPTION_SLOT_NONE || !node || c < 0 || c >= node->value_count) return nullptr;
    return &node->values[c];
  }
  // A cell can be present and still hold an empty variable list. Callers use present() together
  // with count() == 0 to recognize a statement that was written without variables.
  bool present(int e) const {
    StatementValue *v = cell(e);
    return v && v->value_kind != STMT_VALUE_NONE;
  }
  // Gives 0 for an absent cell as well as for one of another kind, so a caller that must tell a
  // written 0 from no value tests present() first.
  double number(int e) const {
    StatementValue *v = cell(e);
    return v && v->value_kind == STMT_VALUE_NUMBER ? v->value.number : 0.0;
  }
  // Length of a variable or number list. A single number is a different kind and counts as 0 here,
  // which is why read_coefficients looks at the kind itself.
  int32_t count(int e) const {
    StatementValue *v = cell(e);
    return v && (v->value_kind == STMT_VALUE_VARIABLES || v->value_kind == STMT_VALUE_NUMBER_LIST) ? v->value.count
                                                                                                     : 0;
  }
  int32_t *vars(int e) const {
    StatementValue *v = cell(e);
    return v && v->value_kind == STMT_VALUE_VARIABLES ? static_cast<int32_t *>(v->items) : nullptr;
  }
  HostDataSet *data_set(int e) const {
    StatementValue *v = cell(e);
    return v && v->value_kind == STMT_VALUE_DATASET ? static_cast<HostDataSet *>(v->value.pointer) : nullptr;
  }
  // Changes the statement node itself, so that later steps reading the same cell take the option
  // as not given.
  void clear(int e) const {
    if (StatementValue *v = cell(e)) v->value_kind = STMT_VALUE_NONE;
  }
};

// Drops the fraction and clamps to the int32_t range, since converting an out-of-range double is
// undefined in C++. 2.9 gives 2, 3e9 gives 2147483647, and a missing value gives 0, which the
// minimum checks on REPS= then refuse.
int32_t truncate_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return INT32_MIN;
  return (int32_t)v;
}

// Sets *failed on failure and leaves it alone on success, so a run of allocations can share one
// flag and be checked once at the end. The results must not be used before that check. A request
// for zero bytes asks for one, so that null means failure.
void *alloc(HostPool *pool, size_t bytes, bool *failed) {
  void *p = host_pool_alloc(pool, bytes ? bytes : 1, 0x3006);
  if (!p) {
    host_report_no_memory((int64_t)bytes);
    *failed = true;
  }
  return p;
}

// Raises a code to at least RC_WARNING without lowering a more severe one. It relies on larger
// codes being worse, as do the "st > RC_WARNING" tests that stop the set-up.
int32_t warn(int32_t rc) { return rc > RC_WARNING ? rc : RC_WARNING; }

// A descriptor of the data set, or null.
VarDescriptor *descriptor(HostDataSet *ds, int32_t var) {
  VarDescriptor *d = nullptr;
  if (host_get_var_descriptor(ds, var, &d) != 0) return nullptr;
  return d;
}

bool has_format(const VarDescriptor *d) {
  return d->format_ind1 != 0 || d->format_ind2 != 0 || d->format_name[0] != '\0' || d->format_width != 0;
}

// The level-text width of a variable.
int32_t level_text_width(const VarDescriptor *d) {
  // A format with a known width comes first, then the length of a character variable (at least 1),
  // then 16 for a plain number. A character variable of length 8 without a format gets 8.
  // read_mh_data_set compares these widths between two data sets, so a change here alters what it
  // accepts.
  if (has_format(d) && d->formatted_width > 0) return d->formatted_width;
  if (d->var_type == VAR_TYPE_CHARACTER) return d->length > 0 ? d->length : 1;
  return 16;
}

const char *method_label(int32_t method) { return zmsgsav(836, method, nullptr, 0); }

// ---------------------------------------------------------------------------
// Variance method and replicate weights.

int32_t read_method(Options &o) {
  // Leaves the method at the Taylor value set by design_steps unless one of the four replication
  // codes is given. These also switch off the DOMAIN-with-RATIO file, which stays possible under
  // Taylor.
  DesignContext *d = o.d;
  if (!d->method_given) return 0;
  switch (truncate_int(o.number(opt_method_cell))) {
    case 2:
      d->method = VARMETHOD_JACKKNIFE;
      // Provisional: read_design_variables sets it back to 0 when no STRATA levelizer comes out of
      // the statement.
      d->jk_stratified = 1;
      break;
    case 6: d->method = VARMETHOD_BRR; break;
    case 4: d->method = VARMETHOD_RANDOMGROUP; break;
    case 5:
      d->method = VARMETHOD_BOOTSTRAP;
      d->bootstrap_requested = 1;
      break;
    default: return 0;  // TAYLOR
  }
  d->domain_ratio_file = 0;
  return 0;
}

// Message number of a coefficient message: the REPCOEFS number when that
// keyword was used, else the JKCOEFS number.
int32_t coef_message(const DesignContext *d, int32_t jk, int32_t rep) { return d->repcoefs_given ? rep : jk; }

// Fills rep_coefficients with one value per replicate, from a list of numbers or from a data set,
// or leaves it null when neither is given. It needs replicate_count, so read_replicate_weights
// calls it last. With BY variables and a data set it prepares the reading alone, and
// read_group_coefficients gets the values group by group.
int32_t read_coefficients(Options &o) {
  DesignContext *d = o.d;
  HostPool *pool = d->pool;
  bool failed = false;
  d->coef_by_group = 0;
  d->coef_row_view = nullptr;
  d->coef_data_set = nullptr;
  bool numbers = o.present(opt_coef_values_cell), data = o.present(opt_coef_data_cell);
  if (numbers && data) {
    host_issue_message(836, coef_message(d, 350, 1350));
    return RC_CONFLICT;
  }
  if (!numbers && !data) {
    d->rep_coefficients = nullptr;
    return 0;
  }
  // Coefficients are not used with BRR: they are dropped with a message and the set-up goes on,
  // because a warning does not stop it.
  if (d->method == VARMETHOD_BRR) {
    host_issue_message(836, coef_message(d, 304, 1304));
    d->rep_coefficients = nullptr;
    return RC_WARNING;
  }
  // Given coefficients turn the bootstrap into the jackknife. bootstrap_requested stays set, so
  // read_bootstrap_options can still report REPS=, SEED= and MH= as ignored.
  if (d->method == VARMETHOD_BOOTSTRAP) d->method = VARMETHOD_JACKKNIFE;
  int32_t R = d->replicate_count;
  int32_t n = 0;
  const char *var_name = nullptr;
  int32_t var_name_length = 0;
  if (numbers) {
    StatementValue *c = o.cell(opt_coef_values_cell);
    // A single number is stored in the cell and not in an items array, so it is read in place as a
    // list of length 1.
    const double *values = c->value_kind == STMT_VALUE_NUMBER_LIST ? static_cast<double *>(c->items) : &c->value.number;
    n = c->value_kind == STMT_VALUE_NUMBER_LIST ? c->value.count : 1;
    // Without BY variables the list must hold one value or exactly R. For R = 20, lists of 1 and
    // 20 values pass and one of 19 is refused.
    if (n != R && n != 1 && d->by_var_count == 0) {
      host_issue_message(836, coef_message(d, 300, 1300), R);
      return RC_CONFLICT;
    }
    d->rep_coefficients = static_cast<double *>(alloc(pool, sizeof(double) * (size_t)R, &failed));
    if (failed) return RC_OUT_OF_MEMORY;
    // With BY variables a longer list is cut to R with a message, which keeps the copy and the
    // later checks inside the array.
    if (d->by_var_count != 0 && n > R) {
      host_issue_message(836, d->repcoefs_given ? 1306 : 1307, R);
      n = R;
    }
    for (int32_t i = 0; i < n && i < R; ++i) {
      if (std::isnan(values[i])) {
        host_issue_message(836, coef_message(d, 322, 1322));
        return RC_DATA_ERROR;
      }
      d->rep_coefficients[i] = values[i];
    }
  } else {
    HostDataSet *ds = o.data_set(opt_coef_data_cell);
    d->coef_data_set = ds;
    int32_t vars = 0, nobs = 0;
    if (!ds || host_open_dataset(ds, &vars) != 0 || host_prepare_dataset(ds) != 0 ||
        host_dataset_attr(ds, DSATTR_NOBS, &nobs) != 0 || nobs < 1) {
      host_issue_message(836, coef_message(d, 310, 1310));
      return RC_DATA_ERROR;
    }
    static const char *const jk_names[] = {"JKCoefficient", "Coefficient", "JKCoef", "JKCoefs"};
    static const char *const rep_names[] = {"Coefficient",   "RepCoef", "RepCoefs", "RepCoefficient",
                                            "JKCoefficient", "JKCoef",  "JKCoefs"};
    // The names are tried in order and the first one found wins, so the order of each list is its
    // priority. With neither keyword given the list is empty, no name is found, and the step ends
    // with the message below.
    const char *const *names = d->repcoefs_given ? rep_names : d->jkcoefs_given ? jk_names : nullptr;
    int32_t name_count = d->repcoefs_given ? 7 : d->jkcoefs_given ? 4 : 0;
    int32_t var = 0, hit = -1;
    for (int32_t k = 0; k < name_count && hit < 0; ++k)
      if (host_find_variable(ds, names[k], (int32_t)std::strlen(names[k]), &var, 0) == 0) hit = k;
    if (hit < 0) {
      host_issue_message(836, d->jkcoefs_given ? 330 : 1330);
      return RC_DATA_ERROR;
    }
    d->coef_var = descriptor(ds, var);
    if (!d->coef_var) {
      host_issue_message(836, d->jkcoefs_given ? 330 : 1330);
      return RC_DATA_ERROR;
    }
    var_name = d->coef_var->name;
    var_name_length = d->coef_var->name_length;
    if (d->jkcoefs_given && !d->repcoefs_given && d->bootstrap_requested)
      host_issue_message(836, 3332, var_name_length, var_name);
    // Entries 4 to 6 of rep_names are the JKCOEFS names. They are accepted for REPCOEFS, but with
    // a message naming the variable that was used.
    if (d->repcoefs_given && hit >= 4) host_issue_message(836, 1332, var_name_length, var_name);
    if (d->coef_var->var_type != VAR_TYPE_NUMERIC) {
      host_issue_message(836, coef_message(d, 3340, 1340), var_name_length, var_name);
      return RC_CONFLICT;
    }
    // The view delivers the column into d->coef_value, the same field for each row, so a reader
    // must copy the value out before it fetches the next row.
    if (host_create_row_view(ds, 1, &d->coef_row_view) != 0 ||
        host_define_view_column(d->coef_row_view, var, 0, &d->coef_value, 8, VALUE_KIND_RAW, 8, 0) != 0 ||
        host_finish_row_view(d->coef_row_view) != 0) {
      host_issue_message(836, coef_message(d, 310, 1310));
      return RC_DATA_ERROR;
    }
    // With BY variables the values differ by group, so this branch checks that the BY variables
    // agree, allocates the array and returns. The row view stays open because
    // read_group_coefficients reads through it, and the value checks at the end of this function
    // are made there instead.
    if (d->by_var_count != 0) {
      d->coef_by_group = 1;
      if (host_compare_by_vars(d->data_set, ds) != 0) {
        DsNameAttr name{};
        host_dataset_attr(ds, DSATTR_NAME, &name);
        host_issue_message(625, 14, (int32_t)d->data_set_name.length, d->data_set_name.text, (int32_t)name.length,
                           name.text);
        return RC_HOST_ERROR;
      }
      d->rep_coefficients = static_cast<double *>(alloc(pool, sizeof(double) * (size_t)R, &failed));
      return failed ? RC_OUT_OF_MEMORY : 0;
    }
    int32_t rows = 0;
    if (host_dataset_attr(ds, DSATTR_ROWS_INT32, &rows) != 0) {
      host_issue_message(836, coef_message(d, 310, 1310));
      return RC_DATA_ERROR;
    }
    if (rows < 1) {
      host_issue_message(836, coef_message(d, 320, 1320));
      return RC_DATA_ERROR;
    }
    // Fewer rows than replicates are refused, except for one row, which serves for all. For R =
    // 10, a data set of 7 rows fails, while one of 12 passes and its first 10 rows are used.
    if (rows < R && rows != 1) {
      host_issue_message(836, coef_message(d, 301, 1301), R);
      return RC_CONFLICT;
    }
    n = rows < R ? rows : R;
    d->rep_coefficients = static_cast<double *>(alloc(pool, sizeof(double) * (size_t)R, &failed));
    if (failed) return RC_OUT_OF_MEMORY;
    HostRequest req;
    for (int32_t r = 0; r < n; ++r) {
      if (!reader_next_row(ds, &req) || host_fill_row_view(d->coef_row_view, nullptr) != 0) {
        host_issue_message(836, coef_message(d, 320, 1320));
        return RC_DATA_ERROR;
      }
      if (std::isnan(d->coef_value)) {
        host_issue_message(836, coef_message(d, 321, 1321), var_name_length, var_name);
        return RC_DATA_ERROR;
      }
      d->rep_coefficients[r] = d->coef_value;
    }
    host_release_row_view(d->coef_row_view);
    d->coef_row_view = nullptr;
  }
  // Checks of the values.
  if (n == 1) {
    // One value stands for all replicates. It is checked before it is copied over the array, so a
    // negative value gives one message and not R of them.
    double v = d->rep_coefficients[0];
    if (v < 0) {
      host_issue_message(836, coef_message(d, 303, 1303), v);
      return RC_CONFLICT;
    }
    for (int32_t i = 0; i < R; ++i) d->rep_coefficients[i] = v;
  } else {
    // The loop goes on after a negative value, so that the user sees all of them in one run before
    // the step is refused. Positions in the messages count from 1.
    bool negative = false;
    for (int32_t i = 0; i < n; ++i) {
      double v = d->rep_coefficients[i];
      if (v >= 0) continue;
      negative = true;
      if (numbers) host_issue_message(836, coef_message(d, 302, 1302), v, i + 1);
      else host_issue_message(836, coef_message(d, 312, 1312), i + 1, var_name_length, var_name, v);
    }
    if (negative) return RC_CONFLICT;
  }
  return 0;
}

// Takes over the user's replicate weights: it checks the list, settles the degrees of freedom and
// binds one column per variable. The number of variables becomes replicate_count, which the
// coefficients and the later steps rely on.
int32_t read_replicate_weights(Options &o) {
  DesignContext *d = o.d;
  if (!o.present(opt_repweights_cell)) return 0;
  bool failed = false;
  // Set when there is no WEIGHT variable. read_design_variables then makes no weight entry, so the
  // levelizers linked afterwards carry none.
  d->repwt_as_weights = o.present(opt_weight_cell) ? 0 : 1;
  d->repweights = 1;
  StatementValue *c = o.cell(opt_repweights_cell);
  int32_t listed = o.count(opt_repweights_cell);
  int32_t *vars = o.vars(opt_repweights_cell);
  int32_t kept = vars ? remove_duplicate_ints(vars, listed) : 0;
  if (kept < 0) return RC_CONFLICT;
  if (vars) c->value.count = kept;
  // A repeated variable is an error here, unlike in the design statements, where repeats are
  // dropped quietly. Of 5 names with one repeated, 4 are kept, and 4 < 5 ends the step.
  if (kept < listed) {
    host_issue_message(836, 362);
    return RC_CONFLICT;
  }
  if (kept == 0) {
    if (d->procedure_code != PROCCODE_BELVADIR) host_issue_message(626, 120);
    return RC_CONFLICT;
  }
  d->replicate_count = kept;
  if (kept < 2) {
    host_issue_message(836, 2070);
    return RC_CONFLICT;
  }
  if (o.present(opt_df_cell)) {
    d->df_given = 1;
    d->repwt_df = o.number(opt_df_cell);
  } else {
    d->df_given = 0;
    // Without DF= the degrees of freedom are the number of replicate weights.
    d->repwt_df = kept;
  }
  // Written as a negated >= so that a missing DF= value, which compares false, is refused as well.
  if (!(d->repwt_df >= kTinyDf)) {
    host_issue_message(836, 200);
    return RC_CONFLICT;
  }
  int32_t R = kept;
  // The three arrays run in parallel, with the replicate as their index. One check after the last
  // allocation covers them.
  d->repwt_descriptors = static_cast<VarDescriptor **>(alloc(d->pool, sizeof(VarDescriptor *) * (size_t)R, &failed));
  d->repwt_values = static_cast<double *>(alloc(d->pool, sizeof(double) * (size_t)R, &failed));
  d->repwt_var_numbers = static_cast<int32_t *>(alloc(d->pool, sizeof(int32_t) * (size_t)R, &failed));
  if (failed) return RC_OUT_OF_MEMORY;
  d->repwt_count = R;
  if (host_create_row_view(d->data_set, R, &d->repwt_row_view) != 0) {
    host_report_status(nullptr, HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  for (int32_t i = 0; i < R; ++i) {
    VarDescriptor *desc = descriptor(d->data_set, vars[i]);
    if (!desc) {
      host_report_status(nullptr, HOSTST_NO_VARIABLE);
      return RC_HOST_ERROR;
    }
    d->repwt_descriptors[i] = desc;
    if (desc->var_type != VAR_TYPE_NUMERIC) {
      host_issue_message(836, 2060, (int32_t)desc->name_length, desc->name);
      return RC_CONFLICT;
    }
    // Column i is bound to the address of repwt_values[i], so a filled view leaves a row's weights
    // in replicate order. The array must stay where it is for as long as the view is in use.
    if (host_define_view_column(d->repwt_row_view, vars[i], 0, &d->repwt_values[i], 8, VALUE_KIND_RAW, 8, 0) != 0) {
      host_report_status(nullptr, HOSTST_FAILED);
      return RC_HOST_ERROR;
    }
    d->repwt_var_numbers[i] = vars[i];
  }
  if (host_finish_row_view(d->repwt_row_view) != 0) {
    host_report_status(nullptr, HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  return read_coefficients(o);
}

// Settles the method when replicate weights are given, then decides which output data sets the
// step writes. It must come after read_replicate_weights, since given coefficients can already
// have changed the method, and both the weights output and the coefficients output depend on it.
int32_t resolve_repweight_method(Options &o) {
  DesignContext *d = o.d;
  int32_t rc = 0;
  if (d->repweights) {
    // Replicate weights cannot serve Taylor, so asking for both is refused. With no method given,
    // Taylor is just the preset value, and the branch below replaces it with the jackknife.
    if (d->method_given && d->method == VARMETHOD_TAYLOR) {
      host_issue_message(836, 222);
      return RC_HOST_ERROR;
    }
    if (!d->method_given) {
      if (!d->rep_coefficients && d->procedure_code != PROCCODE_OTHER) host_issue_message(626, 114);
      d->method = VARMETHOD_JACKKNIFE;
    }
    // Under VARMETHOD=BOOTSTRAP the coefficients have made the method the
    // jackknife; without them the bootstrap step makes it BRR.
    if (o.slot(opt_weight_cell) != OPTION_SLOT_NONE) {
      if (!o.present(opt_weight_cell)) {
        d->no_weight_statement = 1;
        if (d->procedure_code != PROCCODE_BELVADIR) host_issue_message(836, 360);
      } else {
        d->no_weight_statement = 0;
      }
    }
    // For a procedure without this option the value stays at the 1 that init_design_context gave
    // it, so negative replicate weights are rejected by default.
    if (o.slot(opt_allow_negative_bit) != OPTION_SLOT_NONE) d->reject_negative_repwts = o.bit(opt_allow_negative_bit) ? 0 : 1;
  }
  // Output data sets.
  d->psweights_out = o.present(opt_psweights_out_cell) ? o.data_set(opt_psweights_out_cell) : nullptr;
  // Under Taylor there are no replicate weights to write, so OUTWEIGHTS= is treated as not given.
  HostDataSet *out = d->method != VARMETHOD_TAYLOR && o.present(opt_outweights_cell) ? o.data_set(opt_outweights_cell)
                                                                                      : nullptr;
  bool poststrata = o.present(opt_poststrata_cell);
  // Writing out weights that the user supplied is refused, unless poststratification is asked for
  // as well.
  if (out && d->repweights && !poststrata) {
    d->repwt_output = 1;
    d->repwt_out_data_set = out;
    host_issue_message(626, 117);
    return RC_CONFLICT;
  }
  // Four outcomes follow. Without the poststratified data set, OUTWEIGHTS= alone decides. With
  // both, OUTWEIGHTS= wins and the other is dropped with a warning. Under Taylor the
  // poststratified data set keeps its own role. Under a replication method it becomes the
  // replicate-weight output, and psweights_out is emptied so that the data set does not hold two
  // roles.
  HostDataSet *ps = d->psweights_out;
  if (!ps) {
    d->repwt_output = out ? 1 : 0;
    d->repwt_out_data_set = out;
  } else {
    if (out) {
      d->repwt_output = 1;
      d->repwt_out_data_set = out;
      DsNameAttr kept{}, dropped{};
      // A name that cannot be read is reset to length 0 and null text, and the message below then
      // prints an empty string in its place.
      if (host_dataset_attr(out, DSATTR_NAME, &kept) != 0 || !kept.text) kept = DsNameAttr{};
      if (host_dataset_attr(ps, DSATTR_NAME, &dropped) != 0 || !dropped.text) dropped = DsNameAttr{};
      host_issue_message(836, 541, (int32_t)kept.length, kept.text ? kept.text : "", (int32_t)dropped.length,
                         dropped.text ? dropped.text : "");
      rc = warn(rc);
      // Ignored: the host forgets it as an output of the step.
      host_ignore_output_dataset(ps);
      d->psweights_out = nullptr;
      o.clear(opt_psweights_out_cell);
    } else if (d->method == VARMETHOD_TAYLOR) {
      d->repwt_output = 0;
      d->repwt_out_data_set = nullptr;
    } else {
      d->repwt_out_data_set = ps;
      d->repwt_output = 1;
      d->psweights_out = nullptr;
      o.clear(opt_psweights_out_cell);
    }
    if (d->repweights) host_issue_message(836, 542);
  }
  // The coefficients output goes with the jackknife alone. This test has to follow the choice of
  // method above, which may have just set the jackknife.
  if (o.present(opt_outjkcoefs_cell) && d->method == VARMETHOD_JACKKNIFE) {
    d->jkcoef_out_data_set = o.data_set(opt_outjkcoefs_cell);
  } else {
    d->jkcoef_out_data_set = nullptr;
  }
  d->jkcoef_output = d->jkcoef_out_data_set ? 1 : 0;
  return rc;
}

// ---------------------------------------------------------------------------
// Design variables and levelizers.

struct Lists {
  // Points into the statement's own list and is not a copy.
  int32_t *poststrata = nullptr;
  int32_t poststrata_count = 0;
  int32_t missing = 0;  // missing values form levels of their own
};

// Repeated variables are dropped and the shorter count is written back to the cell. An empty list
// gives a warning and clears the cell, so that resolve_repweight_method, which tests the same
// cell, sees no poststratification.
int32_t read_poststrata(Options &o, Lists &lists) {
  DesignContext *d = o.d;
  if (!o.present(opt_poststrata_cell)) return 0;
  int32_t *vars = o.vars(opt_poststrata_cell);
  int32_t kept = vars ? remove_duplicate_ints(vars, o.count(opt_poststrata_cell)) : 0;
  if (kept < 0) return RC_CONFLICT;
  if (kept == 0) {
    host_issue_message(836, 2254);
    o.clear(opt_poststrata_cell);
    d->poststrata = 0;
    return RC_WARNING;
  }
  o.cell(opt_poststrata_cell)->value.count = kept;
  d->poststrata = 1;
  lists.poststrata = vars;
  lists.poststrata_count = kept;
  return 0;
}

Levelizer *new_levelizer(DesignContext *d, bool *failed) {
  auto *lev = static_cast<Levelizer *>(alloc(d->pool, sizeof(Levelizer), failed));
  return lev;
}

// Copies the pointers to the WEIGHT and FREQ entries as they stand, so those entries must be made
// first. Without the statements the pointers carry over whatever the context holds.
void link_levelizer(DesignContext *d, Levelizer *lev) {
  lev->owner = d;
  lev->weights = d->weight_entry;
  lev->frequency = d->freq_entry;
}

// Builds up to three levelizers: one for the strata, one for the PSUs, and a design levelizer when
// there is no PSU levelizer. The weight and frequency entries come first because link_levelizer
// hands them on. With replicate weights, STRATA and CLUSTER are reported and ignored, since the
// design is already in the weights.
int32_t read_design_variables(Options &o, Lists &lists) {
  DesignContext *d = o.d;
  bool failed = false;
  int32_t rc = 0;
  int32_t keep = d->procedure_code == PROCCODE_ORVANTIS || d->procedure_code == PROCCODE_BELVADIR;
  // WEIGHT and FREQ.
  if (!d->repwt_as_weights && o.count(opt_weight_cell) >= 1) {
    d->weight_entry = static_cast<VarEntry *>(alloc(d->pool, sizeof(VarEntry), &failed));
    if (failed) return RC_OUT_OF_MEMORY;
    d->weight_entry->var = descriptor(d->data_set, o.vars(opt_weight_cell)[0]);
  }
  if ((d->procedure_code == PROCCODE_DUNMARROW || d->procedure_code == PROCCODE_BELVADIR) &&
      o.count(opt_freq_cell) >= 1) {
    d->freq_entry = static_cast<VarEntry *>(alloc(d->pool, sizeof(VarEntry), &failed));
    if (failed) return RC_OUT_OF_MEMORY;
    d->freq_entry->var = descriptor(d->data_set, o.vars(opt_freq_cell)[0]);
  }
  // STRATA.
  int32_t *strata = nullptr;
  int32_t strata_count = 0;
  if (o.present(opt_strata_cell)) {
    if (d->repweights) {
      host_issue_message(836, 226);
      rc = warn(rc);
      d->jk_stratified = 0;
    } else if (o.count(opt_strata_cell) == 0) {
      // An empty STRATA statement is an error for BRR, which needs strata. For the other methods
      // it is a warning and the statement is dropped.
      if (d->method == VARMETHOD_BRR) {
        host_issue_message(836, 2250);
        return RC_CONFLICT;
      }
      host_issue_message(836, 2252);
      rc = warn(rc);
      o.clear(opt_strata_cell);
      d->jk_stratified = 0;
    } else {
      d->strata_levelizer = new_levelizer(d, &failed);
      if (failed) return RC_OUT_OF_MEMORY;
      strata = o.vars(opt_strata_cell);
      strata_count = remove_duplicate_ints(strata, o.count(opt_strata_cell));
      if (strata_count <= 0) return RC_CONFLICT;
      o.cell(opt_strata_cell)->value.count = strata_count;
      d->strata_var_numbers = static_cast<int32_t *>(alloc(d->pool, sizeof(int32_t) * (size_t)strata_count, &failed));
      if (failed) return RC_OUT_OF_MEMORY;
      // The context keeps its own copy of the variable numbers, separate from the statement's
      // list.
      std::memcpy(d->strata_var_numbers, strata, sizeof(int32_t) * (size_t)strata_count);
      int32_t st = create_variable_levelizer(d->strata_levelizer, d->pool, d->data_set, strata_count, strata,
                                             lists.missing, ORDER_FORMATTED, 0, keep, lists.poststrata_count,
                                             lists.poststrata, d->order_letter);
      if (st == RC_OUT_OF_MEMORY) return st;
      if (st != 0) return RC_HOST_ERROR;
      link_levelizer(d, d->strata_levelizer);
      d->design_class_count = d->strata_levelizer->design->class_count;
      d->strata_var_count = strata_count;
    }
  } else {
    d->jk_stratified = 0;
  }
  // Catches the paths above that left no strata levelizer, so that a stratified jackknife is not
  // asked for without strata.
  if (!d->strata_levelizer) d->jk_stratified = 0;
  // Covers BRR with no STRATA statement at all; the empty statement was handled above. Supplied
  // replicate weights lift the requirement.
  if (d->method == VARMETHOD_BRR && !d->strata_levelizer && !d->repweights) {
    host_issue_message(836, 2250);
    return RC_CONFLICT;
  }
  // CLUSTER.
  if (o.present(opt_cluster_cell)) {
    if (d->repweights) {
      host_issue_message(836, 227);
      rc = warn(rc);
    } else if (o.count(opt_cluster_cell) == 0) {
      host_issue_message(836, 2253);
      rc = warn(rc);
      o.clear(opt_cluster_cell);
    } else {
      StatementValue *c = o.cell(opt_cluster_cell);
      int32_t *cluster = o.vars(opt_cluster_cell);
      int32_t cluster_count = remove_duplicate_ints(cluster, c->value.count);
      if (cluster_count <= 0) return RC_CONFLICT;
      c->value.count = cluster_count;
      // Cluster codes may repeat from stratum to stratum, so a PSU is identified by the strata
      // variables followed by the cluster variables. With strata {5} and cluster {7, 8} the
      // combined list is {5, 7, 8} and its count is 3; cluster 1 of one stratum then differs from
      // cluster 1 of another.
      if (d->strata_levelizer) {
        int32_t total = strata_count + cluster_count;
        auto *combined = static_cast<int32_t *>(alloc(d->pool, sizeof(int32_t) * (size_t)total, &failed));
        if (failed) return RC_OUT_OF_MEMORY;
        std::memcpy(combined, strata, sizeof(int32_t) * (size_t)strata_count);
        std::memcpy(combined + strata_count, cluster, sizeof(int32_t) * (size_t)cluster_count);
        // The cell now holds the combined list, so a later reader of the CLUSTER cell gets the
        // strata variables too. psu_var_count below counts them as well.
        c->items = combined;
        c->value.count = total;
        cluster = combined;
        cluster_count = total;
      }
      d->psu_levelizer = new_levelizer(d, &failed);
      if (failed) return RC_OUT_OF_MEMORY;
      int32_t st = create_variable_levelizer(d->psu_levelizer, d->pool, d->data_set, cluster_count, cluster,
                                             lists.missing, ORDER_FORMATTED, 0, keep, lists.poststrata_count,
                                             lists.poststrata, d->order_letter);
      if (st == RC_OUT_OF_MEMORY) return st;
      if (st != 0) return RC_HOST_ERROR;
      link_levelizer(d, d->psu_levelizer);
      d->psu_var_count = cluster_count;
      d->design_class_count = d->psu_levelizer->design->class_count;
      // The PSU levels already carry the strata, so no design levelizer is made and the design's
      // class count is that of the PSU levelizer.
      if (!d->repweights) {
        d->design_levelizer = nullptr;
        return rc;
      }
    }
  }
  // The design levelizer: no PSU levelizer, or replicate weights in use.
  d->design_levelizer = new_levelizer(d, &failed);
  if (failed) return RC_OUT_OF_MEMORY;
  int32_t st = 0;
  if (d->strata_levelizer) {
    st = create_variable_levelizer(d->design_levelizer, d->pool, d->data_set, strata_count, strata, lists.missing,
                                   d->order_letter, 0, keep, lists.poststrata_count, lists.poststrata,
                                   d->order_letter);
  } else if (lists.poststrata_count > 0) {
    st = create_variable_levelizer(d->design_levelizer, d->pool, d->data_set, 0, nullptr, lists.missing,
                                   d->order_letter, 0, keep, lists.poststrata_count, lists.poststrata,
                                   d->order_letter);
  } else {
    // With neither strata nor poststrata there are no variables, and create_variable_levelizer
    // would return 0 without making a head or a design. They are made here by hand, because the
    // class count is read from the design right after.
    Levelizer *lev = d->design_levelizer;
    lev->head = static_cast<LevelizerHead *>(alloc(d->pool, sizeof(LevelizerHead), &failed));
    lev->design = static_cast<DesignSpec *>(alloc(d->pool, sizeof(DesignSpec), &failed));
    if (failed) return RC_OUT_OF_MEMORY;
    lev->head->reader = d->data_set;
    lev->head->pool = d->pool;
    lev->design->flags = DESIGN_NO_NAMES | DESIGN_NO_STANDARDIZE | DESIGN_NO_INTERCEPT;
    lev->design->flags5 = DESIGN5_KEEP_MISSING;
    lev->design->default_order = d->order_letter;
    lev->design->default_param = PARAM_EFF;
    lev->design->default_reference = REFLEV_LAST;
    lev->design->default_missing_level = lists.missing;
  }
  if (st == RC_OUT_OF_MEMORY) return st;
  if (st != 0) return RC_HOST_ERROR;
  link_levelizer(d, d->design_levelizer);
  d->design_class_count = d->design_levelizer->design->class_count;
  return rc;
}

// The two PROC-statement options that the design keeps only for the
// bootstrap or the DOMAIN-with-RATIO file.
int32_t check_proc_options(Options &o) {
  // Drops two options that do not apply to the chosen method and reports each with the method's
  // label. The slots hold 0 or 1 by now, so they are compared directly and not through bit().
  DesignContext *d = o.d;
  int32_t rc = 0;
  if (d->domain_ratio_file || d->method == VARMETHOD_BOOTSTRAP) return 0;
  if (d->option_slots[opt_proc_a_bit] == 1) {
    host_issue_message(836, 230, method_label(d->method));
    d->option_slots[opt_proc_a_bit] = 0;
    rc = RC_WARNING;
  }
  if (d->option_slots[opt_proc_b_bit] == 1) {
    host_issue_message(836, 232, method_label(d->method));
    d->option_slots[opt_proc_b_bit] = 0;
    rc = RC_WARNING;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Bootstrap and BRR options.

int32_t read_mh_data_set(Options &o, HostDataSet *ds) {
  // Prepares the sample sizes per stratum from a data set. It builds a levelizer whose class
  // variables mirror those of the strata levelizer, with the size variable as its frequency, so
  // that strata can be matched by their level texts. It therefore needs the strata levelizer from
  // read_design_variables.
  DesignContext *d = o.d;
  bool failed = false;
  d->nsize_data_set = ds;
  DsNameAttr name{};
  if (!ds || host_dataset_attr(ds, DSATTR_NAME, &name) != 0 || !name.text) {
    host_issue_message(836, 2278);
    return RC_SETUP_FAILED;
  }
  // One byte more than the name's length, for the terminator added below.
  d->nsize_data_set_name = static_cast<char *>(alloc(d->pool, (size_t)name.length + 1, &failed));
  if (failed) return RC_OUT_OF_MEMORY;
  std::memcpy(d->nsize_data_set_name, name.text, (size_t)name.length);
  d->nsize_data_set_name[name.length] = '\0';
  d->nsize_data_set_name_len = name.length;
  const char *set = d->nsize_data_set_name;
  int32_t set_len = d->nsize_data_set_name_len;
  if (d->strata_var_count == 0 || !d->strata_levelizer) {
    host_issue_message(836, 5346, set_len, set);
    return RC_CONFLICT;
  }
  int32_t vars = 0, nobs = 0;
  if (host_open_dataset(ds, &vars) != 0 || host_prepare_dataset(ds) != 0 ||
      host_dataset_attr(ds, DSATTR_NOBS, &nobs) != 0 || nobs == 0) {
    host_issue_message(836, 2258, set_len, set);
    return RC_SETUP_FAILED;
  }
  int32_t var = 0;
  // _NSIZE_ is looked for first, and SAMPLESIZE serves when it is not there.
  if (host_find_variable(ds, "_NSIZE_", 7, &var, 0) != 0 && host_find_variable(ds, "SAMPLESIZE", 10, &var, 0) != 0) {
    host_issue_message(836, 2259, set_len, set);
    return RC_CONFLICT;
  }
  d->nsize_var = descriptor(ds, var);
  if (!d->nsize_var) {
    host_issue_message(836, 2259, set_len, set);
    return RC_CONFLICT;
  }
  if (d->nsize_var->var_type != VAR_TYPE_NUMERIC) {
    host_issue_message(836, 5340, (int32_t)d->nsize_var->name_length, d->nsize_var->name, set_len, set);
    return RC_SETUP_FAILED;
  }
  // A levelizer over the sample-size data set with the STRATA variables as
  // its class variables and the sample size as its frequency.
  Levelizer *lev = new_levelizer(d, &failed);
  if (failed) return RC_OUT_OF_MEMORY;
  lev->head = static_cast<LevelizerHead *>(alloc(d->pool, sizeof(LevelizerHead), &failed));
  lev->design = static_cast<DesignSpec *>(alloc(d->pool, sizeof(DesignSpec), &failed));
  lev->frequency = static_cast<VarEntry *>(alloc(d->pool, sizeof(VarEntry), &failed));
  DesignSpec *strata_design = d->strata_levelizer->design;
  int32_t k = d->strata_var_count;
  ClassVarSpec *classes = static_cast<ClassVarSpec *>(alloc(d->pool, sizeof(ClassVarSpec) * (size_t)k, &failed));
  auto *effect = static_cast<EffectSpec *>(alloc(d->pool, sizeof(EffectSpec), &failed));
  // One block serves two arrays: the first k entries are the member indexes and the next k the
  // strides.
  auto *members = static_cast<int32_t *>(alloc(d->pool, sizeof(int32_t) * 2 * (size_t)k, &failed));
  auto *values = static_cast<EffectRowValue *>(alloc(d->pool, sizeof(EffectRowValue), &failed));
  if (failed) return RC_OUT_OF_MEMORY;
  lev->head->reader = ds;
  lev->head->pool = d->pool;
  lev->owner = d;
  lev->frequency->var = d->nsize_var;
  DesignSpec *design = lev->design;
  design->flags = DESIGN_NO_NAMES | DESIGN_NO_STANDARDIZE | DESIGN_NO_INTERCEPT;
  design->flags5 = DESIGN5_KEEP_MISSING;
  design->default_order = ORDER_FORMATTED;
  design->default_reference = REFLEV_LAST;
  design->default_param = PARAM_EFF;
  design->default_missing_level = strata_design->default_missing_level;
  design->class_vars = classes;
  design->class_count = k;
  DsNameAttr data_name{};
  host_dataset_attr(d->data_set, DSATTR_NAME, &data_name);
  // The STRATA variables are found by name, in the order of the strata design. Order, offset,
  // justification and the missing-level setting are copied from there, so that both levelizers lay
  // out their level texts alike.
  for (int32_t i = 0; i < k; ++i) {
    const ClassVarSpec &s = strata_design->class_vars[i];
    const VarDescriptor *sv = s.var;
    int32_t nv = 0;
    VarDescriptor *v = nullptr;
    if (host_find_variable(ds, sv->name, sv->name_length, &nv, 0) == 0) v = descriptor(ds, nv);
    if (!v) {
      host_issue_message(836, 5342, (int32_t)sv->name_length, sv->name, set_len, set);
      return RC_CONFLICT;
    }
    v->var_number = nv;
    ClassVarSpec &c = classes[i];
    c.var = v;
    c.keep_justification = s.keep_justification;
    c.order = s.order;
    c.offset = s.offset;
    c.width = level_text_width(v);
    c.param = PARAM_EFF;
    c.reference = REFLEV_LAST;
    c.missing_level = s.missing_level;
    // Type and text width must agree, or the copied offsets would not fit the texts. A character
    // stratum of length 8 in one data set and 10 in the other, both without formats, is refused.
    if (v->var_type != sv->var_type || c.width != s.width) {
      host_issue_message(836, 5344, (int32_t)sv->name_length, sv->name, (int32_t)data_name.length, data_name.text,
                         set_len, set);
      return RC_SETUP_FAILED;
    }
  }
  design->max_class_width = strata_design->max_class_width;
  design->total_class_width = strata_design->total_class_width;
  for (int32_t i = 0; i < k; ++i) members[i] = i;
  effect->class_members = members;
  effect->crossed_members = members;
  effect->strides = members + k;
  effect->class_member_count = k;
  effect->crossed_count = k;
  design->effects = effect;
  design->effect_count = 1;
  design->effect_values = values;
  // Stored last, so that a failed check above leaves nsize_levelizer at the null that
  // read_bootstrap_options gave it.
  d->nsize_levelizer = lev;
  return 0;
}

// Reads REPS=, SEED= and MH= when the bootstrap was requested. With supplied replicate weights
// nothing is resampled, so these options are reported as ignored and no generator is made. It runs
// after read_design_variables because an MH= data set needs the strata levelizer.
int32_t read_bootstrap_options(Options &o) {
  DesignContext *d = o.d;
  int32_t rc = 0;
  bool failed = false;
  d->mh_values = nullptr;
  d->mh_count = 0;
  d->mh_single = 0;
  d->nsize_levelizer = nullptr;
  // Still being the bootstrap here means that no coefficients were given, as they would have made
  // it the jackknife. The weights are then handled as BRR, and read_brr_options, called next, sees
  // that method.
  if (d->method == VARMETHOD_BOOTSTRAP && d->repweights) d->method = VARMETHOD_BRR;
  bool ignored = d->repweights && d->bootstrap_requested;
  if (!d->bootstrap_requested) return 0;
  // REPS=.
  if (o.present(opt_boot_reps_cell)) {
    if (ignored) {
      host_issue_message(836, 210);
      rc = warn(rc);
    } else {
      double v = o.number(opt_boot_reps_cell);
      // Tested on the double before truncation, so that the message shows the number as written.
      // The limit is 1 << 20, or 1048576.
      if (v > kMaxReplicates) {
        host_issue_message(836, 2264, v, kMaxReplicates);
        return RC_CONFLICT;
      }
      // The fraction is dropped before the minimum is tested: 2.7 becomes 2 and passes, 1.9
      // becomes 1 and is refused, and a missing value becomes 0 and is refused.
      d->replicate_count = truncate_int(v);
      if (d->replicate_count < 2) {
        host_issue_message(836, 2260, v);
        return RC_CONFLICT;
      }
    }
  } else if (!ignored) {
    // The default number of bootstrap replicates when REPS= is not given.
    d->replicate_count = 250;
  }
  // SEED=.
  d->seed = 0;
  if (o.present(opt_seed_cell) && ignored) {
    if (d->procedure_code != PROCCODE_OTHER) {
      host_issue_message(836, 215);
      rc = warn(rc);
    }
  } else {
    if (o.present(opt_seed_cell)) {
      double v = o.number(opt_seed_cell);
      // An unusable seed gives a message but no warning code, and the seed stays 0 as if it had
      // not been given. 12.5 is reported as not whole, 3e9 as too large, and -4 as not positive.
      if (std::isnan(v) || v - std::floor(v) > kIntegerTolerance) host_issue_message(836, 218, v);
      else if (v > 2147483647.0) host_issue_message(836, 219, v);
      else if (v <= 0) host_issue_message(836, 217, v);
      else d->seed = (int32_t)v;
    }
    if (!ignored) {
      d->rng_stream = create_seeded_generator(d->seed);
      if (!d->rng_stream) return RC_OUT_OF_MEMORY;
      // Without a usable seed the generator's own seed is taken back into the context, so that the
      // step holds the seed its stream really started from.
      if (d->seed < 1) d->seed = (int32_t)d->rng_stream->seed;
    }
  }
  // MH=.
  if (!d->mh_given) return rc;
  if (ignored) {
    host_issue_message(836, 216);
    return warn(rc);
  }
  // The data set is looked at first, so the values cell is not read when both are present.
  if (o.present(opt_mh_data_cell)) {
    int32_t st = read_mh_data_set(o, o.data_set(opt_mh_data_cell));
    if (st != 0) return st;
    return rc;
  }
  StatementValue *c = o.cell(opt_mh_values_cell);
  if (!c || c->value_kind == STMT_VALUE_NONE) return rc;
  // Sample sizes that are not whole numbers of at least 1 are data errors.
  if (c->value_kind == STMT_VALUE_NUMBER) {
    const double m = c->value.number;
    // A count of -2 marks a single size, held in mh_single, and tells it from a list, whose length
    // is the count.
    d->mh_count = -2;
    d->mh_single = truncate_int(m);
    // The fraction is tested first, so 2.5 and 0.5 are both reported as not whole, while 0 falls
    // to the minimum check below. A missing value skips this test and fails that one, because it
    // is written as a negated >=.
    if (!std::isnan(m) && m - std::floor(m) > kIntegerTolerance) {
      host_issue_message(836, 5356, m);
      return RC_DATA_ERROR;
    }
    if (!(m >= 1)) {
      host_issue_message(836, 2256, m);
      return RC_DATA_ERROR;
    }
    return rc;
  }
  int32_t n = c->value.count;
  const double *v = static_cast<const double *>(c->items);
  d->mh_count = n;
  d->mh_values = static_cast<double *>(alloc(d->pool, sizeof(double) * (size_t)(n > 0 ? n : 1), &failed));
  if (failed) return RC_OUT_OF_MEMORY;
  for (int32_t i = 0; i < n; ++i) {
    d->mh_values[i] = v[i];
    // A missing value inside a list is kept as missing and is no error, unlike a single missing
    // size.
    if (std::isnan(v[i])) continue;
    if (v[i] - std::floor(v[i]) > kIntegerTolerance) {
      host_issue_message(836, 5356, v[i]);
      return RC_DATA_ERROR;
    }
    if (v[i] < 1) {
      host_issue_message(836, 2256, std::trunc(v[i]));
      return RC_DATA_ERROR;
    }
  }
  return rc;
}

int32_t read_fay(Options &o) {
  DesignContext *d = o.d;
  if (!d->fay_requested) {
    d->fay_coefficient = 0;
    return 0;
  }
  // The option without a value means 0.5. Without the option at all the coefficient is 0, set
  // above.
  d->fay_coefficient = o.present(opt_fay_cell) ? o.number(opt_fay_cell) : 0.5;
  // The negated comparison also refuses a missing value. A coefficient such as 0.9999995 passes
  // here and is stopped by the limit below.
  if (!(d->fay_coefficient < 1)) {
    host_issue_message(836, 2262, d->fay_coefficient);
    return RC_CONFLICT;
  }
  // A replicate's deviations are of size 1 - rho: so close to 1 they are
  // formed from the last digits of the weights alone.
  if (d->fay_coefficient > kFayLimit) {
    host_issue_message(836, 2263, d->fay_coefficient, kFayLimit);
    return RC_CONFLICT;
  }
  return 0;
}

// Settles the number of BRR replicates from REPS=, from the rows of a HADAMARD= data set, or from
// both. With supplied replicate weights these options have no effect, so they are reported with a
// warning and nothing is read.
int32_t read_brr_options(Options &o) {
  DesignContext *d = o.d;
  int32_t rc = 0;
  if (d->repweights) {
    if (d->method != VARMETHOD_BRR) return 0;
    if (o.present(opt_brr_reps_cell)) {
      host_issue_message(836, 210);
      rc = warn(rc);
    }
    if (d->option_slots[opt_printh_bit] == 1) {
      d->option_slots[opt_printh_bit] = 0;
      host_issue_message(836, 212);
      rc = warn(rc);
    }
    if (o.present(opt_hadamard_cell)) {
      host_issue_message(836, 214);
      rc = warn(rc);
    }
    return rc;
  }
  if (d->method != VARMETHOD_BRR) return 0;
  d->replicate_count = 0;
  d->hadamard_data_set = nullptr;
  if (o.present(opt_brr_reps_cell)) {
    double v = o.number(opt_brr_reps_cell);
    if (v > kMaxReplicates) {
      host_issue_message(836, 2264, v, kMaxReplicates);
      return RC_CONFLICT;
    }
    d->replicate_count = truncate_int(v);
    if (d->replicate_count < 2) {
      host_issue_message(836, 2260, v);
      return RC_CONFLICT;
    }
  }
  if (!o.present(opt_hadamard_cell)) {
    // With neither REPS= nor HADAMARD= the count is -1, which marks it as still open. Code that
    // sizes arrays by replicate_count has to deal with this value first.
    if (d->replicate_count == 0) d->replicate_count = -1;
    return rc;
  }
  HostDataSet *ds = o.data_set(opt_hadamard_cell);
  d->hadamard_data_set = ds;
  DsNameAttr name{};
  if (!ds || host_dataset_attr(ds, DSATTR_NAME, &name) != 0 || !name.text) {
    host_issue_message(836, 2268);
    return RC_DATA_ERROR;
  }
  d->hadamard_name.length = name.length;
  d->hadamard_name.text = name.text;
  int32_t vars = 0;
  if (host_open_dataset(ds, &vars) != 0) {
    host_issue_message(836, 2270, (int32_t)name.length, name.text);
    return RC_DATA_ERROR;
  }
  d->hadamard_var_count = vars;
  if (host_prepare_dataset(ds) != 0) return RC_DATA_ERROR;
  if (host_dataset_attr(ds, DSATTR_NOBS, &d->hadamard_width) != 0) {
    host_issue_message(836, 2270, (int32_t)name.length, name.text);
    return RC_DATA_ERROR;
  }
  int32_t rows = 0;
  if (host_dataset_attr(ds, DSATTR_ROWS_INT32, &rows) != 0) {
    host_issue_message(836, 2280, (int32_t)name.length, name.text);
    return RC_DATA_ERROR;
  }
  // The matrix's rows give the count when REPS= is absent, which makes the two comparisons below
  // equal and silent.
  if (!o.present(opt_brr_reps_cell)) {
    host_issue_message(836, 2285, rows, (int32_t)name.length, name.text);
    d->replicate_count = rows;
  }
  // A matrix may have more rows than replicates, but not fewer. For 8 rows, REPS=4 passes with a
  // message and REPS=12 ends the step.
  if (d->replicate_count < rows) {
    host_issue_message(836, 2282, (int32_t)name.length, name.text, rows, d->replicate_count);
  } else if (d->replicate_count > rows) {
    host_issue_message(836, 2284, (int32_t)name.length, name.text, rows, d->replicate_count);
    return RC_HOST_ERROR;
  }
  // Needed for a count taken from the matrix: REPS= was checked above, but a matrix of one row
  // gets this far.
  if (d->replicate_count < 2) {
    host_issue_message(836, 2261, d->replicate_count);
    return RC_CONFLICT;
  }
  return rc;
}

// The steps after the output data sets, for every method but Taylor (and for
// Taylor with the DOMAIN-with-RATIO file).
int32_t read_replication_options(Options &o, Lists &lists) {
  // The order matters. The design variables come before the bootstrap options, whose MH= data set
  // is matched against the strata levelizer, and the bootstrap comes before BRR because it can
  // change the method to BRR. A code above RC_WARNING ends the set-up at once; otherwise the worst
  // code so far is carried on.
  DesignContext *d = o.d;
  int32_t rc = check_proc_options(o);
  int32_t st = read_fay(o);
  if (st > RC_WARNING) return st;
  rc = int_max(rc, st);
  st = read_design_variables(o, lists);
  if (st > RC_WARNING) return st;
  rc = int_max(rc, st);
  if (d->method == VARMETHOD_JACKKNIFE && d->jkcoef_output) {
    st = create_jkcoef_output(d);
    if (st > RC_WARNING) return st;
    rc = int_max(rc, st);
  }
  st = read_bootstrap_options(o);
  if (st > RC_WARNING) return st;
  rc = int_max(rc, st);
  st = read_brr_options(o);
  if (st > RC_WARNING) return st;
  return int_max(rc, st);
}

// Runs the whole set-up in a fixed order: flags and method, order letter, poststrata, replicate
// weights, output data sets, and last the options of replication. The levelizers come near the
// end, when the method is settled. Steps share their results through the context and by clearing
// cells of the statement.
int32_t design_steps(Options &o, int32_t order_code, int32_t missing_option) {
  DesignContext *d = o.d;
  StatementNode *node = o.node;
  int32_t rc = 0;
  // DATA= name.
  DsNameAttr name{};
  if (!d->data_set || host_dataset_attr(d->data_set, DSATTR_NAME, &name) != 0 || !name.text) {
    host_issue_message(836, 2269);
    return RC_DATA_ERROR;
  }
  d->data_set_name.length = name.length;
  d->data_set_name.text = name.text;
  d->method_given = o.bit(opt_method_bit);
  d->fay_requested = o.bit(opt_fay_bit);
  d->jk_stratified = 0;
  // The preset must stand before read_method runs, since that function changes the method only for
  // a replication method.
  d->method = VARMETHOD_TAYLOR;
  d->design_class_count = 0;
  d->jkcoefs_given = o.bit(opt_jkcoefs_bit);
  d->repcoefs_given = o.bit(opt_repcoefs_bit);
  d->mh_given = o.bit(opt_mh_bit);
  d->variance_factor = 1.0;
  // CENTER=: the replicate deviations are taken about the full-sample
  // estimate (SAMPLE, also when CENTER= is not given) or about the mean of
  // the replicate estimates (REPS).
  if (o.slot(opt_replicate_switch_cell) != OPTION_SLOT_NONE) {
    int32_t c = o.slot(opt_replicate_switch_cell);
    d->replicate_switch = node && c < node->value_count && node->values[c].value_kind == STMT_VALUE_NUMBER
                              ? truncate_int(node->values[c].value.number)
                              : 0;
  }
  if (d->jkcoefs_given && d->repcoefs_given) {
    host_issue_message(626, 578);
    return RC_CONFLICT;
  }
  read_method(o);
  if (d->procedure_code != PROCCODE_ORVANTIS) d->domain_ratio_file = 0;
  // The ORDER letter.
  switch (d->procedure_code) {
    case PROCCODE_ORVANTIS:
    case PROCCODE_DUNMARROW:
    case PROCCODE_BELVADIR:
      // These three procedures pass the order as a number: 1 is data order, -4 frequency order, 2
      // formatted order, and another number means internal order. The remaining procedures pass
      // the letter itself, and an unknown letter falls back to formatted order.
      d->order_letter = order_code == 1    ? ORDER_DATA
                        : order_code == -4 ? (d->procedure_code == PROCCODE_BELVADIR ? ORDER_FREQ_DATA : ORDER_FREQ)
                        : order_code == 2  ? ORDER_FORMATTED
                                           : ORDER_INTERNAL;
      break;
    default:
      d->order_letter = order_code == 'D' || order_code == 'F' || order_code == 'I' || order_code == 'M'
                            ? order_code
                            : ORDER_FORMATTED;
  }
  // The flag entries become flags.
  int flag_entries[] = {opt_debug_bit, opt_printh_bit, opt_proc_a_bit, opt_proc_b_bit};
  // From here on these slots hold the answers, 0 or 1, in place of the flag numbers from the
  // table. bit() has to run first, and exactly once for an entry: a second pass would take the 0
  // or 1 for a flag number.
  for (int e : flag_entries) d->option_slots[e] = o.bit(e) ? 1 : 0;
  if (d->procedure_code == PROCCODE_DUNMARROW) d->option_slots[opt_code3_bit] = o.bit(opt_code3_bit) ? 1 : 0;
  // Both options belong to BRR. Clearing fay_requested makes read_fay set the coefficient to 0 and
  // skip its checks for the other methods.
  if (d->method != VARMETHOD_BRR) {
    d->option_slots[opt_printh_bit] = 0;
    d->fay_requested = 0;
  }
  Lists lists;
  lists.missing = missing_option;
  int32_t st = read_poststrata(o, lists);
  if (st > RC_WARNING) return st;
  rc = int_max(rc, st);
  st = read_replicate_weights(o);
  if (st > RC_WARNING) return st;
  rc = int_max(rc, st);
  st = resolve_repweight_method(o);
  if (st > RC_WARNING) return st;
  rc = int_max(rc, st);
  // Taylor needs no replication options. Empty STRATA and CLUSTER statements are dropped here with
  // a warning, and since their cells are cleared, read_design_variables does not report them again
  // when the DOMAIN-with-RATIO file leads there.
  if (d->method == VARMETHOD_TAYLOR) {
    if (o.present(opt_strata_cell) && o.count(opt_strata_cell) == 0) {
      host_issue_message(836, 2252);
      rc = warn(rc);
      o.clear(opt_strata_cell);
    }
    if (o.present(opt_cluster_cell) && o.count(opt_cluster_cell) == 0) {
      host_issue_message(836, 2253);
      rc = warn(rc);
      o.clear(opt_cluster_cell);
    }
    if (!d->domain_ratio_file) return rc;
  }
  st = read_replication_options(o, lists);
  if (st > RC_WARNING) return st;
  return int_max(rc, st);
}

}  // namespace

extern "C" {

// Refills rep_coefficients for the current BY group from the matching group of the coefficients
// data set. It does nothing unless read_coefficients set coef_by_group, whose row view and array
// it uses.
int32_t read_group_coefficients(DesignContext *d) {
  d->rep_coefficient_count = 0;
  if (!d->coef_by_group) return 0;
  HostDataSet *ds = d->coef_data_set;
  const int32_t R = d->replicate_count;
  const VarDescriptor *var = d->coef_var;
  const int32_t name_length = var ? var->name_length : 0;
  const char *name = var ? var->name : "";
  if (!ds || !d->coef_row_view || !d->rep_coefficients || R < 1) {
    host_issue_message(836, coef_message(d, 320, 1320));
    return RC_DATA_ERROR;
  }
  // The rows of the data set's group with the BY values of the current one.
  HostRequest req;
  // When no group matches, no row is read, rows stays 0, and the step ends with the message below.
  // Rows beyond the first R are left unread, which keeps the writes inside the array.
  int32_t rows = 0;
  if (host_match_by_group(d->data_set, ds) == 0 && host_reader_reposition(ds, REPOS_GROUP_START) == 0)
    while (rows < R && reader_next_row(ds, &req)) {
      if (host_fill_row_view(d->coef_row_view, nullptr) != 0) {
        host_issue_message(836, coef_message(d, 320, 1320));
        return RC_DATA_ERROR;
      }
      d->rep_coefficients[rows++] = d->coef_value;
    }
  if (rows == 0) {
    host_issue_message(836, coef_message(d, 323, 1323));
    return RC_DATA_ERROR;
  }
  for (int32_t i = 0; i < rows; ++i) {
    const double v = d->rep_coefficients[i];
    if (std::isnan(v)) {
      host_issue_message(836, coef_message(d, 321, 1321), name_length, name);
      return RC_DATA_ERROR;
    }
    if (v < 0) {
      host_issue_message(836, coef_message(d, 312, 1312), i + 1, name_length, name, v);
      return RC_DATA_ERROR;
    }
  }
  // One row is spread over all replicates and rep_coefficient_count stays 0. Otherwise that count
  // records the rows found, which may be fewer than R: for R = 10, a group of 7 rows sets it to 7
  // and the entries after the seventh are not refreshed.
  if (rows == 1)
    for (int32_t i = 1; i < R; ++i) d->rep_coefficients[i] = d->rep_coefficients[0];
  else
    d->rep_coefficient_count = rows;
  return 0;
}

int32_t init_design_context(DesignContext *d, StatementNode *options, HostDataSet *data, HostPool *pool,
                            int32_t procedure_code, int32_t order_code, int32_t missing_option) {
  // The code picks a column of kSlots below, so an unknown one is replaced before it is used as an
  // index.
  if (procedure_code < PROCCODE_ORVANTIS || procedure_code > PROCCODE_OTHER) procedure_code = PROCCODE_ORVANTIS;
  d->has_design_levels = 0;
  d->poststrata_kept = 0;
  d->reject_negative_repwts = 1;
  // Copied and not referenced, because the set-up overwrites some entries with flag values. A new
  // call restores the slot numbers from the table.
  for (int e = 0; e < OPTION_SLOT_COUNT; ++e) d->option_slots[e] = kSlots[e][procedure_code - 1];
  d->procedure_code = procedure_code;
  d->repweights = 0;
  d->no_weight_statement = 0;
  d->negative_repwts_seen = 0;
  d->data_set = data;
  d->pool = pool;
  // The first value of the statement holds the BY variables, outside the slot table. A value of
  // another kind means that there are none.
  if (options && options->value_count > 0 && options->values[0].value_kind == STMT_VALUE_VARIABLES) {
    d->by_var_count = options->values[0].value.count;
    if (d->by_var_count) d->by_var_numbers = static_cast<int32_t *>(options->values[0].items);
  } else {
    d->by_var_count = 0;
  }
  Options o{d, options};
  int32_t rc = design_steps(o, order_code, missing_option);
  // These three are set whatever the result code, so they describe the context even after a set-up
  // that stopped early.
  d->has_design_levels = d->strata_levelizer || d->psu_levelizer;
  d->poststrata_kept = d->poststrata;
  // Keeps the replicate count as the set-up left it, apart from replicate_count.
  d->replicate_count_setup = d->replicate_count;
  return rc;
}

// Builds a levelizer's head and design over one or two lists of variables, with one effect for
// each list that is not empty. Variables in both lists share a class entry, so their level text is
// stored once. Callers pass the strata or PSU variables first and the poststrata second.
int32_t create_variable_levelizer(Levelizer *lev, HostPool *pool, HostDataSet *data, int32_t first_count,
                                  const int32_t *first, int32_t missing_option, int32_t first_order,
                                  int32_t unused, int32_t keep_formatted, int32_t second_count,
                                  const int32_t *second, int32_t second_order) {
  if (!first) first_count = 0;
  if (!second) second_count = 0;
  // Success without a head or a design: a caller that may pass two empty lists must be ready for
  // null pointers in the levelizer, or avoid the call.
  if (first_count <= 0 && second_count <= 0) return 0;
  bool failed = false;
  if (first_count > 0 && host_register_read_vars(data, 70, first, first_count) != 0) return RC_DATA_ERROR;
  if (second_count > 0 && host_register_read_vars(data, 70, second, second_count) != 0) return RC_DATA_ERROR;
  // An upper bound, since a variable in both lists is counted twice. The number of entries really
  // made is kept in made and becomes class_count.
  int32_t n = (first_count > 0 ? first_count : 0) + (second_count > 0 ? second_count : 0);
  int32_t e = (first_count > 0) + (second_count > 0);
  lev->head = static_cast<LevelizerHead *>(alloc(pool, sizeof(LevelizerHead), &failed));
  lev->design = static_cast<DesignSpec *>(alloc(pool, sizeof(DesignSpec), &failed));
  if (failed) return RC_OUT_OF_MEMORY;
  lev->head->reader = data;
  lev->head->pool = pool;
  DesignSpec *design = lev->design;
  design->flags = DESIGN_NO_INTERCEPT | DESIGN_NO_STANDARDIZE | DESIGN_NO_NAMES;
  design->flags5 = DESIGN5_KEEP_MISSING;
  design->default_order = first_count > 0 ? first_order : second_order;
  design->default_param = PARAM_EFF;
  design->default_reference = REFLEV_LAST;
  design->default_descending = 0;
  design->default_missing_level = missing_option;
  ClassVarSpec *classes = static_cast<ClassVarSpec *>(alloc(pool, sizeof(ClassVarSpec) * (size_t)n, &failed));
  // For each variable of the second list, the index of its class entry.
  int32_t *map = second_count > 0 ? static_cast<int32_t *>(alloc(pool, sizeof(int32_t) * (size_t)n, &failed)) : nullptr;
  if (failed) return RC_OUT_OF_MEMORY;
  int32_t made = 0;
  // A new class entry for a variable; false when its descriptor cannot be had.
  auto add = [&](int32_t var, int32_t order) -> bool {
    ClassVarSpec &c = classes[made];
    c.keep_justification = keep_formatted;
    c.order = order;
    c.param = design->default_param;
    c.reference = design->default_reference;
    c.descending = design->default_descending;
    c.missing_level = missing_option;
    VarDescriptor *v = descriptor(data, var);
    if (!v) return false;
    v->var_number = var;
    c.var = v;
    c.width = level_text_width(v);
    // The level texts lie one after another, so the offset is the sum of the widths before it.
    // Widths 8, 16 and 4 give offsets 0, 8 and 24, a total of 28 and a maximum of 16. The sums
    // start from what the new design holds, so its memory must begin as zero.
    c.offset = design->total_class_width;
    design->total_class_width += c.width;
    if (c.width > design->max_class_width) design->max_class_width = c.width;
    ++made;
    return true;
  };
  for (int32_t i = 0; i < first_count; ++i)
    if (!add(first[i], first_order)) return RC_DATA_ERROR;
  // With a first list {3, 5} and a second {5, 9}, the classes are 3, 5, 9 and map is {1, 2}. A
  // shared variable keeps the order of the first list. Repeats within the second list are not
  // looked for; read_poststrata has already removed them.
  for (int32_t i = 0; i < second_count; ++i) {
    int32_t found = -1;
    for (int32_t k = 0; k < first_count && found < 0; ++k)
      if (first[k] == second[i]) found = k;
    if (found < 0) {
      found = made;
      if (!add(second[i], second_order)) return RC_DATA_ERROR;
    }
    map[i] = found;
  }
  design->class_vars = classes;
  design->class_count = made;
  auto *effects = static_cast<EffectSpec *>(alloc(pool, sizeof(EffectSpec) * (size_t)e, &failed));
  auto *values = static_cast<EffectRowValue *>(alloc(pool, sizeof(EffectRowValue) * (size_t)e, &failed));
  if (failed) return RC_OUT_OF_MEMORY;
  int32_t k = 0;
  if (first_count > 0) {
    // Twice the count, because the second half holds the strides. class_members and
    // crossed_members share the first half, so a write through one shows in the other.
    auto *m = static_cast<int32_t *>(alloc(pool, sizeof(int32_t) * 2 * (size_t)first_count, &failed));
    if (failed) return RC_OUT_OF_MEMORY;
    for (int32_t i = 0; i < first_count; ++i) m[i] = i;
    effects[k].class_members = m;
    effects[k].crossed_members = m;
    effects[k].strides = m + first_count;
    effects[k].class_member_count = first_count;
    effects[k].crossed_count = first_count;
    ++k;
  }
  if (second_count > 0) {
    auto *m = static_cast<int32_t *>(alloc(pool, sizeof(int32_t) * 2 * (size_t)second_count, &failed));
    if (failed) return RC_OUT_OF_MEMORY;
    // The members go through map, as shared variables sit among the entries of the first list. In
    // the example above this effect gets the members 1 and 2.
    for (int32_t i = 0; i < second_count; ++i) m[i] = map[i];
    effects[k].class_members = m;
    effects[k].crossed_members = m;
    effects[k].strides = m + second_count;
    effects[k].class_member_count = second_count;
    effects[k].crossed_count = second_count;
    ++k;
  }
  design->effects = effects;
  design->effect_count = e;
  design->effect_values = values;
  (void)unused;
  return 0;
}

}  // extern "C"
