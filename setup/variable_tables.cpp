// Variable roles and the analysis-variable tables of a step: BY, STRATA,
// CLUSTER, CLASS, WEIGHT and POSTSTRATA variables, the DOMAIN effects with
// their options and level requests, the continuous and categorical analysis
// variables, the RATIO statements and the table of class-type variables.
#include <cmath>
#include <cstring>
#include <vector>

#include "frame/int_lists.h"
#include "setup/setup.h"
#include "design/design_context.h"

namespace {

constexpr size_t kDescriptorBytes = sizeof(VarDescriptor);

// Feeds the code to join_rc and turns its answer into a stop test. The callers below then return
// ctx->rc, the joined value, and not the code they passed in.
bool fails(ProcContext *ctx, int32_t code) { return join_rc(ctx, code) != 0; }

// The comparison covers the first 6 or 8 bytes and no terminator, so it is a prefix test, and
// statement_name must have at least 8 readable bytes. DOMAIN and SUBGROUP nodes are treated alike
// from here on.
bool is_domain_node(const StatementNode *n) {
  return std::memcmp(n->statement_name, "DOMAIN", 6) == 0 || std::memcmp(n->statement_name, "SUBGROUP", 8) == 0;
}
bool is_ratio_node(const StatementNode *n) { return std::memcmp(n->statement_name, "RATIO", 5) == 0; }

// A pool copy of a variable's descriptor, or null after the report.
VarDescriptor *copy_descriptor(HostPool *pool, const VarDescriptor *d, int32_t var) {
  // The copy belongs to the pool given. It is made byte by byte, so any pointer held inside the
  // descriptor still refers to the text of the source descriptor.
  auto *copy = static_cast<VarDescriptor *>(host_pool_alloc(pool, kDescriptorBytes, 0x3004));
  if (!copy) {
    host_report_no_memory((int64_t)kDescriptorBytes);
    return nullptr;
  }
  std::memcpy(copy, d, kDescriptorBytes);
  // The tables are searched by var_number, so the copy must carry the number used in the statement
  // lists, whatever the source descriptor held.
  copy->var_number = var;
  return copy;
}

// A count of zero or less gives false without touching the list, so an empty role cell may come
// with a null list.
bool contains(const int32_t *list, int32_t count, int32_t v) {
  for (int32_t i = 0; i < count; ++i)
    if (list[i] == v) return true;
  return false;
}

// The domain effects: variable counts and offsets, the variables laid end to
// end, and per DOMAIN statement the effects it wrote, in order.
struct DomainScan {
  int32_t statement_count = 0;
  // Nodes in chain order. The same index s selects the entry in written, in written_count and in
  // ctx->domain_statements, so the walks over the chain must count statements alike.
  StatementNode **statements = nullptr;
  int32_t **written = nullptr;        // per statement, the effect number of each effect it wrote
  // Counts repeats too. It can therefore exceed effect_count of the same DomainStatement, which is
  // taken after duplicates are removed.
  int32_t *written_count = nullptr;
};

// Works in passes over the DOMAIN nodes: count, number the distinct effects, resolve their
// variables, build labels, merge options, collect level requests, allocate work arrays. Later
// passes index by the effect numbers given in the second one. Returns 0, RC_WARNING when options
// of a statement clash, or a failure code. The caller enters it only with a positive
// domain_statement_count.
int32_t build_domain_tables(ProcContext *ctx, DomainScan &scan) {
  StatementNode *opt = ctx->option_record;
  HostPool *pool = ctx->step_pool;
  // Stacking together with DOMAIN statements is accepted for the Taylor method alone; with another
  // variance method the step stops here, before anything is allocated.
  if (ctx->var_method != VARMETHOD_TAYLOR && ctx->stacking) {
    host_issue_message(625, 262);
    return RC_CONFLICT;
  }
  // Sizes: effects are introduced by -1 marks.
  int32_t n_statements = 0, marks = 0, entries = 0;
  // Cell 13 is one stream of numbers in which a value below 1 opens an effect and the positive
  // values after it are its variables. The stream -1 3 5 -1 7 gives marks = 2 and entries = 3.
  // Both totals are upper bounds, because repeated effects and repeated variables are folded
  // together below.
  for (StatementNode *n = opt->next; n; n = n->next) {
    if (!is_domain_node(n)) continue;
    ++n_statements;
    int32_t c = cell_count(n, 13);
    const int32_t *v = cell_vars(n, 13);
    for (int32_t i = 0; i < c; ++i) (v[i] < 1 ? marks : entries)++;
  }
  scan.statement_count = n_statements;
  // The scan arrays serve this routine alone and come from setup_pool. What ctx keeps afterwards
  // is taken from step_pool; mixing the two would tie a kept table to the wrong pool.
  scan.statements = static_cast<StatementNode **>(setup_alloc(ctx->setup_pool, sizeof(void *) * (size_t)n_statements));
  scan.written = static_cast<int32_t **>(setup_alloc(ctx->setup_pool, sizeof(void *) * (size_t)n_statements));
  scan.written_count = static_cast<int32_t *>(setup_alloc(ctx->setup_pool, sizeof(int32_t) * (size_t)n_statements));
  ctx->domain_statements = static_cast<DomainStatement *>(setup_alloc(pool, sizeof(DomainStatement) * (size_t)n_statements));
  ctx->domain_effect_var_counts = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)marks));
  ctx->domain_effect_var_offsets = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)marks));
  ctx->domain_effect_vars = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)entries));
  if (!scan.statements || !scan.written || !scan.written_count || !ctx->domain_statements ||
      !ctx->domain_effect_var_counts || !ctx->domain_effect_var_offsets || !ctx->domain_effect_vars)
    return RC_OUT_OF_MEMORY;

  // One record per statement; equal effects share their number.
  int32_t effects = 0, used = 0, s = 0;
  for (StatementNode *n = opt->next; n; n = n->next) {
    if (!is_domain_node(n)) continue;
    scan.statements[s] = n;
    int32_t c = cell_count(n, 13);
    const int32_t *v = cell_vars(n, 13);
    int32_t own = 0;
    // The number of marks in this statement bounds the effects it can write, so both per-statement
    // arrays are sized by it.
    for (int32_t i = 0; i < c; ++i) own += v[i] < 1;
    int32_t *written = static_cast<int32_t *>(setup_alloc(ctx->setup_pool, sizeof(int32_t) * (size_t)own));
    DomainStatement &ds = ctx->domain_statements[s];
    ds.effects = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)own));
    if (!written || !ds.effects) return RC_OUT_OF_MEMORY;
    int32_t k = 0;
    for (int32_t i = 0; i < c;) {
      // Reached just for numbers ahead of the first mark. They belong to no effect and are stepped
      // over; after a run has been read, the loop stands on a mark or at the end.
      if (v[i] >= 1) {
        ++i;
        continue;
      }
      // Steps past the mark. The run from b up to the next mark, or to the end of the cell, is one
      // effect.
      int32_t b = ++i;
      while (i < c && v[i] >= 1) ++i;
      int32_t len = i - b;
      // The candidate is written at the free tail of the table before it is known to be new.
      // `used` moves on only for a new effect, so a repeat is simply overwritten by the next
      // candidate. The room suffices because `entries` counted the variables of repeats as well.
      int32_t *slot = ctx->domain_effect_vars + used;
      std::memcpy(slot, v + b, sizeof(int32_t) * (size_t)len);
      len = remove_duplicate_ints(slot, len);
      if (len < 0) return RC_OUT_OF_MEMORY;
      // Effects are equal when their lengths agree and their variables agree position by position,
      // as remove_duplicate_ints left them. For -1 3 5 -1 7 -1 3 5 the first run gets number 0 at
      // offset 0, the second number 1 at offset 2, and the third finds 0 again, so `used` ends at
      // 3.
      int32_t found = -1;
      for (int32_t e = 0; e < effects && found < 0; ++e)
        if (ctx->domain_effect_var_counts[e] == len &&
            std::memcmp(ctx->domain_effect_vars + ctx->domain_effect_var_offsets[e], slot, sizeof(int32_t) * (size_t)len) == 0)
          found = e;
      if (found < 0) {
        found = effects++;
        ctx->domain_effect_var_counts[found] = len;
        ctx->domain_effect_var_offsets[found] = used;
        used += len;
      }
      // The number is stored twice on purpose: `written` keeps the order of the statement for
      // matching level lists later, while ds.effects is sorted and made unique below. In the
      // example above written is 0 1 0 and ds.effects becomes 0 1.
      written[k] = found;
      ds.effects[k] = found;
      ++k;
    }
    scan.written[s] = written;
    scan.written_count[s] = k;
    ds.effect_count = sort_unique_ints(ds.effects, k);
    if (ds.effect_count < 0) return RC_OUT_OF_MEMORY;
    ds.flag = 0;
    ++s;
  }
  // Replaces the statement count the context held on entry with the number of nodes found in the
  // chain.
  ctx->domain_effect_count = effects;
  ctx->domain_statement_count = n_statements;

  // The distinct domain variables.
  auto *all = static_cast<int32_t *>(setup_alloc(ctx->setup_pool, sizeof(int32_t) * (size_t)(used ? used : 1)));
  if (!all) return RC_OUT_OF_MEMORY;
  // Duplicates are removed in a copy, since remove_duplicate_ints works in place and
  // domain_effect_vars must keep the runs that the offsets point at.
  std::memcpy(all, ctx->domain_effect_vars, sizeof(int32_t) * (size_t)used);
  int32_t distinct = remove_duplicate_ints(all, used);
  if (distinct < 0) return RC_OUT_OF_MEMORY;
  ctx->domain_var_table = static_cast<VarListEntry *>(setup_alloc(pool, sizeof(VarListEntry) * (size_t)(distinct ? distinct : 1)));
  if (!ctx->domain_var_table) return RC_OUT_OF_MEMORY;
  // resolve_variable_list appends at the position given by the count, so the count has to be zero
  // before the call.
  ctx->domain_var_count = 0;
  int32_t st = resolve_variable_list(pool, ctx->dataset, distinct, all, ctx->domain_var_table, 132, &ctx->domain_var_count);
  if (st) return st;

  // Labels and names of the effects, joined by "*".
  int32_t E = effects;
  ctx->domain_labels = static_cast<char **>(setup_alloc(pool, sizeof(char *) * (size_t)(E ? E : 1)));
  ctx->domain_names = static_cast<char **>(setup_alloc(pool, sizeof(char *) * (size_t)(E ? E : 1)));
  ctx->domain_label_lengths = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)(E ? E : 1)));
  ctx->domain_name_lengths = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)(E ? E : 1)));
  if (!ctx->domain_labels || !ctx->domain_names || !ctx->domain_label_lengths || !ctx->domain_name_lengths)
    return RC_OUT_OF_MEMORY;
  for (int32_t e = 0; e < E; ++e) {
    const int32_t *vars = ctx->domain_effect_vars + ctx->domain_effect_var_offsets[e];
    int32_t k = ctx->domain_effect_var_counts[e];
    size_t label_bytes = 0, name_bytes = 0;
    // Pass 0 only adds up lengths and allocates; pass 1 walks the same variables again and writes.
    // Both must advance lp and np identically, or the text would overrun its block. Names AGE and
    // SEX give 3 + 1 + 3 = 7 characters, and 8 bytes are allocated for the terminator.
    for (int pass = 0; pass < 2; ++pass) {
      char *label = pass ? ctx->domain_labels[e] : nullptr;
      char *name = pass ? ctx->domain_names[e] : nullptr;
      size_t lp = 0, np = 0;
      for (int32_t j = 0; j < k; ++j) {
        const VarDescriptor *d = nullptr;
        // Finds the variable by number in the table just resolved. A miss means the table and the
        // effect list disagree, and the step stops.
        for (int32_t t = 0; t < ctx->domain_var_count && !d; ++t)
          if (ctx->domain_var_table[t].descriptor->var_number == vars[j]) d = ctx->domain_var_table[t].descriptor;
        if (!d) {
          host_issue_message(625, 130);
          return RC_VARIABLE_FAILED;
        }
        // A variable without a label lends its name to the effect label, so one label can mix both
        // kinds, such as a labelled variable joined to an unlabelled one. The effect name uses
        // names alone.
        const char *lt = d->label_length > 0 && d->label ? d->label : d->name;
        size_t ll = d->label_length > 0 && d->label ? (size_t)d->label_length : (size_t)d->name_length;
        if (j) {
          if (pass) label[lp] = '*', name[np] = '*';
          ++lp, ++np;
        }
        if (pass) std::memcpy(label + lp, lt, ll), std::memcpy(name + np, d->name, (size_t)d->name_length);
        lp += ll;
        np += (size_t)d->name_length;
      }
      if (!pass) {
        label_bytes = lp;
        name_bytes = np;
        ctx->domain_labels[e] = static_cast<char *>(setup_alloc(pool, label_bytes + 1));
        ctx->domain_names[e] = static_cast<char *>(setup_alloc(pool, name_bytes + 1));
        if (!ctx->domain_labels[e] || !ctx->domain_names[e]) return RC_OUT_OF_MEMORY;
      } else {
        label[lp] = '\0';
        name[np] = '\0';
        ctx->domain_label_lengths[e] = (int32_t)lp;
        ctx->domain_name_lengths[e] = (int32_t)np;
      }
    }
  }

  // Options: each statement's flags go to every effect it names.
  ctx->domain_diff_options = static_cast<uint8_t(*)[7]>(setup_alloc(pool, 7 * (size_t)(E ? E : 1)));
  // domain_effect_statements[e][s] becomes 1 when statement s names effect e. It and the option
  // bytes are filled by OR or by single marks below, which relies on setup_alloc handing out
  // zeroed memory.
  ctx->domain_effect_statements = static_cast<int32_t **>(setup_alloc(pool, sizeof(int32_t *) * (size_t)(E ? E : 1)));
  if (!ctx->domain_diff_options || !ctx->domain_effect_statements) return RC_OUT_OF_MEMORY;
  for (int32_t e = 0; e < E; ++e) {
    ctx->domain_effect_statements[e] = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)(n_statements ? n_statements : 1)));
    if (!ctx->domain_effect_statements[e]) return RC_OUT_OF_MEMORY;
  }
  int32_t rc = 0;
  for (s = 0; s < n_statements; ++s) {
    const StatementNode *n = scan.statements[s];
    const DomainStatement &ds = ctx->domain_statements[s];
    // Flag 11 given together with flag 12 or 13 in one statement is reported and raises the code
    // to a warning, but the statement is kept. The conflict is settled after the merge, where flag
    // 11 wins.
    bool cldiff = STATEMENT_FLAG(n, 11);
    if (cldiff && STATEMENT_FLAG(n, 12)) {
      host_issue_message(625, 508, "LOWER");
      rc = int_max(rc, RC_WARNING);
    }
    if (cldiff && STATEMENT_FLAG(n, 13)) {
      host_issue_message(625, 508, "UPPER");
      rc = int_max(rc, RC_WARNING);
    }
    // An effect named in several statements gets the union of their flags. If one statement names
    // effect 0 with flag 12 and another names effects 0 and 1 with flag 13, effect 0 ends with
    // o[0] and o[1] set and effect 1 with o[1] alone.
    for (int32_t k = 0; k < ds.effect_count; ++k) {
      int32_t e = ds.effects[k];
      uint8_t *o = ctx->domain_diff_options[e];
      o[0] |= STATEMENT_FLAG(n, 12);
      o[1] |= STATEMENT_FLAG(n, 13);
      o[2] |= STATEMENT_FLAG(n, 11);
      o[3] |= STATEMENT_FLAG(n, 10);
      o[4] |= STATEMENT_FLAG(n, 2);
      o[5] |= STATEMENT_FLAG(n, 8);
      o[6] |= STATEMENT_FLAG(n, 1);
      ctx->domain_effect_statements[e][s] = 1;
    }
  }
  for (int32_t e = 0; e < E; ++e) {
    uint8_t *o = ctx->domain_diff_options[e];
    // Each of these four options needs what o[4] asks for, so it is switched on even if flag 2 was
    // not given.
    if (o[0] || o[1] || o[2] || o[5]) o[4] = 1;
    // o[2] cancels both one-sided options, also when they came from a different statement than
    // o[2] did. This must happen before the step-wide flags are gathered, or a cancelled option
    // would still count as requested.
    if (o[2]) o[0] = o[1] = 0;
    // The step-wide flags tell whether at least one effect wants the option; the per-effect bytes
    // remain the place to look for a single effect.
    ctx->domain_lower_requested |= o[0];
    ctx->domain_upper_requested |= o[1];
    ctx->domain_cov_requested |= o[4];
    ctx->domain_cov_printed |= o[3];
    ctx->domain_diff_adjust |= o[5];
    ctx->domain_dfadj |= o[6];
  }
  // Tested after the merge so that a covariance request implied by another option is caught too,
  // and not just one that was written out.
  if (ctx->stacking && (ctx->domain_cov_requested || ctx->domain_cov_printed)) {
    host_issue_message(625, 265);
    return RC_CONFLICT;
  }
  // Printing alone still needs the covariances computed, so the request is switched on, and
  // domain_cov_only records that printing was the sole reason. build_variable_tables uses that to
  // choose its message when there is no continuous variable.
  if (ctx->domain_cov_printed && !ctx->domain_cov_requested) ctx->domain_cov_only = ctx->domain_cov_requested = 1;

  // Level requests: one record per level value named in a level list.
  int32_t requests = 0;
  // The numbers in cell 11 are running ends and not sizes, so the last one is the total for the
  // statement. Ends of 2 and 5 mean a first list with texts 0 and 1, a second with texts 2 to 4,
  // and 5 requests.
  for (s = 0; s < n_statements; ++s) {
    int32_t c = cell_count(scan.statements[s], 11);
    const double *counts = cell_numbers(scan.statements[s], 11);
    if (c > 0) requests += (int32_t)counts[c - 1];
  }
  ctx->domain_level_selected = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)(E ? E : 1)));
  ctx->domain_requests = static_cast<DomainLevelRequest *>(setup_alloc(pool, sizeof(DomainLevelRequest) * (size_t)(requests ? requests : 1)));
  if (!ctx->domain_level_selected || !ctx->domain_requests) return RC_OUT_OF_MEMORY;
  int32_t r = 0;
  for (s = 0; s < n_statements; ++s) {
    StatementNode *n = scan.statements[s];
    const int32_t *v = cell_vars(n, 13);
    int32_t c = cell_count(n, 13);
    const double *marks14 = cell_numbers(n, 14);
    int32_t n14 = cell_count(n, 14);
    const double *counts = cell_numbers(n, 11);
    int32_t n11 = cell_count(n, 11);
    StatementValue *texts = option_cell(n, 10);
    // These positions start afresh in each statement, while r runs on across statements.
    // effect_in_statement starts at -1 because the first mark must bring it to 0, the index used
    // in `written`.
    int32_t effect_in_statement = -1, var_index = 0, group = 0, text_index = 0;
    for (int32_t i = 0; i < c; ++i) {
      if (v[i] < 1) {
        ++effect_in_statement;
        continue;
      }
      // Cell 14 has one number per variable, with the effect marks left out, so it needs an index
      // of its own. In -1 3 5 -1 7 the variables 3, 5 and 7 have positions 0, 1 and 2. A position
      // past the end of the cell counts as 0, meaning no level list.
      int32_t mark = var_index < n14 ? (int32_t)marks14[var_index] : 0;
      ++var_index;
      if (!mark) continue;
      // Also catches a marked variable ahead of the first effect mark, for which the index is
      // still -1.
      if (effect_in_statement < 0 || effect_in_statement >= scan.written_count[s]) {
        host_issue_message(625, 2154);
        return RC_HOST_ERROR;
      }
      // The lookup must go through `written`, which follows the order of the statement; ds.effects
      // has been sorted and its positions no longer match.
      int32_t e = scan.written[s][effect_in_statement];
      if (e < 0 || e >= E) {
        host_issue_message(625, 2154);
        return RC_HOST_ERROR;
      }
      ctx->domain_level_selected[e] = 1;
      // The lists take their texts from one common sequence, so each list starts where the one
      // before it stopped. If cell 11 has no end for this list, `end` equals text_index and no
      // request is made, though the effect stays marked as selected.
      int32_t end = group < n11 ? (int32_t)counts[group] : text_index;
      ++group;
      // The test on r keeps the writes inside the table, whose size came from the totals added up
      // above.
      for (; text_index < end && r < requests; ++text_index, ++r) {
        DomainLevelRequest &q = ctx->domain_requests[r];
        // Both arrays have a slot for each effect of the step and are preset to -1. Only slot 0 is
        // filled here, with the effect that carried the list, which is why effect_count starts at
        // 1.
        q.effects = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)E));
        q.levels = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)E));
        int32_t length = 0;
        const char *chars = reinterpret_cast<const char *>(host_parse_list_item(texts, text_index, &length));
        q.text = static_cast<char *>(setup_alloc(pool, (size_t)length + 1));
        if (!q.effects || !q.levels || !q.text) return RC_OUT_OF_MEMORY;
        for (int32_t j = 0; j < E; ++j) q.effects[j] = q.levels[j] = -1;
        q.effects[0] = e;
        q.effect_count = 1;
        q.var_number = v[i];
        q.level = -1;
        q.matched = 0;
        if (chars && length > 0) std::memcpy(q.text, chars, (size_t)length);
        q.text[length] = '\0';
        q.text_length = length;
      }
    }
  }
  // Stores the number of records filled, which can be lower than the room allocated.
  ctx->domain_request_count = r;

  // Per-effect work arrays of the domain passes.
  size_t e1 = (size_t)(E ? E : 1);
  // One slot per effect, and at least one so that a step without effects never asks for a block of
  // zero bytes. The domain_match arrays further down are sized by `used` instead, one slot per
  // variable position of the effects.
  ctx->domain_levels = static_cast<DomainLevel **>(setup_alloc(pool, sizeof(void *) * e1));
  ctx->domain_level_counts = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * e1));
  ctx->domain_has_strata = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * e1));
  ctx->domain_has_cluster = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * e1));
  ctx->row_domain_levels = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * e1));
  ctx->domain_single_unit = static_cast<uint8_t *>(setup_alloc(pool, e1));
  ctx->domain_cov_cells = static_cast<DomainCovCell **>(setup_alloc(pool, sizeof(void *) * e1));
  ctx->domain_rep_flags = static_cast<int32_t ***>(setup_alloc(pool, sizeof(void *) * e1));
  ctx->domain_comparisons = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * e1));
  size_t v1 = (size_t)(used ? used : 1);
  ctx->domain_match_counts = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * v1));
  ctx->domain_match_levels = static_cast<int64_t *>(setup_alloc(pool, sizeof(int64_t) * v1));
  ctx->domain_match_work = static_cast<int64_t *>(setup_alloc(pool, sizeof(int64_t) * v1));
  if (!ctx->domain_levels || !ctx->domain_level_counts || !ctx->domain_has_strata || !ctx->domain_has_cluster ||
      !ctx->row_domain_levels || !ctx->domain_single_unit || !ctx->domain_cov_cells || !ctx->domain_rep_flags ||
      !ctx->domain_comparisons || !ctx->domain_match_counts || !ctx->domain_match_levels || !ctx->domain_match_work)
    return RC_OUT_OF_MEMORY;

  // The domain levelizer of the replicate domain pass (completed later).
  if (ctx->var_method != VARMETHOD_TAYLOR || ctx->ratio_count > 0) {
    ctx->domain_levelizer = static_cast<Levelizer *>(setup_alloc(pool, sizeof(Levelizer)));
    ctx->domain_design_spec = static_cast<DesignSpec *>(setup_alloc(pool, sizeof(DesignSpec)));
    ctx->domain_levelizer_head = static_cast<LevelizerHead *>(setup_alloc(pool, sizeof(LevelizerHead)));
    if (!ctx->domain_levelizer || !ctx->domain_design_spec || !ctx->domain_levelizer_head) return RC_OUT_OF_MEMORY;
    // Only the links between the three blocks are set here, so the levelizer already points at its
    // own specification and head when it is completed.
    ctx->domain_levelizer->design = ctx->domain_design_spec;
    ctx->domain_levelizer->head = ctx->domain_levelizer_head;
  }
  return rc;
}

// The POSTSTRATA controls (after the variable lists).
int32_t read_poststrata_controls(ProcContext *ctx) {
  // Cells 35 and 36 name control data sets and cells 37 and 38 hold value lists, with 36 and 38
  // the percentage forms. A data set takes precedence over a list. Returns 0 at once when
  // poststratification is off, which includes the case where build_variable_tables has just
  // switched it off for lack of variables.
  StatementNode *opt = ctx->option_record;
  if (!ctx->poststrata_opts) return 0;
  bool data = cell_given(opt, 35) || cell_given(opt, 36);
  bool percent = cell_given(opt, 36) || cell_given(opt, 38);
  if (data) {
    HostDataSet *ds = cell_data_set(opt, percent ? 36 : 35);
    NameInfo *info = percent ? &ctx->poststrata_pct_info : &ctx->poststrata_total_info;
    if (!ds) return RC_DATA_ERROR;
    // Fills `info` with the name of the data set. It has to come before the BY check, whose
    // messages print that name.
    int32_t st = check_input_data_set(ctx->step_pool, ds, info);
    if (join_rc(ctx, st)) return ctx->rc;
    if (int32_t by = check_by_variables_in(ctx, ds, percent ? "POSTPCT" : "POSTTOTAL", info); by != 0) return by;
    ctx->poststrata_control_dataset = 1;
    if (percent) ctx->poststrata_pct_dataset = ds;
    else ctx->poststrata_total_dataset = ds;
  } else {
    int c = percent ? 38 : 37;
    // The values stay in the statement cell and the context keeps a pointer to them, so the option
    // record must outlive their use.
    ctx->poststrata_control_count = cell_count(opt, c);
    ctx->poststrata_control_values = cell_numbers(opt, c);
  }
  DesignContext *d = ctx->design;
  // The output data set for poststratification weights is looked up for the Taylor method, or when
  // the design asks for these weights. Otherwise the given flag is cleared, even if cell 39 was
  // filled.
  if (ctx->var_method == VARMETHOD_TAYLOR || (d && d->psweights_out)) {
    ctx->outpswgt_dataset = cell_data_set(opt, 39);
    ctx->outpswgt_given = ctx->outpswgt_dataset != nullptr;
  } else {
    ctx->outpswgt_given = 0;
  }
  return 0;
}

// Grows a table by one entry: a new block, the old entries copied, the old
// block freed.
void *grow(HostPool *pool, void *old, size_t entry, int32_t count) {
  // If the allocation fails the old table is left as it was and null is returned. On success the
  // old address is dead, so the caller must store the new one. `old` may be null with a count of
  // 0, as after an empty table was released; then nothing is copied.
  void *block = setup_alloc(pool, entry * (size_t)(count + 1));
  if (!block) return nullptr;
  if (old && count) std::memcpy(block, old, entry * (size_t)count);
  host_pool_free(pool, old, -1, 4);
  return block;
}

// One side of a RATIO statement: each variable's kind and index, adding new
// analysis variables.  Returns a code; `valid` counts the usable variables.
int32_t ratio_side(ProcContext *ctx, int32_t count, const int32_t *vars, int32_t *index, int32_t *kind, int32_t *valid) {
  // Stores a kind (1 continuous, 2 categorical) and a table index instead of an address, because
  // adding a variable moves the table to a new block. Continuous variables are searched first,
  // then categorical ones, and a variable found in neither is appended, so a later statement
  // naming it finds it there.
  StatementNode *opt = ctx->option_record;
  *valid = 0;
  for (int32_t i = 0; i < count; ++i) {
    int32_t v = vars[i];
    index[i] = -1;
    kind[i] = 0;
    for (int32_t k = 0; k < ctx->continuous_count && index[i] < 0; ++k)
      if (ctx->continuous_vars[k].descriptor->var_number == v) index[i] = k, kind[i] = 1;
    for (int32_t k = 0; k < ctx->categorical_count && index[i] < 0; ++k)
      if (ctx->categorical_vars[k].descriptor->var_number == v) index[i] = k, kind[i] = 2;
    if (index[i] < 0) {
      // Pairs of role cell and message number: BY, STRATA, CLUSTER and WEIGHT. They are the
      // numbers used for a VAR list in build_variable_tables. Variables already in an analysis
      // table skip this test.
      static const int roles[][2] = {{0, 140}, {6, 141}, {7, 142}, {8, 143}};
      for (const auto &role : roles) {
        int32_t st = check_variable_not_in_list(ctx->dataset, v, cell_count(opt, role[0]), cell_vars(opt, role[0]), role[1]);
        if (st) return st;
      }
      VarDescriptor *d = nullptr;
      if (host_get_var_descriptor(ctx->dataset, v, &d) != 0 || !d) {
        host_issue_message(625, 130);
        return RC_VARIABLE_FAILED;
      }
      // Message number 0 makes this a silent membership test on the CLASS list, since being a
      // CLASS variable is no error here.
      bool is_class = check_variable_not_in_list(ctx->dataset, v, cell_count(opt, 5), cell_vars(opt, 5), 0) != 0;
      VarDescriptor *copy = copy_descriptor(ctx->step_pool, d, v);
      if (!copy) return RC_OUT_OF_MEMORY;
      if (d->var_type != VAR_TYPE_NUMERIC || is_class) {
        auto *t = static_cast<CategoricalVar *>(grow(ctx->step_pool, ctx->categorical_vars, sizeof(CategoricalVar), ctx->categorical_count));
        if (!t) return RC_OUT_OF_MEMORY;
        ctx->categorical_vars = t;
        std::memset(&t[ctx->categorical_count], 0, sizeof(CategoricalVar));
        t[ctx->categorical_count].descriptor = copy;
        // Stays -1 until the table of class-type variables is built, which therefore has to come
        // after the RATIO statements.
        t[ctx->categorical_count].class_index = -1;
        if (copy->name_length > ctx->categorical_name_width) ctx->categorical_name_width = copy->name_length;
        index[i] = ctx->categorical_count++;
        kind[i] = 2;
      } else {
        auto *t = static_cast<ContinuousVar *>(grow(ctx->step_pool, ctx->continuous_vars, sizeof(ContinuousVar), ctx->continuous_count));
        if (!t) return RC_OUT_OF_MEMORY;
        ctx->continuous_vars = t;
        std::memset(&t[ctx->continuous_count], 0, sizeof(ContinuousVar));
        t[ctx->continuous_count].descriptor = copy;
        index[i] = ctx->continuous_count++;
        kind[i] = 1;
      }
    }
    if (index[i] >= 0) ++*valid;
  }
  return 0;
}

// Fills one record per usable RATIO node. A record is claimed only by the increment of ratio_count
// at the end of the loop, so a statement that is skipped leaves its slot to the next one. Returns
// 0, RC_WARNING for bounds in the wrong order, or a failure code.
int32_t build_ratio_statements(ProcContext *ctx) {
  StatementNode *opt = ctx->option_record;
  int32_t nodes = 0;
  for (StatementNode *n = opt->next; n; n = n->next) nodes += is_ratio_node(n);
  // Set before the early return, so a step without RATIO nodes gets a definite 0 in both fields.
  ctx->ratio_in_memory = nodes > 0 && ctx->nomcar && !ctx->poststrata_opts;
  ctx->ratio_count = 0;
  if (!nodes) return 0;
  ctx->ratio_statements = static_cast<RatioStatement *>(setup_alloc(ctx->step_pool, sizeof(RatioStatement) * (size_t)nodes));
  if (!ctx->ratio_statements) return RC_OUT_OF_MEMORY;
  // The missing value is defined by its bit pattern, so the bits are copied into the double; a
  // numeric conversion would give a different value.
  double missing;
  uint64_t bits = HOST_MISSING_BITS(MISSING_CODE_STD);
  std::memcpy(&missing, &bits, sizeof missing);
  int32_t rc = 0;
  for (StatementNode *n = opt->next; n; n = n->next) {
    if (!is_ratio_node(n)) continue;
    RatioStatement &s = ctx->ratio_statements[ctx->ratio_count];
    // The slot may hold the remains of a skipped statement, so it is cleared before use.
    std::memset(&s, 0, sizeof s);
    s.lower_given = STATEMENT_FLAG(n, 1);
    s.upper_given = STATEMENT_FLAG(n, 2);
    s.lower_bound = s.lower_given && cell_given(n, 4) ? option_cell(n, 4)->value.number : missing;
    s.upper_bound = s.upper_given && cell_given(n, 5) ? option_cell(n, 5)->value.number : missing;
    // Equal bounds are refused as well: 5 and 5 bring the message, both bounds go back to missing,
    // and the ratio is still computed, without bounds.
    if (s.lower_given && s.upper_given && s.lower_bound >= s.upper_bound) {
      host_issue_message(625, 380, s.lower_bound, s.upper_bound);
      rc = int_max(rc, RC_WARNING);
      s.lower_bound = s.upper_bound = missing;
      s.lower_given = s.upper_given = 0;
    }
    const StatementValue *label = option_cell(n, 3);
    s.label = label && label->value_kind == STMT_VALUE_TEXT ? static_cast<const char *>(label->items) : nullptr;
    s.label_length = c_string_length(s.label);
    // Only chooses and writes the message, with the label when there is one. Dropping the
    // statement is done by the `continue` that follows each call.
    auto skip = [&](int32_t with_label, int32_t without) {
      if (s.label) host_issue_message(625, with_label, s.label_length, s.label);
      else host_issue_message(625, without);
    };
    StatementValue *num = option_cell(n, 1);
    if (cell_count(n, 1) == 0) {
      skip(2011, 2010);
      continue;
    }
    // Sorts and shortens the list inside the statement node itself, so later readers of the cell
    // see the reduced list. num_vars then points into that same array and does not own it.
    num->value.count = sort_unique_ints(static_cast<int32_t *>(num->items), num->value.count);
    if (num->value.count < 0) return RC_OUT_OF_MEMORY;
    s.num_count = num->value.count;
    s.num_vars = static_cast<int32_t *>(num->items);
    s.num_index = static_cast<int32_t *>(setup_alloc(ctx->step_pool, sizeof(int32_t) * (size_t)s.num_count));
    s.num_kind = static_cast<int32_t *>(setup_alloc(ctx->step_pool, sizeof(int32_t) * (size_t)s.num_count));
    if (!s.num_index || !s.num_kind) return RC_OUT_OF_MEMORY;
    int32_t valid = 0;
    int32_t st = ratio_side(ctx, s.num_count, s.num_vars, s.num_index, s.num_kind, &valid);
    if (st) return st;
    if (!valid) {
      skip(2041, 2040);
      continue;
    }
    StatementValue *den = option_cell(n, 2);
    if (cell_count(n, 2) == 0) {
      skip(2013, 2012);
      // Empties the numerator cell as well, so that a later reader of the node does not find half
      // a ratio.
      num->value.count = 0;
      continue;
    }
    den->value.count = sort_unique_ints(static_cast<int32_t *>(den->items), den->value.count);
    if (den->value.count < 0) return RC_OUT_OF_MEMORY;
    s.den_count = den->value.count;
    s.den_vars = static_cast<int32_t *>(den->items);
    s.den_index = static_cast<int32_t *>(setup_alloc(ctx->step_pool, sizeof(int32_t) * (size_t)s.den_count));
    s.den_kind = static_cast<int32_t *>(setup_alloc(ctx->step_pool, sizeof(int32_t) * (size_t)s.den_count));
    if (!s.den_index || !s.den_kind) return RC_OUT_OF_MEMORY;
    st = ratio_side(ctx, s.den_count, s.den_vars, s.den_index, s.den_kind, &valid);
    if (st) return st;
    if (!valid) {
      skip(2043, 2042);
      continue;
    }
    ++ctx->ratio_count;
    // Each numerator is paired with each denominator: 2 numerators and 3 denominators add 6
    // crossings. The counts are taken after duplicates were removed.
    ctx->crossing_count += s.num_count * s.den_count;
  }
  return rc;
}

// Tests the VAR list in cell 9 against one role cell of the option record and reports the first
// variable found in both under the given message.
int32_t check_role(ProcContext *ctx, int cell, int32_t message) {
  StatementNode *opt = ctx->option_record;
  return check_lists_disjoint(ctx->dataset, cell_count(opt, 9), cell_vars(opt, 9), cell_count(opt, cell),
                              cell_vars(opt, cell), message);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Routines.

int32_t check_input_data_set(HostPool *pool, HostDataSet *ds, NameInfo *info) {
  // Opens and prepares the data set, then refuses one without variables, without usable rows or
  // without observations. `info` is set only once the name has been copied, so a caller must not
  // use it after an earlier failure.
  int32_t vars = 0;
  if (!ds || host_open_dataset(ds, &vars) != 0 || host_prepare_dataset(ds) != 0) {
    host_issue_message(625, 30);
    return RC_DATA_ERROR;
  }
  int32_t nvars = 0, usable = 0, nobs = 0;
  if (host_dataset_attr(ds, DSATTR_NVARS, &nvars) != 0) return RC_DATA_ERROR;
  if (nvars < 1) {
    host_issue_message(625, 79);
    return RC_DATA_ERROR;
  }
  if (host_dataset_attr(ds, DSATTR_ROWS_INT32, &usable) != 0) return RC_DATA_ERROR;
  if (usable == 0) {
    host_issue_message(625, 12);
    return RC_DATA_ERROR;
  }
  DsNameAttr name{};
  if (host_dataset_attr(ds, DSATTR_NAME, &name) != 0 || name.length < 0) {
    host_issue_message(625, 30);
    return RC_DATA_ERROR;
  }
  // The name gets a terminator and a block of its own in the pool, so `info` does not depend on
  // the attribute buffer of the host.
  char *copy = static_cast<char *>(host_pool_alloc(pool, (size_t)name.length + 1, 0x3004));
  if (!copy) {
    host_report_no_memory(name.length + 1);
    return RC_OUT_OF_MEMORY;
  }
  if (name.length > 0) std::memcpy(copy, name.text, (size_t)name.length);
  copy[name.length] = '\0';
  info->length = name.length;
  info->text = copy;
  // The observation count is read last because its message prints the name stored just above.
  if (host_dataset_attr(ds, DSATTR_NOBS, &nobs) != 0) {
    host_issue_message(625, 30);
    return RC_DATA_ERROR;
  }
  if (nobs == 0) {
    host_issue_message(625, 81, info->length, info->text);
    return RC_DATA_ERROR;
  }
  return 0;
}

// The host makes the decision; once it finds a mismatch each path ends in RC_DATA_ERROR. The loop
// only looks for the first variable that explains the mismatch, to give a more exact message.
int32_t check_by_variables_in(ProcContext *ctx, HostDataSet *ds, const char *option, const NameInfo *info) {
  if (host_compare_by_vars(ctx->dataset, ds) == 0) return 0;
  // Which BY variable the data set lacks or holds with the other type.
  const NameInfo &in = ctx->dataset_info;
  for (int32_t i = 0; i < ctx->by_count; ++i) {
    VarDescriptor *mine = nullptr, *theirs = nullptr;
    // Leaving the loop when a descriptor cannot be had leads to the general message at the end, so
    // the failure is still reported.
    if (host_get_var_descriptor(ctx->dataset, ctx->by_vars[i], &mine) != 0 || !mine) break;
    int32_t n = 0;
    // A variable counts as absent both when the call fails and when it leaves the number at 0.
    if (host_find_variable(ds, mine->name, mine->name_length, &n, 0) != 0 || n == 0) {
      host_issue_message(625, 9112, (int32_t)mine->name_length, mine->name, option, info->length, info->text,
                         in.length, in.text);
      return RC_DATA_ERROR;
    }
    if (host_get_var_descriptor(ds, n, &theirs) != 0 || !theirs) break;
    if (theirs->var_type != mine->var_type) {
      host_issue_message(625, 9113, (int32_t)mine->name_length, mine->name, option, info->length, info->text,
                         theirs->var_type == VAR_TYPE_NUMERIC ? "numeric" : "character");
      return RC_DATA_ERROR;
    }
  }
  // Also reached when the variables agree in name and type and the host still found a difference.
  host_issue_message(625, 14, in.length, in.text, info->length, info->text);
  return RC_DATA_ERROR;
}

// Appends to the table from *table_count on, so the caller must set the count first and leave room
// for `count` more entries. Entries already there are kept and not repeated, which also covers
// those put in before the call. On failure the entries added so far remain counted.
int32_t resolve_variable_list(HostPool *pool, HostDataSet *ds, int32_t count, const int32_t *vars,
                              VarListEntry *table, int32_t message, int32_t *table_count) {
  if (count <= 0 || !vars) return 0;
  if (host_register_read_vars(ds, 70, vars, count) != 0) return RC_VARIABLE_FAILED;
  for (int32_t i = 0; i < count; ++i) {
    bool present = false;
    for (int32_t k = 0; k < *table_count && !present; ++k) present = table[k].descriptor->var_number == vars[i];
    if (present) continue;
    VarDescriptor *d = nullptr;
    if (host_get_var_descriptor(ds, vars[i], &d) != 0 || !d) {
      host_issue_message(625, message);
      return RC_VARIABLE_FAILED;
    }
    VarDescriptor *copy = copy_descriptor(pool, d, vars[i]);
    if (!copy) return RC_OUT_OF_MEMORY;
    table[*table_count].descriptor = copy;
    // No class entry yet; add_class_variables_to_table fills this in.
    table[*table_count].class_index = -1;
    ++*table_count;
  }
  return 0;
}

// Returns 0 when the variable is not in the list and RC_CONFLICT when it is. Message 0 keeps the
// conflict silent, which lets ratio_side use the routine as a plain test.
int32_t check_variable_not_in_list(HostReader *reader, int32_t var, int32_t count, const int32_t *list, int32_t message) {
  if (!list || !contains(list, count, var)) return 0;
  VarDescriptor *d = nullptr;
  if (host_get_var_descriptor(reader, var, &d) != 0 || !d) {
    host_issue_message(625, 130);
    return RC_VARIABLE_FAILED;
  }
  if (message != 0) host_issue_message(625, message, (int32_t)d->name_length, d->name);
  return RC_CONFLICT;
}

// Stops at the first shared variable, so one conflict is reported per call even if the lists share
// several.
int32_t check_lists_disjoint(HostReader *reader, int32_t count, const int32_t *list, int32_t count2,
                             const int32_t *list2, int32_t message) {
  if (!list || !list2) return 0;
  for (int32_t i = 0; i < count; ++i)
    if (contains(list2, count2, list[i])) return check_variable_not_in_list(reader, list[i], count2, list2, message);
  return 0;
}

// Gives each distinct variable one entry, however many lists name it, and writes the entry's index
// back into the list. The table is not grown here, so the caller must have room for each variable
// that might be new. Null lists are accepted, as roles not used in the step have none.
int32_t add_class_variables_to_table(VarListEntry *list, int32_t count, ClassVarEntry *table, int32_t *table_count,
                                     HostPool *pool) {
  if (!list || !table) return 0;
  for (int32_t i = 0; i < count; ++i) {
    VarDescriptor *d = list[i].descriptor;
    int32_t found = -1;
    for (int32_t k = 0; k < *table_count && found < 0; ++k)
      if (table[k].descriptor->var_number == d->var_number) found = k;
    if (found >= 0) {
      list[i].class_index = found;
      continue;
    }
    // The width becomes the size of the value buffer, so a width below 1 cannot be used. Two
    // messages go out, the first naming the variable.
    if (d->formatted_width < 1) {
      host_issue_message(625, 170, (int32_t)d->name_length, d->name);
      host_issue_message(625, 172);
      return RC_VARIABLE_FAILED;
    }
    ClassVarEntry &e = table[*table_count];
    std::memset(&e, 0, sizeof e);
    // The entry shares the descriptor of the list that brought the variable first; it makes no
    // copy.
    e.descriptor = d;
    e.formatted = d->format_ind1 != 0 || d->format_ind2 != 0;
    e.formatted_width = d->formatted_width;
    // Exactly the formatted width is allocated, with no byte for a terminator, so the value has to
    // be handled by its length.
    e.value_buffer = static_cast<char *>(host_pool_alloc(pool, (size_t)e.formatted_width, 0x3006));
    if (!e.value_buffer) {
      host_report_no_memory(e.formatted_width);
      return RC_OUT_OF_MEMORY;
    }
    list[i].class_index = (*table_count)++;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The variable tables, in the order of the set-up.

int32_t build_variable_tables(ProcContext *ctx) {
  // The steps below build on each other: counts from early steps size later tables, and the last
  // steps link them by index. The STRATA, CLASS and POSTSTRATA counts are passed on without being
  // reset, so they must be zero on entry.
  StatementNode *opt = ctx->option_record;
  HostPool *pool = ctx->step_pool;
  DesignContext *design = ctx->design;
  // With replicate weights the STRATA and CLUSTER variables play no part: their tables are not
  // built, and a variable of those roles may be analysed.
  bool repweights = design && design->repweights;

  // 1. BY.
  ctx->by_count = cell_count(opt, 0);
  ctx->by_vars = cell_vars(opt, 0);
  // The comma expression first joins the code into the context and then returns the joined value.
  // The same form is used for the other failures in this routine.
  if (ctx->by_count > 0 && host_register_read_vars(ctx->dataset, 70, ctx->by_vars, ctx->by_count) != 0)
    return join_rc(ctx, RC_VARIABLE_FAILED), ctx->rc;

  // 2. STRATA, CLUSTER (without replicate weights) and CLASS.
  if (!repweights) {
    int32_t ns = cell_count(opt, 6);
    if (ns > 0) {
      ctx->strata_table = static_cast<VarListEntry *>(setup_alloc(pool, sizeof(VarListEntry) * (size_t)ns));
      if (!ctx->strata_table) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
      if (fails(ctx, resolve_variable_list(pool, ctx->dataset, ns, cell_vars(opt, 6), ctx->strata_table, 100, &ctx->strata_count)))
        return ctx->rc;
    }
    int32_t nc = cell_count(opt, 7);
    if (nc > 0) {
      // Holds the STRATA entries first and the CLUSTER entries after them, and exists only when
      // there is a CLUSTER list. With STRATA A B and CLUSTER B C, B is already present, so the
      // table is A B C, cluster_vars points at C and cluster_var_count is 1.
      ctx->design_var_table = static_cast<VarListEntry *>(setup_alloc(pool, sizeof(VarListEntry) * (size_t)(ctx->strata_count + nc)));
      if (!ctx->design_var_table) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
      if (ctx->strata_count) std::memcpy(ctx->design_var_table, ctx->strata_table, sizeof(VarListEntry) * (size_t)ctx->strata_count);
      ctx->design_var_count = ctx->strata_count;
      if (fails(ctx, resolve_variable_list(pool, ctx->dataset, nc, cell_vars(opt, 7), ctx->design_var_table, 110, &ctx->design_var_count)))
        return ctx->rc;
      ctx->cluster_vars = ctx->design_var_table + ctx->strata_count;
      ctx->cluster_var_count = ctx->design_var_count - ctx->strata_count;
    }
  }
  int32_t nk = cell_count(opt, 5);
  if (nk > 0) {
    ctx->class_table = static_cast<VarListEntry *>(setup_alloc(pool, sizeof(VarListEntry) * (size_t)nk));
    if (!ctx->class_table) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
    if (fails(ctx, resolve_variable_list(pool, ctx->dataset, nk, cell_vars(opt, 5), ctx->class_table, 90, &ctx->class_count)))
      return ctx->rc;
  }

  // 3. WEIGHT.
  if (cell_count(opt, 8) > 0) {
    VarDescriptor *d = nullptr;
    // The first variable of the cell is the one used; further ones are not looked at.
    int32_t w = cell_vars(opt, 8)[0];
    if (host_get_var_descriptor(ctx->dataset, w, &d) != 0 || !d) {
      host_issue_message(625, 120);
      return join_rc(ctx, RC_VARIABLE_FAILED), ctx->rc;
    }
    // Weights are numbers: a character variable is the data's fault, named here.
    if (d->var_type != VAR_TYPE_NUMERIC) {
      host_issue_message(625, 9110, (int32_t)d->name_length, d->name, ctx->dataset_info.length, ctx->dataset_info.text);
      return join_rc(ctx, RC_DATA_ERROR), ctx->rc;
    }
    // Room for three pointers, of which the first is filled here with the weight's descriptor.
    auto **block = static_cast<VarDescriptor **>(setup_alloc(pool, 3 * sizeof(void *)));
    if (!block || !(block[0] = copy_descriptor(pool, d, w))) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
    ctx->weight_var = block;
  }

  // 4. DOMAIN statements.
  if (ctx->domain_statement_count > 0) {
    DomainScan scan;
    if (fails(ctx, build_domain_tables(ctx, scan))) return ctx->rc;
  }

  // 5. POSTSTRATA, then its controls.
  if (ctx->poststrata_opts) {
    // Poststratification asked for without variables is not an error: the code rises to a warning
    // and poststrata_opts is cleared, so the controls are not read and the RATIO set-up treats the
    // step as not poststratified.
    const StatementValue *ps = option_cell(opt, 34);
    if (!ps || ps->value_kind == STMT_VALUE_NONE || cell_count(opt, 34) == 0) {
      // An empty list: the design set-up has reported it when it cleared the cell.
      if (ps && ps->value_kind != STMT_VALUE_NONE) host_issue_message(836, 2254);
      ctx->rc = int_max(ctx->rc, RC_WARNING);
      if (ps) option_cell(opt, 34)->value_kind = STMT_VALUE_NONE;
      ctx->poststrata_opts = 0;
    } else {
      int32_t np = cell_count(opt, 34);
      ctx->poststrata_table = static_cast<VarListEntry *>(setup_alloc(pool, sizeof(VarListEntry) * (size_t)np));
      if (!ctx->poststrata_table) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
      if (fails(ctx, resolve_variable_list(pool, ctx->dataset, np, cell_vars(opt, 34), ctx->poststrata_table, 100, &ctx->poststrata_count)))
        return ctx->rc;
    }
  }
  if (fails(ctx, read_poststrata_controls(ctx))) return ctx->rc;

  // 6. Role checks of a VAR list.
  ctx->var_list_default = !cell_given(opt, 9);
  if (!ctx->var_list_default) {
    // Tested in a fixed order, and the first conflict ends the checks, so a variable list with
    // several faults shows one message per run.
    int32_t st = check_role(ctx, 0, 140);
    if (!st && !repweights) st = check_role(ctx, 6, 141);
    if (!st && !repweights) st = check_role(ctx, 7, 142);
    if (!st) st = check_role(ctx, 8, 143);
    if (!st) st = check_role(ctx, 34, 144);
    for (StatementNode *n = opt->next; n && !st; n = n->next)
      if (is_domain_node(n))
        st = check_lists_disjoint(ctx->dataset, cell_count(opt, 9), cell_vars(opt, 9), cell_count(n, 13), cell_vars(n, 13), 145);
    if (st) {
      ctx->rc = st;
      return ctx->rc;
    }
  } else {
    // 7. The host's default list, less the variables of the other roles.
    StatementValue *exclude[8];
    int32_t ne = 0;
    // At most 7 of the 8 slots are used, 5 with replicate weights. The CLASS cell is left out on
    // purpose of effect: its variables stay in the default list and become categorical ones.
    exclude[ne++] = option_cell(opt, 0);
    if (!repweights) {
      exclude[ne++] = option_cell(opt, 6);
      exclude[ne++] = option_cell(opt, 7);
    }
    exclude[ne++] = option_cell(opt, 8);
    exclude[ne++] = option_cell(opt, 22);
    exclude[ne++] = option_cell(opt, 13);
    exclude[ne++] = option_cell(opt, 34);
    StatementValue *target = option_cell(opt, 9);
    if (!target || host_register_var_lists(ctx->dataset, 3, target, ne, reinterpret_cast<void *const *>(exclude)) != 0) {
      host_report_status(nullptr, HOSTST_FAILED);
      return join_rc(ctx, RC_HOST_ERROR), ctx->rc;
    }
    // Read after the host call, which fills the cell; the earlier contents would be the wrong
    // list.
    int32_t *list = cell_vars(opt, 9);
    int32_t n = cell_count(opt, 9), kept = 0;
    // Compacts the list in place. `kept` never passes i, so no entry is overwritten before it has
    // been read. The DOMAIN variables are dropped here because they sit in the nodes of their own
    // statements and not in the option record.
    for (int32_t i = 0; i < n; ++i) {
      bool drop = false;
      for (StatementNode *d = opt->next; d && !drop; d = d->next)
        if (is_domain_node(d)) drop = contains(cell_vars(d, 13), cell_count(d, 13), list[i]);
      // With RATIO statements the default list shrinks to variables named in one of them: from x,
      // y and z with a ratio of y to z, only y and z stay. ratio_count still has the value from
      // before build_ratio_statements, which counts afresh further down.
      if (!drop && ctx->ratio_count > 0) {
        bool in_ratio = false;
        for (StatementNode *r = opt->next; r && !in_ratio; r = r->next)
          if (is_ratio_node(r))
            in_ratio = contains(cell_vars(r, 1), cell_count(r, 1), list[i]) || contains(cell_vars(r, 2), cell_count(r, 2), list[i]);
        drop = !in_ratio;
      }
      if (!drop) list[kept++] = list[i];
    }
    if (target->value_kind == STMT_VALUE_VARIABLES) target->value.count = kept;
  }

  // 8. The analysis variables.
  int32_t na = cell_count(opt, 9);
  const int32_t *analysis = cell_vars(opt, 9);
  // The message differs by whether the empty list was the default or was written by the user.
  if (na == 0) {
    host_issue_message(625, ctx->var_list_default ? 160 : 161);
    return join_rc(ctx, RC_CONFLICT), ctx->rc;
  }
  if (host_register_read_vars(ctx->dataset, 70, analysis, na) != 0) return join_rc(ctx, RC_VARIABLE_FAILED), ctx->rc;
  // How the variables divide between the two kinds is not known yet, so each table gets room for
  // the whole list.
  ctx->continuous_vars = static_cast<ContinuousVar *>(setup_alloc(pool, sizeof(ContinuousVar) * (size_t)na));
  ctx->categorical_vars = static_cast<CategoricalVar *>(setup_alloc(pool, sizeof(CategoricalVar) * (size_t)na));
  if (!ctx->continuous_vars || !ctx->categorical_vars) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
  // A variable named again in the list is taken once (marks by variable
  // number, so that a list of many thousand variables stays linear).
  std::vector<uint8_t> listed;
  // `listed` grows to the highest variable number met, which makes the test for a repeat a single
  // lookup. For 4 7 4 it grows to 5 and then 8 marks, and the second 4 is skipped. Negative
  // numbers cannot index it and are compared with the earlier entries instead.
  for (int32_t i = 0; i < na; ++i) {
    if (analysis[i] >= 0) {
      if ((size_t)analysis[i] >= listed.size()) listed.resize((size_t)analysis[i] + 1, 0);
      if (listed[(size_t)analysis[i]]) continue;
      listed[(size_t)analysis[i]] = 1;
    } else if (contains(analysis, i, analysis[i])) {
      continue;
    }
    VarDescriptor *d = nullptr;
    if (host_get_var_descriptor(ctx->dataset, analysis[i], &d) != 0 || !d) {
      host_issue_message(625, 130);
      return join_rc(ctx, RC_VARIABLE_FAILED), ctx->rc;
    }
    VarDescriptor *copy = copy_descriptor(pool, d, analysis[i]);
    if (!copy) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
    // A numeric variable named in CLASS is analysed by its levels, like a character variable.
    bool is_class = contains(cell_vars(opt, 5), cell_count(opt, 5), analysis[i]);
    if (d->var_type == VAR_TYPE_NUMERIC && !is_class) {
      ctx->continuous_vars[ctx->continuous_count++].descriptor = copy;
    } else {
      CategoricalVar &c = ctx->categorical_vars[ctx->categorical_count++];
      c.descriptor = copy;
      c.class_index = -1;
      if (copy->name_length > ctx->categorical_name_width) ctx->categorical_name_width = copy->name_length;
    }
  }

  // 9. Checks of the analysis variables.
  if (ctx->continuous_count + ctx->categorical_count == 0) {
    host_issue_message(625, 160);
    return join_rc(ctx, RC_CONFLICT), ctx->rc;
  }
  // Releases a table that stayed empty and sets the pointer to null. ratio_side may still add a
  // variable of this kind later; grow then starts from the null table.
  if (ctx->categorical_count == 0) {
    host_pool_free(pool, ctx->categorical_vars, -1, 4);
    ctx->categorical_vars = nullptr;
  } else {
    if (ctx->geometric_requested) host_issue_message(625, 162);
    if (ctx->data_order_restricted && ctx->order_code == 1) {
      host_issue_message(183, 302);
      return join_rc(ctx, RC_UTILITY_FILE), ctx->rc;
    }
  }
  // 10. Without continuous variables.
  if (ctx->continuous_count == 0) {
    host_pool_free(pool, ctx->continuous_vars, -1, 4);
    ctx->continuous_vars = nullptr;
    // The domain covariances are dropped with a warning when no variable is continuous. The
    // message tells three cases apart: printing alone was asked for (500), covariances without
    // printing (502), or both (504). The flags are cleared after the choice, since it reads them.
    if (ctx->domain_cov_requested) {
      host_issue_message(625, ctx->domain_cov_only ? 500 : !ctx->domain_cov_printed ? 502 : 504);
      join_rc(ctx, RC_WARNING);
      ctx->domain_cov_requested = ctx->domain_cov_printed = ctx->domain_cov_only = 0;
    }
    // Quantiles are quietly left alone when all_requested is set; otherwise the request is
    // withdrawn with a warning and the step goes on.
    if (ctx->quantile.quantiles_requested && !ctx->all_requested && ctx->categorical_count > 0) {
      ctx->rc = int_max(ctx->rc, RC_WARNING);
      ctx->quantile.quantiles_requested = 0;
      host_issue_message(625, 246);
    }
    // Here nothing would be left to compute, so the step stops instead of warning.
    if (ctx->order_stats_only && ctx->categorical_count > 0) {
      host_issue_message(625, 247);
      return join_rc(ctx, RC_CONFLICT), ctx->rc;
    }
  }

  // 11. RATIO statements.
  if (fails(ctx, build_ratio_statements(ctx))) return ctx->rc;

  // 12. The table of class-type variables.
  int32_t room = ctx->categorical_count + ctx->class_count + ctx->strata_count + ctx->design_var_count +
                 ctx->domain_var_count + ctx->poststrata_count;
  // The room is an upper bound, because a variable with several roles is counted once for each and
  // the design table repeats the STRATA variables. add_class_variables_to_table relies on it and
  // does no check of its own.
  ctx->class_vars = static_cast<ClassVarEntry *>(setup_alloc(pool, sizeof(ClassVarEntry) * (size_t)(room ? room : 1)));
  if (!ctx->class_vars) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
  ctx->class_var_count = 0;
  VarListEntry *categorical = nullptr;
  if (ctx->categorical_count > 0) {
    // A temporary list in the common entry form, so that the categorical variables can pass
    // through the same routine as the other roles. It comes from setup_pool because only the
    // resulting index is kept.
    categorical = static_cast<VarListEntry *>(setup_alloc(ctx->setup_pool, sizeof(VarListEntry) * (size_t)ctx->categorical_count));
    if (!categorical) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
    for (int32_t i = 0; i < ctx->categorical_count; ++i) categorical[i] = {ctx->categorical_vars[i].descriptor, -1, 0};
  }
  // The order of the lists fixes the numbering of the class entries: STRATA variables come first,
  // DOMAIN variables last. Since cluster_vars points into the design table, its entries receive
  // their index through that list.
  struct {
    VarListEntry *list;
    int32_t count;
  } lists[] = {{ctx->strata_table, ctx->strata_count},       {ctx->poststrata_table, ctx->poststrata_count},
               {ctx->design_var_table, ctx->design_var_count}, {ctx->class_table, ctx->class_count},
               {categorical, ctx->categorical_count},          {ctx->domain_var_table, ctx->domain_var_count}};
  for (auto &l : lists)
    if (fails(ctx, add_class_variables_to_table(l.list, l.count, ctx->class_vars, &ctx->class_var_count, pool)))
      return ctx->rc;
  // Carries the index back from the temporary list, whose entries stand in the same order as
  // categorical_vars.
  for (int32_t i = 0; i < ctx->categorical_count; ++i) ctx->categorical_vars[i].class_index = categorical[i].class_index;

  // 13. Class entries of the effect variables; width of the categorical levels.
  int32_t entries = 0;
  for (int32_t e = 0; e < ctx->domain_effect_count; ++e) entries += ctx->domain_effect_var_counts[e];
  if (entries > 0) {
    // Runs parallel to domain_effect_vars, so one offset serves both arrays. An effect at offset 2
    // with one variable has its class entry at position 2 here.
    ctx->domain_effect_class_index = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)entries));
    if (!ctx->domain_effect_class_index) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
    for (int32_t e = 0; e < ctx->domain_effect_count; ++e)
      for (int32_t j = 0; j < ctx->domain_effect_var_counts[e]; ++j) {
        int32_t at = ctx->domain_effect_var_offsets[e] + j, v = ctx->domain_effect_vars[at];
        ctx->domain_effect_class_index[at] = -1;
        for (int32_t t = 0; t < ctx->domain_var_count; ++t)
          if (ctx->domain_var_table[t].descriptor->var_number == v) ctx->domain_effect_class_index[at] = ctx->domain_var_table[t].class_index;
      }
  }
  // The widest formatted value among the categorical variables decides the width. It is taken here
  // because variables added by RATIO statements have their class entries by now.
  for (int32_t i = 0; i < ctx->categorical_count; ++i) {
    int32_t k = ctx->categorical_vars[i].class_index;
    if (k >= 0 && ctx->class_vars[k].formatted_width > ctx->categorical_width)
      ctx->categorical_width = ctx->class_vars[k].formatted_width;
  }
  return ctx->rc;
}

// Widens the maxima and never lowers them, so values already in the context count too. It should
// run after the variable tables are complete, or variables added by RATIO statements would be
// missed. any_label depends on the continuous variables alone.
void finish_label_widths(ProcContext *ctx) {
  for (int32_t i = 0; i < ctx->continuous_count; ++i) {
    const VarDescriptor *d = ctx->continuous_vars[i].descriptor;
    if (d->name_length > ctx->max_name_length) ctx->max_name_length = d->name_length;
    if (d->label_length > ctx->max_label_length) ctx->max_label_length = d->label_length;
    if (d->label_length > 0) ctx->any_label = 1;
  }
  for (int32_t i = 0; i < ctx->categorical_count; ++i) {
    const VarDescriptor *d = ctx->categorical_vars[i].descriptor;
    if (d->name_length > ctx->max_name_length) ctx->max_name_length = d->name_length;
    if (d->label_length > ctx->max_label_length) ctx->max_label_length = d->label_length;
  }
}

}  // extern "C"
