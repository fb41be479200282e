// The in-memory observation store: its set-up on the levelization library
// (levelize/) before the BY groups, the load of every BY group into a file
// of StoreRow records, the post-stratification controls and adjustment
// factors, the post-stratified weights output data set, and the release.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "frame/host_ranges.h"
#include "frame/large_array.h"
#include "frame/missing_values.h"
#include "frame/pool_memory.h"
#include "frame/return_codes.h"
#include "frame/twice_precision.h"
#include "levelize/levelize_internal.h"
#include "store/in_memory_store.h"
#include "store/store.h"

// The store's levelization: a Levelizer over the distinct classification
// variables, with one effect per list of them ("Strata", "Cluster", one per
// DOMAIN request, "PostStrata"), the continuous analysis variables as its
// responses and the weight as its weight; it takes the group's rows as the
// records the load makes of them (levelizer_use_records).  The named
// designs of the store are the effects each reads: the full sample's
// status of a row tells a missing level of its strata, cluster or
// post-stratum effect and a weight that is missing or not positive.
struct StoreLevelizer {
  Levelizer lev{};
  LevelizerHead head{};
  DesignSpec design{};
  std::vector<ClassVarSpec> classes;
  std::vector<EffectSpec> effects;
  std::vector<EffectRowValue> effect_values;
  std::vector<std::vector<int32_t>> members;  // per effect: its class members, then room for its strides
  std::vector<VarEntry> responses, weights, frequency;
  std::vector<int32_t> class_numbers;         // per class variable, its variable number
  std::vector<int32_t> class_offsets, format_slots, response_offsets, weight_offsets;
  int32_t frequency_offset = -1;
  int32_t strata = -1, cluster = -1, poststrata = -1;  // effects
  std::vector<int32_t> domains;                         // per DOMAIN request, its effect
  LevelizerRecordReader reader = nullptr;
  // The row read last by next_row, as read_design_row made it.
  int32_t row_status = 0;
  double row_weight = 1.0, row_frequency = 1.0;
  std::vector<double> row_responses;
};

namespace {

// Bits of a row's status in one of the store's designs: a weight missing or
// not positive, a level of one of the design's effects missing, a frequency
// missing or below 1.
constexpr uint32_t kRowBadWeight = 0x1u, kRowMissingLevel = 0x20u, kRowBadFrequency = 0x100u;
constexpr uint32_t kRowExcluded = kRowBadWeight | kRowMissingLevel | kRowBadFrequency;

StoreLevelizer *sl(InMemoryStore *s) { return static_cast<StoreLevelizer *>(s->levelizer); }

void *store_alloc(InMemoryStore *s, size_t bytes) {
  void *p = zeroed_pool_alloc(s->pool, bytes ? bytes : 8);
  if (!p) s->status = int_max(s->status, RC_OUT_OF_MEMORY);
  return p;
}

int32_t fail_571(InMemoryStore *s) {
  host_issue_message(836, 571);
  return s->status = int_max(s->status, RC_HOST_ERROR);
}

// A list with its registration order among the store's lists.
StoreVarList *domain_list(InMemoryStore *s, int32_t d) { return &s->domain_vars[d]; }

bool classification_kind(int32_t kind) {
  return kind == STORE_LIST_STRATA || kind == STORE_LIST_CLUSTER || kind == STORE_LIST_DOMAIN ||
         kind == STORE_LIST_POSTSTRATA || kind == STORE_LIST_CATEGORICAL || kind == STORE_LIST_CLASS;
}

int32_t value_width(const VarDescriptor *d) {
  return d->var_type == VAR_TYPE_NUMERIC ? 8 : ((d->length + 7) / 8) * 8;
}

void count_list_variables(InMemoryStore *s, StoreVarList *l) {
  for (int32_t i = 0; i < l->var_count; ++i) {
    VarDescriptor *d = nullptr;
    if (host_get_var_descriptor(s->data_reader, l->var_numbers[i], &d) != 0 || !d) continue;
    s->record_bytes += value_width(d);
  }
  s->registration_count += l->var_count;
  if (classification_kind(l->kind)) s->class_var_count += l->var_count;
}

struct Registration {
  int32_t view_offset = 0, record_offset = 0, seen_count = 0, post_offset = 0;
  int32_t *seen = nullptr;
  int32_t copies = 0;
};

// Registers a list's variables: a field of the record for each (a
// classification variable only once), and a column of the row view.
int32_t register_design_variables(InMemoryStore *s, StoreVarList *l, Registration &r) {
  if (l->var_count <= 0) return 0;
  StoreLevelizer &L = *sl(s);
  l->first_column = -99;
  const bool cls = classification_kind(l->kind);
  for (int32_t i = 0; i < l->var_count; ++i) {
    VarDescriptor *d = nullptr;
    if (host_get_var_descriptor(s->data_reader, l->var_numbers[i], &d) != 0 || !d) return fail_571(s);
    const int32_t width = value_width(d);
    bool is_new = true;
    if (cls) {
      for (int32_t k = 0; k < r.seen_count; ++k)
        if (r.seen[k] == d->var_number) is_new = false;
      if (!is_new && l->kind == STORE_LIST_CATEGORICAL) {
        host_issue_message(836, 560, (int32_t)d->name_length, d->name);
        return s->status = int_max(s->status, RC_CONFLICT);
      }
      if (is_new && r.seen_count < s->class_var_count) r.seen[r.seen_count++] = d->var_number;
    }
    if (is_new) {
      if (cls) {
        for (size_t k = 0; k < L.class_numbers.size(); ++k)
          if (L.class_numbers[k] == d->var_number) L.class_offsets[k] = r.record_offset;
      } else if (l->kind == STORE_LIST_CONTINUOUS && l == &s->continuous_vars) {
        L.response_offsets.push_back(r.record_offset);
      } else if (l->kind == STORE_LIST_WEIGHT) {
        L.weight_offsets.push_back(r.record_offset);
      } else if (l->kind == STORE_LIST_FREQ) {
        L.frequency_offset = r.record_offset;
      }
      if (r.copies < s->registration_count) {
        FieldCopy &f = s->field_copies[r.copies++];
        f.source_offset = r.view_offset;
        f.dest_offset = r.record_offset;
        f.length = width;
        f.var_number = d->var_number;
      }
      r.record_offset += width;
    }
    if (host_define_view_column(s->row_view, d->var_number, r.view_offset, nullptr, width, VALUE_KIND_RAW, 8, 0) != 0)
      return fail_571(s);
    r.view_offset += width;
    if (l->kind == STORE_LIST_POSTSTRATA && s->poststrata_offsets) {
      s->poststrata_offsets[i] = r.post_offset;
      r.post_offset += width;
      s->poststrata_bytes = r.post_offset;
    }
  }
  s->field_copy_count = r.copies;
  return 0;
}

// "Domain", or "Domain%d" with two or more DOMAIN requests.
int32_t domain_name(InMemoryStore *s, int32_t d, char *out) {
  if (s->domain_count < 2) return host_snprintf(out, 16, "Domain");
  return host_snprintf(out, 16, "Domain%d", d);
}

// The Levelizer's class variables: the store's distinct classification
// variables, their levels the formatted values (as the summary engine's),
// ordered by the step's ORDER letter, missing values a level with MISSING.
int32_t build_class_variables(InMemoryStore *s) {
  StoreLevelizer &L = *sl(s);
  const int32_t n = s->class_var_count;
  L.class_numbers.assign(s->class_var_numbers, s->class_var_numbers + n);
  L.classes.assign((size_t)n, ClassVarSpec{});
  L.class_offsets.assign((size_t)n, -1);
  L.format_slots.resize((size_t)n);
  int32_t offset = 0;
  for (int32_t k = 0; k < n; ++k) {
    ClassVarSpec &c = L.classes[(size_t)k];
    VarDescriptor *d = nullptr;
    if (host_get_var_descriptor(s->data_reader, L.class_numbers[(size_t)k], &d) != 0 || !d) return fail_571(s);
    c.var = d;
    // A numeric variable without a format of its own has the host's
    // default width (12, wider when its values need it to stay distinct),
    // as the summary engine has.
    c.width = d->format_ind1 || d->format_ind2 || d->var_type == VAR_TYPE_NUMERIC ? d->formatted_width : d->length;
    if (c.width < 1) c.width = 1;
    c.offset = offset;
    offset += c.width;
    c.order = s->order_letter;
    c.keep_justification = 1;
    c.param = PARAM_EFF;
    c.missing_level = s->missing_levels;
    c.reference = REFLEV_LAST;
    L.format_slots[(size_t)k] = k;
    L.design.max_class_width = std::max(L.design.max_class_width, c.width);
  }
  L.design.total_class_width = offset;
  return 0;
}

// One effect of the Levelizer per list of classification variables, its
// members in the list's order; the effect's index.
int32_t add_effect(InMemoryStore *s, const char *name, const StoreVarList *l) {
  StoreLevelizer &L = *sl(s);
  std::vector<int32_t> members;
  for (int32_t i = 0; i < l->var_count; ++i)
    for (size_t k = 0; k < L.class_numbers.size(); ++k)
      if (L.class_numbers[k] == l->var_numbers[i]) members.push_back((int32_t)k);
  const int32_t n = (int32_t)members.size();
  members.resize(2 * members.size());  // the second half: the strides' room
  L.members.push_back(std::move(members));
  L.effects.push_back(EffectSpec{});
  EffectSpec &e = L.effects.back();
  char *copy = static_cast<char *>(store_alloc(s, strlen(name) + 1));
  if (copy) memcpy(copy, name, strlen(name) + 1);
  e.name = copy;
  e.crossed_count = e.class_member_count = n;
  return (int32_t)L.effects.size() - 1;
}

// The Levelizer of the store (its class variables built, their fields
// registered), ready to take the groups' records.
int32_t build_levelizer(InMemoryStore *s) {
  StoreLevelizer &L = *sl(s);
  if (s->has_strata) L.strata = add_effect(s, "Strata", &s->strata_vars);
  if (s->has_cluster) L.cluster = add_effect(s, "Cluster", &s->cluster_vars);
  for (int32_t d = 0; d < s->domain_count; ++d) {
    char name[16];
    domain_name(s, d, name);
    L.domains.push_back(add_effect(s, name, domain_list(s, d)));
  }
  if (s->has_poststrata) L.poststrata = add_effect(s, "PostStrata", &s->poststrata_vars);
  if (s->status > RC_WARNING) return s->status;
  for (size_t e = 0; e < L.effects.size(); ++e) {
    EffectSpec &ef = L.effects[e];
    int32_t *m = L.members[e].data();
    ef.class_members = ef.crossed_members = m;
    ef.strides = m + ef.class_member_count;
  }
  L.effect_values.assign(L.effects.size(), EffectRowValue{});
  DesignSpec &d = L.design;
  d.flags = DESIGN_NO_NAMES | DESIGN_NO_STANDARDIZE | DESIGN_NO_INTERCEPT | DESIGN_NO_ORDER_NOTE;
  d.flags5 = DESIGN5_KEEP_MISSING;
  d.class_count = (int32_t)L.classes.size();
  d.class_vars = L.classes.empty() ? nullptr : L.classes.data();
  d.effect_count = (int32_t)L.effects.size();
  d.effects = L.effects.empty() ? nullptr : L.effects.data();
  d.effect_values = L.effect_values.empty() ? nullptr : L.effect_values.data();
  d.default_order = s->order_letter;
  d.default_param = PARAM_EFF;
  d.default_missing_level = s->missing_levels;
  d.default_reference = REFLEV_LAST;
  auto entries = [&](std::vector<VarEntry> &out, const StoreVarList &l) {
    out.assign((size_t)l.var_count, VarEntry{});
    for (int32_t i = 0; i < l.var_count; ++i) host_get_var_descriptor(s->data_reader, l.var_numbers[i], &out[(size_t)i].var);
  };
  entries(L.responses, s->continuous_vars);
  entries(L.weights, s->weight_vars);
  entries(L.frequency, s->freq_vars);
  L.row_responses.assign(L.responses.size() + 1, 0.0);
  Levelizer &lev = L.lev;
  lev.head = &L.head;
  lev.design = &d;
  lev.owner = s;
  lev.response_count = (int32_t)L.responses.size();
  lev.responses = L.responses.empty() ? nullptr : L.responses.data();
  lev.weights = L.weights.empty() ? nullptr : L.weights.data();
  lev.weight_count = (int32_t)L.weights.size();
  lev.frequency = L.frequency.empty() ? nullptr : L.frequency.data();
  // The rows are numbered on the host's threads unless the thread options
  // or the test switch say otherwise.
  lev.threaded = 1;
  L.head.reader = s->data_reader;
  LevelizerRecordLayout layout{};
  layout.record_bytes = s->record_bytes;
  layout.class_offsets = L.class_offsets.data();
  layout.response_offsets = L.response_offsets.empty() ? nullptr : L.response_offsets.data();
  layout.weight_offsets = L.weight_offsets.empty() ? nullptr : L.weight_offsets.data();
  layout.frequency_offset = L.frequency_offset;
  layout.format_pool = static_cast<FormatPool *>(s->format_pool);
  layout.format_slots = L.format_slots.data();
  layout.reader = L.reader;
  if ((int32_t)L.response_offsets.size() != lev.response_count ||
      (int32_t)L.weight_offsets.size() != lev.weight_count)
    return fail_571(s);
  const int32_t rc = levelizer_use_records(&lev, &layout);
  if (rc == LEVELIZE_NO_MEMORY) return s->status = int_max(s->status, RC_OUT_OF_MEMORY);
  if (rc != LEVELIZE_OK) return fail_571(s);
  return 0;
}

int32_t check_statement_controls(InMemoryStore *s) {
  const bool pct = s->percent_controls;
  if (!s->statement_controls || s->statement_control_count <= 0) {
    host_issue_message(836, 504);
    return s->status = RC_CONFLICT;
  }
  double sum = 0;
  bool above_one = false;
  for (int32_t i = 0; i < s->statement_control_count; ++i) {
    const double v = s->statement_controls[i];
    if (is_missing_value(v) || isnan(v)) {
      host_issue_message(836, pct ? 601 : 600);
      return s->status = RC_CONFLICT;
    }
    if (v <= 0) {
      host_issue_message(836, pct ? 501 : 500, v);
      return s->status = RC_CONFLICT;
    }
    sum += v;
    if (v > 1) above_one = true;
  }
  if (!pct) return 0;
  if (above_one) {
    if (fabs(sum - 100) > 1.110223024625157e-9) {
      host_issue_message(836, 503, sum);
      return s->status = RC_CONFLICT;
    }
    for (int32_t i = 0; i < s->statement_control_count; ++i) s->statement_controls[i] /= 100;
  } else if (fabs(sum - 1) > 1.110223024625157e-11) {
    host_issue_message(836, 502, sum);
    return s->status = RC_CONFLICT;
  }
  return 0;
}

UtilityFileAttrs utility_attrs() {
  UtilityFileAttrs a;
  memset(&a, 0, sizeof a);
  memset(a.name, ' ', sizeof a.name);
  memcpy(a.type, "UTILITY ", 8);
  a.flags = 0x80000008u;
  return a;
}

int32_t group_data_error(InMemoryStore *s, int32_t number) {
  host_issue_message(836, number);
  if (s->by_groups) s->skip_group = 1;
  return s->status = int_max(s->status, RC_DATA_ERROR);
}

// The control data set of post-stratification: its POSTSTRATA variables and
// its control variable in a row view (each POSTSTRATA variable at its offset
// of the control row buffer, the control value after them).
int32_t setup_control_data_set(InMemoryStore *s) {
  const bool pct = s->percent_controls;
  HostReader *cr = s->control_reader;
  const int32_t n = s->poststrata_vars.var_count;
  if (!cr) return fail_571(s);
  s->control_vars = static_cast<StoreVarList *>(store_alloc(s, sizeof(StoreVarList)));
  if (!s->control_vars) return s->status;
  s->control_vars->kind = STORE_LIST_POSTSTRATA;
  s->control_vars->var_count = n;
  if (!(s->control_vars->var_numbers = static_cast<int32_t *>(store_alloc(s, sizeof(int32_t) * (size_t)(n > 0 ? n : 1)))))
    return s->status;
  if (host_create_row_view(cr, n + 1, &s->control_row_view) != 0 || !s->control_row_view) return fail_571(s);
  if (!(s->control_row_buffer = store_alloc(s, (size_t)s->poststrata_bytes + 8))) {
    host_issue_message(836, 2240);
    return s->status = int_max(s->status, RC_HOST_ERROR);
  }
  for (int32_t k = 0; k < n; ++k) {
    VarDescriptor *d = nullptr, *c = nullptr;
    if (host_get_var_descriptor(s->data_reader, s->poststrata_vars.var_numbers[k], &d) != 0 || !d) return fail_571(s);
    int32_t number = 0;
    if (host_find_variable(cr, d->name, d->name_length, &number, 0) != 0 || number == 0 ||
        host_get_var_descriptor(cr, number, &c) != 0 || !c) {
      host_issue_message(836, pct ? 514 : 515, (int32_t)d->name_length, d->name);
      return s->status = int_max(s->status, RC_DATA_ERROR);
    }
    if (c->var_type != d->var_type) {
      host_issue_message(836, 518, (int32_t)d->name_length, d->name);
      return s->status = int_max(s->status, RC_DATA_ERROR);
    }
    s->control_vars->var_numbers[k] = number;
    // A character value is read at the control data set's own length, at
    // most the width the DATA= variable has in the buffer.
    int32_t width = value_width(d);
    if (c->var_type != VAR_TYPE_NUMERIC && c->length < width) width = c->length;
    if (host_define_view_column(s->control_row_view, number, s->poststrata_offsets[k], nullptr, width, VALUE_KIND_RAW, 8,
                                0) != 0)
      return fail_571(s);
  }
  if (n > 0 && host_register_read_vars(cr, 70, s->control_vars->var_numbers, n) != 0) {
    host_issue_message(836, pct ? 513 : 512);
    return s->status = int_max(s->status, RC_DATA_ERROR);
  }
  const char *name = pct ? "_PSPCT_" : "_PSTOTAL_";
  int32_t number = 0;
  VarDescriptor *c = nullptr;
  if (host_find_variable(cr, name, (int32_t)strlen(name), &number, 0) != 0 || number == 0 ||
      host_get_var_descriptor(cr, number, &c) != 0 || !c) {
    host_issue_message(836, pct ? 511 : 510);
    return s->status = int_max(s->status, RC_CONFLICT);
  }
  // The controls are numbers: a character variable is the data's fault,
  // named with its data set.
  if (c->var_type != VAR_TYPE_NUMERIC) {
    DsNameAttr dn{};
    if (host_dataset_attr(cr, DSATTR_NAME, &dn) != 0 || dn.length < 0) dn = DsNameAttr{};
    host_issue_message(836, pct ? 156 : 517, (int32_t)dn.length, dn.text);
    return s->status = int_max(s->status, RC_DATA_ERROR);
  }
  host_register_read_vars(cr, 70, &number, 1);
  if (host_define_view_column(s->control_row_view, number, s->poststrata_bytes, nullptr, 8, VALUE_KIND_RAW, 8, 0) != 0 ||
      host_finish_row_view(s->control_row_view) != 0)
    return fail_571(s);
  return s->status;
}

// The next row of the control data set's current group into the control
// buffer; false at the group's end.
bool next_control_row(InMemoryStore *s) {
  HostReader *reader = s->control_reader;
  HostRequest req;
  memset(&req, 0, sizeof req);
  req.reader = reader;
  req.code = REQ_NEXT_ROW;
  req.flags = REQFLAG_COUNT;
  const bool proxied = (reader->flags & READER_PROXIED) != 0;
  int32_t st = proxied ? host_call_proxied(&req) : reader->ops->perform(&req);
  if (st != 0 || (reader->flags & READER_ALWAYS_FAIL)) return false;
  if (!proxied) ++reader->success_count;
  reader->current_row = proxied ? reader->proxied_result : req.result;
  RowView *view = s->control_row_view;
  if ((view->flags & 1u) && view->direct_fill) {
    view->destination = s->control_row_buffer;
    view->source = reader->current_row;
    view->direct_fill(view);
  } else {
    host_fill_row_view(view, s->control_row_buffer);
  }
  return true;
}

// The store level of POSTSTRATA variable k whose formatted value is that of
// the control row, -1 when none; *missing for a missing value.
int32_t control_level(InMemoryStore *s, int32_t k, bool *missing) {
  const int32_t number = s->poststrata_vars.var_numbers[k];
  VarDescriptor *d = nullptr;
  *missing = false;
  if (host_get_var_descriptor(s->data_reader, number, &d) != 0 || !d) return -1;
  const char *cell = static_cast<const char *>(s->control_row_buffer) + s->poststrata_offsets[k];
  FormatPool *fp = static_cast<FormatPool *>(s->format_pool);
  int32_t slot = -1;
  for (int32_t i = 0; fp && i < fp->var_count && slot < 0; ++i)
    if (fp->var_numbers[i] == number) slot = i;
  if (slot < 0) return -1;
  FormatCopy *copy = &fp->copies[0];
  if (d->var_type == VAR_TYPE_NUMERIC) {
    memcpy(&copy->value, cell, 8);
    if (isnan(copy->value)) *missing = true;
  } else {
    int32_t length = value_width(d) < d->length ? value_width(d) : d->length;
    while (length > 0 && (cell[length - 1] == ' ' || cell[length - 1] == '\0')) --length;
    if (length == 0) *missing = true;
    if (length > fp->max_raw) length = fp->max_raw;
    memcpy(copy->input, cell, (size_t)length);
    copy->input_length = length;
  }
  if (*missing) return -1;
  int32_t width = 0;
  const char *first = store_level_text(s, number, 0, &width);
  if (!first || width <= 0) return -1;
  std::vector<char> buffer((size_t)width);
  char *text = buffer.data();
  if (format_value_fitted(copy, slot, text, width) != 0) return -1;
  auto trimmed = [](const char *p, int32_t n, int32_t *a) {
    int32_t b = 0;
    while (b < n && p[b] == ' ') ++b;
    while (n > b && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
    *a = b;
    return n - b;
  };
  int32_t ta, tl = trimmed(text, width, &ta);
  const int32_t count = store_level_count(s, number);
  for (int32_t l = 0; l < count; ++l) {
    int32_t w = 0;
    const char *t = store_level_text(s, number, l, &w);
    int32_t la = 0, ll = t ? trimmed(t, w, &la) : -1;
    if (ll == tl && memcmp(t + la, text + ta, (size_t)tl) == 0) return l;
  }
  return -1;
}

// The controls of the current BY group from the control data set, by the
// post-stratum each row names; ps_tuples holds per post-stratum the store
// levels of the POSTSTRATA variables.  The store's status.
int32_t read_control_data_set(InMemoryStore *s, const int32_t *ps_tuples) {
  const bool pct = s->percent_controls;
  HostReader *cr = s->control_reader;
  auto group_error = [&](int32_t number) {
    host_issue_message(836, number);
    if (s->by_groups) s->skip_group = 1;
    return s->status = int_max(s->status, RC_DATA_ERROR);
  };
  if (s->by_groups) {
    if (host_match_by_group(s->data_reader, cr) != 0) return group_error(pct ? 520 : 521);
  }
  if (host_reader_reposition(cr, REPOS_GROUP_START) != 0) return group_error(pct ? 520 : 521);
  int32_t rows = 0;
  while (next_control_row(s)) ++rows;
  if (rows != s->poststratum_levels) {
    host_issue_message(836, pct ? 526 : 528, s->poststratum_levels, rows);
    if (s->by_groups) s->skip_group = 1;
    return s->status = int_max(s->status, RC_DATA_ERROR);
  }
  host_reader_reposition(cr, REPOS_GROUP_START);
  const int32_t n = s->poststrata_vars.var_count;
  std::vector<uint8_t> given((size_t)(s->poststratum_levels > 0 ? s->poststratum_levels : 1), 0);
  for (int32_t r = 0; r < rows && next_control_row(s); ++r) {
    int32_t tuple[64];
    int32_t level = -1;
    bool ok = n <= 64;
    for (int32_t k = 0; ok && k < n; ++k) {
      bool missing = false;
      tuple[k] = control_level(s, k, &missing);
      if (missing) return group_error(pct ? 800 : 801);
      ok = tuple[k] >= 0;
    }
    for (int32_t p = 0; ok && p < s->poststratum_levels && level < 0; ++p)
      if (memcmp(&ps_tuples[(size_t)p * (size_t)n], tuple, sizeof(int32_t) * (size_t)n) == 0) level = p;
    if (level < 0) return group_error(pct ? 524 : 525);
    if (given[level]) return group_error(522);
    given[level] = 1;
    double v;
    memcpy(&v, static_cast<const char *>(s->control_row_buffer) + s->poststrata_bytes, 8);
    if (isnan(v)) return group_error(pct ? 601 : 600);
    if (v <= 0) {
      host_issue_message(836, pct ? 501 : 500, v);
      if (s->by_groups) s->skip_group = 1;
      return s->status = int_max(s->status, RC_DATA_ERROR);
    }
    s->control_totals[level] = v;
  }
  if (pct) {
    double sum = 0;
    bool percent = false;
    for (int32_t p = 0; p < s->poststratum_levels; ++p) {
      sum += s->control_totals[p];
      if (s->control_totals[p] >= 1) percent = true;
    }
    if (percent) {
      if (fabs(sum - 100) > 1.110223024625157e-8) {
        host_issue_message(836, 503, sum);
        return s->status = int_max(s->status, RC_CONFLICT);
      }
      for (int32_t p = 0; p < s->poststratum_levels; ++p) s->control_totals[p] /= 100;
    } else if (fabs(sum - 1) > 1.110223024625157e-10) {
      host_issue_message(836, 502, sum);
      return s->status = int_max(s->status, RC_CONFLICT);
    }
  }
  return s->status;
}

int32_t create_poststrat_weight_output(InMemoryStore *s) {
  int32_t nvars = 0;
  host_dataset_attr(s->data_reader, 95, &nvars);
  s->weights_request = static_cast<HostRequest *>(store_alloc(s, sizeof(HostRequest)));
  if (!s->weights_request) return s->status;
  if (host_create_writer(s->weights_out_spec, nvars + 1, 0, &s->weights_writer) != 0 || !s->weights_writer)
    return HOSTST_FAILED;
  if (copy_input_for_psweights(s->weights_writer, s->data_reader, s->weights_out_spec, s->pool) < 0)
    return s->status = int_max(s->status, RC_OUT_OF_MEMORY);
  add_psweight_variable(s->weights_writer, &s->adjusted_weight_value);
  return host_finish_writer(s->weights_writer);
}

// The class variable of a variable number among the Levelizer's (-1 none).
int32_t class_of(const StoreLevelizer &L, int32_t number) {
  for (size_t k = 0; k < L.class_numbers.size(); ++k)
    if (L.class_numbers[k] == number) return (int32_t)k;
  return -1;
}

bool bad_weight(double w) { return is_special_value(w) || !(w > 0); }
bool bad_frequency(double f) { return is_special_value(f) || f < 1; }

// An effect's level of a row from its combination: -1 for a row whose
// levels are no observed combination.
inline int32_t effect_level(const EffectSpec &e, int32_t combination) {
  return combination >= 0 && combination < e.observed_count ? combination : -1;
}

// The full sample's status of the row read last (next_row, read_design_row).
uint32_t full_sample_status(const StoreLevelizer &L) {
  uint32_t st = 0;
  if (!L.weights.empty() && bad_weight(L.row_weight)) st |= kRowBadWeight;
  if (!L.frequency.empty() && bad_frequency(L.row_frequency)) st |= kRowBadFrequency;
  for (int32_t e : {L.strata, L.cluster, L.poststrata})
    if (e >= 0 && effect_level(L.effects[(size_t)e], L.effect_values[(size_t)e].combination) < 0) st |= kRowMissingLevel;
  return st;
}

// The next row of the group read again through the Levelizer (past the
// memory setting, where no row is kept); false at the group's end.
bool next_store_row(StoreLevelizer &L) {
  Levelizer *lev = &L.lev;
  if (!lev->next_row(lev)) return false;
  L.row_weight = L.row_frequency = 1.0;
  L.row_status = read_design_row(lev, L.row_responses.data(), L.weights.empty() ? nullptr : &L.row_weight,
                                 L.frequency.empty() ? nullptr : &L.row_frequency);
  return true;
}

// An effect's levels of the kept rows [r0, r0 + n) (-1 for a row whose
// levels are no observed combination); nothing for no effect.
bool kept_effect_levels(const StoreLevelizer &L, int32_t e, int64_t r0, int64_t n, int32_t *out) {
  if (e < 0) return true;
  if (read_kept_combinations(&L.lev, e, r0, n, out) != 0) return false;
  const EffectSpec &ef = L.effects[(size_t)e];
  for (int64_t i = 0; i < n; ++i) out[i] = effect_level(ef, out[i]);
  return true;
}

// The full sample of the kept rows [r0, r0 + n): their weights, frequencies,
// strata, clusters and post-strata, and their status.
bool kept_full_sample(const StoreLevelizer &L, int64_t r0, int64_t n, uint32_t *status, double *weight,
                      double *frequency, int32_t *strata, int32_t *cluster, int32_t *post) {
  const Levelizer *lev = &L.lev;
  std::fill(status, status + n, 0u);
  if (!L.weights.empty()) {
    if (read_kept_values(lev, KEPT_WEIGHT, 0, r0, n, weight) != 0) return false;
    for (int64_t i = 0; i < n; ++i)
      if (bad_weight(weight[i])) status[i] |= kRowBadWeight;
  }
  if (!L.frequency.empty()) {
    if (read_kept_values(lev, KEPT_FREQUENCY, 0, r0, n, frequency) != 0) return false;
    for (int64_t i = 0; i < n; ++i)
      if (bad_frequency(frequency[i])) status[i] |= kRowBadFrequency;
  }
  const int32_t effects[] = {L.strata, L.cluster, L.poststrata};
  int32_t *levels[] = {strata, cluster, post};
  for (int j = 0; j < 3; ++j) {
    if (effects[j] < 0) continue;
    if (!kept_effect_levels(L, effects[j], r0, n, levels[j])) return false;
    for (int64_t i = 0; i < n; ++i)
      if (levels[j][i] < 0) status[i] |= kRowMissingLevel;
  }
  return true;
}

// The group's rows handed to the levelizer, read in blocks of columns
// (read ahead on the host's threads and handed over in data order): every
// row becomes the record that the row source makes of it (the registered
// fields; with replicate weights standing in for the weight, their mean in
// the weight's place; rows without a usable weight left out), so that the
// records are those of a read through the row source, in the same order.
// 0, a LEVELIZE_ result, or the failed read's status (after its message).
int32_t pass_in_blocks(InMemoryStore *s) {
  Levelizer *L = &sl(s)->lev;
  struct Field {
    int32_t column, offset, length;
  };
  std::vector<int32_t> vars;
  auto column_of = [&](int32_t number) {
    for (size_t k = 0; k < vars.size(); ++k)
      if (vars[k] == number) return (int32_t)k;
    vars.push_back(number);
    return (int32_t)vars.size() - 1;
  };
  std::vector<Field> fields;
  int32_t weight_column = -1, weight_offset = -1;
  for (int32_t i = 0; i < s->field_copy_count; ++i) {
    const FieldCopy &f = s->field_copies[i];
    fields.push_back({column_of(f.var_number), f.dest_offset, f.length});
    if (s->has_weight && f.source_offset == s->weight_view_offset) {
      weight_column = fields.back().column;
      weight_offset = f.dest_offset;
    }
  }
  std::vector<int32_t> rep_columns;
  const bool rep_mean = s->repweight_vars.var_count > 0 && s->repweight_view_offsets;
  if (rep_mean)
    for (int32_t i = 0; i < s->repweight_vars.var_count; ++i) rep_columns.push_back(column_of(s->repweight_vars.var_numbers[i]));
  if (int32_t st = levelizer_begin_records(L); st != 0) return st;
  if (vars.empty()) {
    // No field to read in blocks: the rows come through the row source.
    std::vector<unsigned char> page((size_t)(4096 * s->record_bytes));
    int64_t count = -1;
    for (;;) {
      const int64_t room = 4096;
      const int32_t end = sl(s)->reader ? sl(s)->reader(nullptr, page.data(), &count, &room, s->record_bytes) : 1;
      if (count > 0 && levelizer_add_records(L, page.data(), count, s->record_bytes) != 0) return LEVELIZE_NO_MEMORY;
      if (end) break;
      count = 0;
    }
    return 0;
  }
  // The width each character column is kept at: its field's.
  std::vector<int32_t> text_width(vars.size(), 0);
  for (const Field &f : fields) text_width[(size_t)f.column] = f.length;
  // The blocks' columns are gathered into a batch; the batch's records are
  // made on the host's threads (each share of rows packed at its start,
  // then the shares closed up) and handed to the levelizer, which numbers
  // many rows on the threads too.  A batch takes room for the rows it holds
  // (it grows as they come), and wide rows (long character values) make
  // batches of fewer rows, so that its memory follows its rows.
  constexpr int64_t kShare = 4096;
  int64_t row_bytes = s->record_bytes;
  for (const Field &f : fields) row_bytes += f.length > 8 ? f.length : 8;
  const int64_t batch_rows = store_batch_rows(row_bytes);
  struct Pass {
    InMemoryStore *s;
    Levelizer *L;
    const std::vector<Field> *fields;
    const std::vector<int32_t> *rep_columns, *text_width;
    bool rep_mean;
    int32_t weight_column, weight_offset;
    int64_t batch_rows;                        // rows of a full batch
    bool laid_out = false;
    std::vector<uint8_t> numeric;              // per column
    std::vector<std::vector<double>> numbers;  // per numeric column, `room` values
    std::vector<std::vector<char>> texts;      // per character column, `room` values of its width
    int64_t room = 0;                          // rows the columns have room for
    int64_t rows = 0;                          // rows in the batch
    LargeVector<unsigned char> records;
    std::vector<int64_t> made;  // per share: its records
    int64_t handed = 0;
    int32_t status = 0;
    void (*hand)(Pass &) = nullptr;  // makes the batch's records and hands them in
  } pass{s, L, &fields, &rep_columns, &text_width, rep_mean, weight_column, weight_offset, batch_rows};
  auto hand_batch = [](Pass &p) {
    const size_t width = (size_t)p.s->record_bytes;
    const int64_t n = p.rows, shares = (n + kShare - 1) / kShare;
    p.rows = 0;
    if (n == 0) return;
    // New bytes zeroed: a record's bytes outside its fields stay 0.
    p.records.resize((size_t)n * width, 0);
    p.made.assign((size_t)shares, 0);
    run_host_ranges(shares, 1, [&](int64_t b, int64_t e) {
      for (int64_t sh = b; sh < e; ++sh) {
        const int64_t first = sh * kShare, last = std::min(n, first + kShare);
        unsigned char *rec = p.records.data() + (size_t)first * width;
        int64_t kept = 0;
        for (int64_t i = first; i < last; ++i) {
          auto number = [&](int32_t c) { return p.numeric[(size_t)c] ? p.numbers[(size_t)c][(size_t)i] : missing_std(); };
          double w = 1.0;
          if (p.rep_mean) {
            w = 0.0;
            for (int32_t c : *p.rep_columns) w += number(c);
            w /= p.s->repweight_divisor;
          } else if (p.weight_column >= 0) {
            w = number(p.weight_column);
          }
          if (p.s->screen_weights && (is_special_value(w) || !(w > 0))) continue;
          unsigned char *to = rec + (size_t)kept * width;
          for (const Field &f : *p.fields) {
            if (p.numeric[(size_t)f.column])
              memcpy(to + f.offset, &p.numbers[(size_t)f.column][(size_t)i], (size_t)(f.length < 8 ? f.length : 8));
            else
              memcpy(to + f.offset, &p.texts[(size_t)f.column][(size_t)i * (size_t)f.length], (size_t)f.length);
          }
          if (p.rep_mean && p.weight_offset >= 0) memcpy(to + p.weight_offset, &w, sizeof w);
          ++kept;
        }
        p.made[(size_t)sh] = kept;
      }
    });
    int64_t count = 0;
    for (int64_t sh = 0; sh < shares; ++sh) {
      if (count != sh * kShare)
        memmove(p.records.data() + (size_t)count * width, p.records.data() + (size_t)(sh * kShare) * width,
                (size_t)p.made[(size_t)sh] * width);
      count += p.made[(size_t)sh];
    }
    p.status = levelizer_add_records(p.L, p.records.data(), count, (int64_t)width);
    p.handed += count;
  };
  pass.hand = hand_batch;
  auto consume = [](void *context, const HostRowBlock *b) -> int32_t {
    Pass &p = *static_cast<Pass *>(context);
    const size_t columns = (size_t)b->columns;
    if (!p.laid_out) {
      p.laid_out = true;
      p.numeric.assign(columns, 0);
      p.numbers.resize(columns);
      p.texts.resize(columns);
      for (size_t c = 0; c < columns; ++c) p.numeric[c] = b->numbers[c] != nullptr;
    }
    for (int32_t done = 0; done < b->rows;) {
      const int32_t take = (int32_t)std::min<int64_t>(b->rows - done, p.batch_rows - p.rows);
      if (p.rows + take > p.room) {
        p.room = std::min(p.batch_rows, std::max(p.rows + take, 2 * p.room));
        for (size_t c = 0; c < columns; ++c) {
          if (p.numeric[c])
            p.numbers[c].resize((size_t)p.room);
          else
            p.texts[c].resize((size_t)p.room * (size_t)std::max((*p.text_width)[c], 1));
        }
      }
      for (size_t c = 0; c < columns; ++c) {
        if (p.numeric[c]) {
          if (b->numbers[c]) memcpy(&p.numbers[c][(size_t)p.rows], b->numbers[c] + done, sizeof(double) * (size_t)take);
          continue;
        }
        // Character values at the field's width, blank-padded.
        const size_t len = b->texts[c] ? (size_t)b->lengths[c] : 0, width = (size_t)(*p.text_width)[c];
        const size_t n = len < width ? len : width;
        char *to = &p.texts[c][(size_t)p.rows * width];
        for (int32_t i = 0; i < take; ++i, to += width) {
          if (n) memcpy(to, b->texts[c] + (size_t)(done + i) * len, n);
          if (n < width) memset(to + n, ' ', width - n);
        }
      }
      p.rows += take;
      done += take;
      if (p.rows == p.batch_rows) {
        p.hand(p);
        if (p.status != 0) return 1;
      }
    }
    return 0;
  };
  int32_t st = host_read_group_blocks(s->data_reader, vars.data(), (int32_t)vars.size(), consume, &pass);
  if (st == 0 && pass.status == 0) hand_batch(pass);
  if (pass.status != 0) return pass.status;
  if (st < 0) {
    if (st != HOSTST_GROUP_READ_FAILED) host_report_status(nullptr, st);
    return st;
  }
  return 0;
}

}  // namespace

extern "C" {

int64_t store_batch_rows(int64_t row_bytes) {
  constexpr int64_t kRows = int64_t(1) << 18, kBytes = int64_t(64) << 20;
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  const int64_t bytes = memory > 0 ? std::min(kBytes, memory / 4) : kBytes;
  return std::clamp<int64_t>(bytes / std::max<int64_t>(row_bytes, 1), 256, kRows);
}

int32_t copy_input_for_psweights(DataSetWriter *writer, HostReader *input, HostDataSet *out, HostPool *pool) {
  int32_t nvars = 0;
  host_dataset_attr(input, DSATTR_NVARS, &nvars);
  // An input that already has _PSWt_ (an earlier output read again): its
  // old column is left out so that the new weights take the name.
  int32_t old = 0;
  if (host_find_variable(input, "_PSWt_", 6, &old, 0) != 0) old = 0;
  if (old <= 0 || old > nvars) return host_copy_var_defs(writer, input, nullptr, nvars, 0);
  const size_t bytes = sizeof(int32_t) * (size_t)(nvars > 1 ? nvars - 1 : 1);
  int32_t *keep = static_cast<int32_t *>(zeroed_pool_alloc(pool, bytes));
  if (!keep) {
    host_report_no_memory((int64_t)bytes);
    return -1;
  }
  int32_t n = 0;
  for (int32_t k = 1; k <= nvars; ++k)
    if (k != old) keep[n++] = k;
  const int32_t st = host_copy_var_defs(writer, input, keep, n, 0);
  DsNameAttr name{};
  if (host_dataset_attr(out, DSATTR_NAME, &name) != 0 || !name.text) name = DsNameAttr{};
  host_issue_message(836, 543, (int32_t)name.length, name.text ? name.text : "");
  return st;
}

int32_t add_psweight_variable(DataSetWriter *writer, double *value) {
  VarDescriptor d;
  host_init_var_descriptor(&d);
  d.var_type = VAR_TYPE_NUMERIC;
  d.length = 8;
  memset(d.name, ' ', 16);
  memcpy(d.name, "_PSWt_", 6);
  d.name_length = 6;
  const char *label = nullptr;
  int32_t label_length = 0;
  if (host_message_text(836, 530, &label, &label_length) == 0 && label) {
    d.label = label;
    d.label_length = (int16_t)label_length;
  }
  return host_add_output_var(writer, &d, 0, value, 0, 0, 0);
}

int32_t setup_survey_design(InMemoryStore *s) {
  if (!s) return 0;
  if (host_pool_create_child(&s->pool, nullptr, 1024, 4102, host_current_task()) < 0 || !s->pool) {
    s->pool = nullptr;
    return s->status = RC_SETUP_FAILED;
  }
  s->record_bytes = s->registration_count = s->class_var_count = 0;
  StoreVarList *const in_order[] = {&s->weight_vars, &s->freq_vars};
  for (StoreVarList *l : in_order) count_list_variables(s, l);
  s->has_weight = s->weight_vars.var_count > 0;
  s->has_freq = s->freq_vars.var_count > 0;
  s->adjusted_weights_stored = 0;
  s->held_weight_scale = 0;
  count_list_variables(s, &s->strata_vars);
  s->has_strata = s->strata_vars.var_count > 0;
  count_list_variables(s, &s->cluster_vars);
  s->has_cluster = s->cluster_vars.var_count > 0;
  for (int32_t d = 0; d < s->domain_count; ++d) count_list_variables(s, domain_list(s, d));
  s->has_domains = s->domain_count > 0;
  count_list_variables(s, &s->categorical_vars);
  count_list_variables(s, &s->continuous_vars);
  count_list_variables(s, &s->spare_class_vars);
  count_list_variables(s, &s->spare_continuous_vars);
  count_list_variables(s, &s->poststrata_vars);
  s->has_poststrata = s->poststrata_vars.var_count > 0;
  // A record has room for at least one number.
  if (s->record_bytes < 8) s->record_bytes = 8;
  if (s->has_poststrata &&
      !(s->poststrata_offsets = static_cast<int32_t *>(store_alloc(s, sizeof(int32_t) * (size_t)s->poststrata_vars.var_count))))
    return s->status;
  if (!(s->record_buffer = store_alloc(s, (size_t)s->record_bytes))) return s->status;
  Registration r;
  if (s->class_var_count > 0 && !(r.seen = static_cast<int32_t *>(store_alloc(s, sizeof(int32_t) * (size_t)s->class_var_count))))
    return s->status;
  if (!(s->field_copies = static_cast<FieldCopy *>(store_alloc(s, sizeof(FieldCopy) * (size_t)(s->registration_count + 1)))))
    return s->status;
  // The distinct classification variables, in list order.
  if (s->class_var_count > 0) {
    if (!(s->class_var_numbers = static_cast<int32_t *>(store_alloc(s, sizeof(int32_t) * (size_t)s->class_var_count))))
      return s->status;
    int32_t n = 0;
    auto take = [&](const StoreVarList *l) {
      for (int32_t i = 0; i < l->var_count; ++i) {
        bool seen = false;
        for (int32_t k = 0; k < n && !seen; ++k) seen = s->class_var_numbers[k] == l->var_numbers[i];
        if (!seen && n < s->class_var_count) s->class_var_numbers[n++] = l->var_numbers[i];
      }
    };
    take(&s->spare_class_vars);
    take(&s->strata_vars);
    take(&s->cluster_vars);
    for (int32_t d = 0; d < s->domain_count; ++d) take(domain_list(s, d));
    take(&s->poststrata_vars);
    take(&s->categorical_vars);
    s->class_var_count = n;
  }
  auto *levelizer = new (std::nothrow) StoreLevelizer();
  if (!levelizer) {
    host_report_no_memory((int64_t)sizeof(StoreLevelizer));
    return s->status = int_max(s->status, RC_OUT_OF_MEMORY);
  }
  s->levelizer = levelizer;
  // The format pool: the levels are the formatted values, as the summary
  // engine's are.
  if (s->class_var_count > 0) {
    for (int32_t k = 0; k < s->class_var_count; ++k) {
      int32_t number = s->class_var_numbers[k];
      host_register_read_vars(s->data_reader, 70, &number, 1);
    }
    int32_t pool_status = 0;
    s->format_pool = create_format_pool(s->data_reader, s->class_var_numbers, s->class_var_count, 1, &pool_status, -1);
    if (!s->format_pool || pool_status != 0) return fail_571(s);
  }
  try {
    if (build_class_variables(s) != 0) return s->status;
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    return s->status = int_max(s->status, RC_OUT_OF_MEMORY);
  }
  const int32_t view_columns = s->registration_count + s->repweight_vars.var_count;
  if (host_create_row_view(s->data_reader, view_columns > 0 ? view_columns : 1, &s->row_view) != 0 ||
      !s->row_view)
    return fail_571(s);
  try {
    StoreVarList *lists[] = {&s->spare_class_vars, &s->spare_continuous_vars, &s->weight_vars, &s->freq_vars,
                             &s->strata_vars, &s->cluster_vars};
    for (StoreVarList *l : lists) {
      if (l == &s->weight_vars) s->weight_view_offset = r.view_offset;
      if (register_design_variables(s, l, r) != 0) return s->status;
    }
    for (int32_t d = 0; d < s->domain_count; ++d)
      if (register_design_variables(s, domain_list(s, d), r) != 0) return s->status;
    s->poststrata_bytes = 0;
    StoreVarList *rest[] = {&s->poststrata_vars, &s->categorical_vars, &s->continuous_vars};
    for (StoreVarList *l : rest)
      if (register_design_variables(s, l, r) != 0) return s->status;
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    return s->status = int_max(s->status, RC_OUT_OF_MEMORY);
  }
  // Replicate weights standing in for the weight: read into the row view
  // only (store_fill_row puts their mean in the weight's place).
  if (s->repweight_vars.var_count > 0) {
    const int32_t R = s->repweight_vars.var_count;
    if (!(s->repweight_view_offsets = static_cast<int32_t *>(store_alloc(s, sizeof(int32_t) * (size_t)R)))) return s->status;
    host_register_read_vars(s->data_reader, 70, s->repweight_vars.var_numbers, R);
    for (int32_t i = 0; i < R; ++i) {
      s->repweight_view_offsets[i] = r.view_offset;
      if (host_define_view_column(s->row_view, s->repweight_vars.var_numbers[i], r.view_offset, nullptr, 8,
                                  VALUE_KIND_RAW, 8, 0) != 0)
        return fail_571(s);
      r.view_offset += 8;
    }
  }
  if (!(s->row_view_buffer = store_alloc(s, (size_t)r.view_offset))) return s->status;
  if (host_finish_row_view(s->row_view) != 0) return fail_571(s);
  // Rows whose weight is missing or not positive never reach the store.
  s->screen_weights = s->has_weight;
  try {
    if (build_levelizer(s) != 0) return s->status;
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    return s->status = int_max(s->status, RC_OUT_OF_MEMORY);
  }
  if (s->has_poststrata) {
    if (!s->has_control_data_set && check_statement_controls(s) != 0) return s->status;
    if (s->has_control_data_set && setup_control_data_set(s) > RC_WARNING) return s->status;
    if (s->status <= RC_WARNING && s->weights_out_spec) create_poststrat_weight_output(s);
  }
  return s->status;
}

void store_install_reader(InMemoryStore *s, LevelizerRecordReader reader) {
  if (!s || !s->levelizer) return;
  sl(s)->reader = reader;
  levelizer_set_record_reader(&sl(s)->lev, reader);
}

void store_reset_group(InMemoryStore *s) {
  if (!s || !s->levelizer) return;
  StoreLevelizer &L = *sl(s);
  // The previous group's levels, rows, row buffers and callbacks go with the
  // pool of its levelization; the next group's levelization has a new one.
  levelizer_end_records(&L.lev);
  release_levelizer_parts(&L.lev, RELEASE_LEVELS | RELEASE_ROW_BUFFERS | RELEASE_CALLBACKS | RELEASE_POOL);
  for (ClassVarSpec &c : L.classes) {
    c.level_texts = c.sorted_texts = nullptr;
    c.sorted_index = nullptr;
    c.raw_levels = nullptr;
    c.coding_matrix = nullptr;
  }
  for (EffectSpec &e : L.effects) e.observed_count = 0;
}

int32_t load_store_group(InMemoryStore *s) {
  if (!s || !s->levelizer) return s ? s->status : 0;
  StoreLevelizer &L = *sl(s);
  Levelizer *lev = &L.lev;
  s->skip_group = 0;
  // Columns.
  int32_t col = 0;
  s->weight_vars.first_column = col++;
  s->freq_vars.first_column = col++;
  if (s->has_strata) s->strata_vars.first_column = col++;
  if (s->has_cluster) s->cluster_vars.first_column = col++;
  for (int32_t d = 0; d < s->domain_count; ++d) domain_list(s, d)->first_column = col++;
  if (s->has_poststrata) s->poststrata_vars.first_column = col++;
  s->categorical_count = s->categorical_vars.var_count;
  if (s->categorical_count > 0) {
    s->categorical_vars.first_column = col;
    col += s->categorical_count;
  }
  s->continuous_count = s->continuous_vars.var_count;
  if (s->continuous_count > 0) {
    s->continuous_vars.first_column = col;
    col += s->continuous_count;
  }
  s->adjusted_weight_column = col;
  s->row_columns = col + 1;
  s->row_bytes = 8 * s->row_columns;
  if (!(s->row = static_cast<double *>(store_alloc(s, (size_t)s->row_bytes)))) return s->status;
  s->continuous_missing = s->categorical_missing = nullptr;
  if (s->nomcar) {
    if (s->continuous_count > 0 && !(s->continuous_missing = static_cast<uint8_t *>(store_alloc(s, (size_t)s->continuous_count))))
      return s->status;
    if (s->categorical_count > 0 && !s->missing_levels &&
        !(s->categorical_missing = static_cast<uint8_t *>(store_alloc(s, (size_t)s->categorical_count))))
      return s->status;
  }
  // The pass.
  UtilityFileAttrs attrs = utility_attrs();
  s->store_file = nullptr;
  int32_t st = host_utilfile_create(&s->store_file, &attrs);
  if (st >= 0) st = host_utilfile_seek(s->store_file, UTILFILE_SEEK_START_WRITE);
  if (st < 0) {
    host_report_status(nullptr, st);
    return s->status = RC_HOST_ERROR;
  }
  if (!L.head.pool && (L.head.pool = host_pool_create(nullptr, 1024, 0x1006)) == nullptr) {
    host_report_no_memory(1024);
    return s->status = RC_OUT_OF_MEMORY;
  }
  st = pass_in_blocks(s);
  if (st == 0) st = levelize_design(lev);
  if (st != 0) {
    host_reader_reposition(s->data_reader, REPOS_GROUP_START);
    if (st == LEVELIZE_NO_MEMORY) {
      host_issue_message(836, 2240);
      return s->status = RC_OUT_OF_MEMORY;
    }
    if (st == LEVELIZE_HOST_FAILED || st == LEVELIZE_READ_FAILED) return s->status = RC_HOST_ERROR;
    return group_data_error(s, 570);
  }
  auto levels_of = [&](int32_t e) { return e >= 0 ? L.effects[(size_t)e].observed_count : 0; };
  s->cluster_levels = levels_of(L.cluster);
  s->stratum_levels = levels_of(L.strata);
  s->cluster_stratum = nullptr;
  if (s->cluster_levels > 0 && s->stratum_levels > 0) {
    if (!(s->cluster_stratum = static_cast<int32_t *>(store_alloc(s, sizeof(int32_t) * (size_t)s->cluster_levels))))
      return s->status;
    for (int32_t i = 0; i < s->cluster_levels; ++i) s->cluster_stratum[i] = -1;
  }
  // The store levels of the variables behind every stratum and DOMAIN level,
  // recorded as the rows go by (map_store_levels reads them).
  s->levels_mapped = 0;
  s->strata_tuples = nullptr;
  const int32_t ns = s->strata_vars.var_count;
  if (s->stratum_levels > 0 && ns > 0) {
    if (!(s->strata_tuples = static_cast<int32_t *>(store_alloc(s, sizeof(int32_t) * (size_t)s->stratum_levels * (size_t)ns))))
      return s->status;
    for (int64_t i = 0; i < (int64_t)s->stratum_levels * ns; ++i) s->strata_tuples[i] = -1;
  }
  if (s->domain_count > 0) {
    if (!(s->domain_tuples = static_cast<int32_t **>(store_alloc(s, sizeof(int32_t *) * (size_t)s->domain_count))) ||
        !(s->domain_level_counts = static_cast<int32_t *>(store_alloc(s, sizeof(int32_t) * (size_t)s->domain_count))))
      return s->status;
    for (int32_t d = 0; d < s->domain_count; ++d) {
      const int32_t count = levels_of(L.domains[(size_t)d]);
      s->domain_level_counts[d] = count;
      const int32_t nv = domain_list(s, d)->var_count;
      const size_t cells = (size_t)(count > 0 ? count : 1) * (size_t)(nv > 0 ? nv : 1);
      if (!(s->domain_tuples[d] = static_cast<int32_t *>(store_alloc(s, sizeof(int32_t) * cells)))) return s->status;
      for (size_t i = 0; i < cells; ++i) s->domain_tuples[d][i] = -1;
    }
  }
  // The class variables of a list's variables.
  auto classes_of = [&](const StoreVarList *l) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < l->var_count; ++i) out.push_back(class_of(L, l->var_numbers[i]));
    return out;
  };
  // A tuple of the variables' levels of the row read last, recorded at its level's first row.
  auto record_tuple = [&](int32_t *tuple, const std::vector<int32_t> &classes) {
    if (tuple[0] >= 0) return;
    for (size_t i = 0; i < classes.size(); ++i) tuple[i] = classes[i] >= 0 ? lev->row_levels[classes[i]] : -1;
  };
  s->poststratum_levels = 0;
  if (s->has_poststrata) {
    s->poststratum_levels = levels_of(L.poststrata);
    const size_t P = (size_t)(s->poststratum_levels > 0 ? s->poststratum_levels : 1);
    if (!(s->weight_sums = static_cast<double *>(store_alloc(s, sizeof(double) * P))) ||
        !(s->control_totals = static_cast<double *>(store_alloc(s, sizeof(double) * P))) ||
        !(s->adjust_factors = static_cast<double *>(store_alloc(s, sizeof(double) * P))))
      return s->status;
    if (!s->has_control_data_set) {
      if (s->poststratum_levels != s->statement_control_count) {
        host_reader_reposition(s->data_reader, REPOS_GROUP_START);
        host_issue_message(836, 540, s->statement_control_count, s->poststratum_levels);
        if (s->by_groups) s->skip_group = 1;
        return s->status = int_max(s->status, RC_DATA_ERROR);
      }
      memcpy(s->control_totals, s->statement_controls, sizeof(double) * (size_t)s->poststratum_levels);
    }
  }
  // The store levels of the POSTSTRATA variables of every post-stratum,
  // recorded as the rows go by (the control data set's rows and the
  // replicate methods find the post-strata by them).
  std::vector<int32_t> ps_tuples;
  const int32_t np = s->poststrata_vars.var_count;
  if (s->has_poststrata)
    ps_tuples.assign((size_t)(s->poststratum_levels > 0 ? s->poststratum_levels : 1) * (size_t)(np > 0 ? np : 1), -1);
  const std::vector<int32_t> strata_classes = classes_of(&s->strata_vars), ps_classes = classes_of(&s->poststrata_vars);
  std::vector<std::vector<int32_t>> domain_classes;
  for (int32_t d = 0; d < s->domain_count; ++d) domain_classes.push_back(classes_of(domain_list(s, d)));
  const std::vector<int32_t> categorical = classes_of(&s->categorical_vars);
  // Read again row by row, the rows go to the file a few thousand at a
  // time (fewer where they are wide: within a batch of the store's rows).
  const size_t batch_rows = (size_t)std::min<int64_t>(4096, store_batch_rows(s->row_bytes));
  std::vector<double> batch;
  // A write that fails ends the load where it happens (the host has said why).
  int32_t write_status = 0;
  auto flush = [&]() {
    if (batch.empty() || write_status < 0) return;
    write_status = host_utilfile_write(s->store_file, batch.data(), (int64_t)(batch.size() * sizeof(double)));
    batch.clear();
  };
  auto write_failed = [&]() {
    host_report_status(nullptr, write_status);
    host_reader_reposition(s->data_reader, REPOS_GROUP_START);
    return s->status = int_max(s->status, RC_HOST_ERROR);
  };
  host_reader_reposition(s->data_reader, REPOS_GROUP_START);
  s->rows_read = s->rows_excluded = s->rows_used = 0;
  // The post-strata's sums of weights and their total, to twice the
  // precision (then rounded once): the post-stratification factors do not
  // depend on the weights' units (weights all 0.1 give those of weights 1).
  TwiceDouble total_sum;
  std::vector<TwiceDouble> ps_sums(s->has_poststrata && s->poststratum_levels > 0 ? (size_t)s->poststratum_levels : 0);
  // With the rows kept by the levelizer their levels and values come in
  // bulk, a batch at a time: the checks and what the rows tell in data
  // order (the tuples, the strata of the PSUs, the post-strata's weight
  // sums) row by row, the store's rows made on the host's threads.
  const bool bulk = levelizer_records_kept(lev) != 0;
  const int64_t rows_passed = levelizer_record_count(lev);
  if (!bulk) {
    lev->rewind(lev);
    batch.reserve(std::min(batch_rows, (size_t)rows_passed) * (size_t)s->row_columns);
  }
  // A batch's levels and values, column after column (N apart): room for
  // the group's rows, at most a batch's.
  const size_t K = (size_t)s->categorical_count, V = (size_t)s->continuous_count, D = (size_t)s->domain_count;
  const size_t columns = (size_t)s->row_columns;
  const int64_t bulk_row_bytes = (int64_t)(8 * (V + columns) + 4 * (K + D) + 36);
  const size_t N = bulk ? (size_t)std::min(rows_passed, store_batch_rows(bulk_row_bytes)) : 0;
  std::vector<uint32_t> status(N);
  std::vector<double> weight(N, 1.0), freq(N, 1.0);
  LargeVector<double> values(V * N, missing_std()), made(N * columns, 0.0);
  std::vector<int32_t> strata(N, -1), cluster(N, -1), post(N, -1), cats(K * N, -1), domains(D * N, -1), at(N, -1);
  for (int64_t r0 = 0; bulk && r0 < rows_passed; r0 += (int64_t)N) {
    const int64_t n = std::min<int64_t>((int64_t)N, rows_passed - r0);
    bool ok = kept_full_sample(L, r0, n, status.data(), weight.data(), freq.data(), strata.data(), cluster.data(),
                               post.data());
    for (size_t k = 0; ok && k < K; ++k)
      ok = categorical[k] < 0 || read_kept_levels(lev, categorical[k], r0, n, &cats[k * N]) == 0;
    for (size_t k = 0; ok && k < V; ++k) ok = read_kept_values(lev, KEPT_RESPONSE, (int32_t)k, r0, n, &values[k * N]) == 0;
    if (!ok) {
      host_issue_message(836, 2372);
      return s->status = RC_HOST_ERROR;
    }
    for (size_t d = 0; d < D; ++d)
      if (!kept_effect_levels(L, L.domains[d], r0, n, &domains[d * N])) {
        host_issue_message(836, 2373);
        return s->status = RC_HOST_ERROR;
      }
    // A tuple of the variables' levels of row r, recorded at its level's first row.
    auto record_tuple_of = [&](int32_t *tuple, const std::vector<int32_t> &classes, int64_t r) {
      if (tuple[0] >= 0) return;
      for (size_t i = 0; i < classes.size(); ++i) {
        int32_t level = -1;
        if (classes[i] < 0 || read_kept_levels(lev, classes[i], r, 1, &level) != 0) level = -1;
        tuple[i] = level;
      }
    };
    int64_t used = 0;
    for (int64_t i = 0; i < n; ++i) {
      ++s->rows_read;
      if (status[(size_t)i] & kRowExcluded) {
        ++s->rows_excluded;
        at[(size_t)i] = -1;
        continue;
      }
      ++s->rows_used;
      at[(size_t)i] = (int32_t)used++;
      const int32_t stratum = strata[(size_t)i], psu = cluster[(size_t)i];
      if (s->has_strata) {
        if (stratum < 0 || stratum >= s->stratum_levels) {
          host_issue_message(836, 2372);
          return s->status = RC_HOST_ERROR;
        }
        if (s->strata_tuples) record_tuple_of(&s->strata_tuples[(size_t)stratum * (size_t)ns], strata_classes, r0 + i);
      }
      if (s->has_cluster && s->cluster_stratum) {
        if (psu < 0 || psu >= s->cluster_levels) {
          host_issue_message(836, 2372);
          return s->status = RC_HOST_ERROR;
        }
        if (s->cluster_stratum[psu] < 0) s->cluster_stratum[psu] = stratum;
      }
      if (s->has_poststrata) {
        const int32_t p = post[(size_t)i];
        if (p < 0 || p >= s->poststratum_levels) {
          host_issue_message(836, 2375, stratum, psu);
          return s->status = RC_HOST_ERROR;
        }
        if (!ps_tuples.empty() && np > 0) record_tuple_of(&ps_tuples[(size_t)p * (size_t)np], ps_classes, r0 + i);
        ps_sums[(size_t)p].add(weight[(size_t)i]);
        total_sum.add(weight[(size_t)i]);
      }
      for (size_t k = 0; k < K; ++k)
        if (cats[k * N + (size_t)i] < 0 && s->categorical_missing) s->categorical_missing[k] = 1;
      for (size_t k = 0; k < V; ++k)
        if (isnan(values[k * N + (size_t)i]) && s->continuous_missing) s->continuous_missing[k] = 1;
      for (size_t d = 0; d < D; ++d) {
        const int32_t level = domains[d * N + (size_t)i];
        const StoreVarList *dl = domain_list(s, (int32_t)d);
        if (level >= 0 && level < s->domain_level_counts[d] && dl->var_count > 0)
          record_tuple_of(&s->domain_tuples[d][(size_t)level * (size_t)dl->var_count], domain_classes[d], r0 + i);
      }
    }
    // The rows, each where its place in the batch says.
    run_host_ranges(n, 4096, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        if (at[(size_t)i] < 0) continue;
        double *row = &made[(size_t)at[(size_t)i] * columns];
        row[0] = weight[(size_t)i];
        row[1] = freq[(size_t)i];
        if (s->has_strata) row[s->strata_vars.first_column] = strata[(size_t)i];
        if (s->has_cluster) row[s->cluster_vars.first_column] = cluster[(size_t)i];
        if (s->has_poststrata) row[s->poststrata_vars.first_column] = post[(size_t)i];
        for (size_t k = 0; k < K; ++k) row[s->categorical_vars.first_column + (int32_t)k] = cats[k * N + (size_t)i];
        for (size_t k = 0; k < V; ++k) {
          double x = values[k * N + (size_t)i];
          if (isnan(x) && !is_missing_value(x)) x = missing_std();
          row[s->continuous_vars.first_column + (int32_t)k] = x;
        }
        for (size_t d = 0; d < D; ++d) row[domain_list(s, (int32_t)d)->first_column] = domains[d * N + (size_t)i];
        row[s->adjusted_weight_column] = 0;
      }
    });
    if (used > 0)
      write_status = host_utilfile_write(s->store_file, made.data(), (int64_t)((size_t)used * columns * sizeof(double)));
    if (write_status < 0) return write_failed();
  }
  while (!bulk && next_store_row(L)) {
    if (lev->read_status) break;
    ++s->rows_read;
    if (full_sample_status(L) & kRowExcluded) {
      ++s->rows_excluded;
      continue;
    }
    ++s->rows_used;
    double *row = s->row;
    row[0] = L.weights.empty() ? 1.0 : L.row_weight;
    row[1] = L.frequency.empty() ? 1.0 : L.row_frequency;
    auto level_of = [&](int32_t e) {
      return e >= 0 ? effect_level(L.effects[(size_t)e], L.effect_values[(size_t)e].combination) : -1;
    };
    int32_t stratum = -1, cluster = -1;
    if (s->has_strata) {
      stratum = level_of(L.strata);
      if (stratum < 0 || stratum >= s->stratum_levels) {
        host_issue_message(836, 2372);
        return s->status = RC_HOST_ERROR;
      }
      row[s->strata_vars.first_column] = stratum;
      if (s->strata_tuples) record_tuple(&s->strata_tuples[(size_t)stratum * (size_t)ns], strata_classes);
    }
    if (s->has_cluster) {
      cluster = level_of(L.cluster);
      if (s->cluster_stratum && (cluster < 0 || cluster >= s->cluster_levels)) {
        host_issue_message(836, 2372);
        return s->status = RC_HOST_ERROR;
      }
      if (s->cluster_stratum && s->cluster_stratum[cluster] < 0) s->cluster_stratum[cluster] = stratum;
      row[s->cluster_vars.first_column] = cluster;
    }
    if (s->has_poststrata) {
      const int32_t p = level_of(L.poststrata);
      if (p < 0 || p >= s->poststratum_levels) {
        host_issue_message(836, 2375, stratum, cluster);
        return s->status = RC_HOST_ERROR;
      }
      row[s->poststrata_vars.first_column] = p;
      if (!ps_tuples.empty() && np > 0) record_tuple(&ps_tuples[(size_t)p * (size_t)np], ps_classes);
      ps_sums[(size_t)p].add(row[0]);
      total_sum.add(row[0]);
    }
    for (int32_t k = 0; k < s->categorical_count; ++k) {
      const int32_t level = categorical[(size_t)k] >= 0 ? lev->row_levels[categorical[(size_t)k]] : -1;
      row[s->categorical_vars.first_column + k] = level;
      if (level < 0 && s->categorical_missing) s->categorical_missing[k] = 1;
    }
    for (int32_t k = 0; k < s->continuous_count; ++k) {
      double x = L.row_responses[(size_t)k];
      if (isnan(x)) {
        if (!is_missing_value(x)) x = missing_std();
        if (s->continuous_missing) s->continuous_missing[k] = 1;
      }
      row[s->continuous_vars.first_column + k] = x;
    }
    for (int32_t d = 0; d < s->domain_count; ++d) {
      const int32_t level = level_of(L.domains[(size_t)d]);
      row[domain_list(s, d)->first_column] = level;
      const StoreVarList *dl = domain_list(s, d);
      if (level >= 0 && level < s->domain_level_counts[d] && dl->var_count > 0)
        record_tuple(&s->domain_tuples[d][(size_t)level * (size_t)dl->var_count], domain_classes[(size_t)d]);
    }
    row[s->adjusted_weight_column] = 0;
    batch.insert(batch.end(), row, row + s->row_columns);
    if (batch.size() >= batch_rows * (size_t)s->row_columns) flush();
    if (write_status < 0) return write_failed();
  }
  flush();
  if (write_status < 0) return write_failed();
  if (lev->read_status) {
    host_reader_reposition(s->data_reader, REPOS_GROUP_START);
    return s->status = int_max(s->status, lev->read_status == HOSTST_NULL_POINTER ? RC_OUT_OF_MEMORY : RC_HOST_ERROR);
  }
  s->poststrata_tuples = nullptr;
  if (s->has_poststrata && !ps_tuples.empty()) {
    if (!(s->poststrata_tuples = static_cast<int32_t *>(store_alloc(s, sizeof(int32_t) * ps_tuples.size())))) return s->status;
    memcpy(s->poststrata_tuples, ps_tuples.data(), sizeof(int32_t) * ps_tuples.size());
  }
  if (s->has_poststrata && s->has_control_data_set) {
    read_control_data_set(s, ps_tuples.data());
    if (s->status > RC_WARNING) {
      host_reader_reposition(s->data_reader, REPOS_GROUP_START);
      return s->status;
    }
  }
  // (A sum past the range of numbers stays the infinity plain addition gives.)
  auto rounded = [](const TwiceDouble &x) { return std::isfinite(x.hi) ? x.hi + x.lo : x.hi; };
  const double total = rounded(total_sum);
  for (size_t p = 0; p < ps_sums.size(); ++p) s->weight_sums[p] = rounded(ps_sums[p]);
  if (s->has_poststrata) {
    if (!(total > 0)) {
      host_reader_reposition(s->data_reader, REPOS_GROUP_START);
      return group_data_error(s, 527);
    }
    s->total_weight = total;
    if (s->percent_controls)
      for (int32_t p = 0; p < s->poststratum_levels; ++p) s->control_totals[p] *= total;
    int32_t bad = 0;
    for (int32_t p = 0; p < s->poststratum_levels; ++p) {
      if (s->weight_sums[p] > 0) {
        s->adjust_factors[p] = s->control_totals[p] / s->weight_sums[p];
      } else {
        s->adjust_factors[p] = missing_std();
        ++bad;
      }
      if (s->debug) {
        host_log_printf("For post stratum=%d", p);
        host_log_printf("The sum of weights = %g", s->weight_sums[p]);
        host_log_printf("The population control = %g", s->control_totals[p]);
        host_log_printf("The adjustment for weights = %g", s->adjust_factors[p]);
      }
    }
    if (bad) {
      host_issue_message(836, 529, bad);
      if (s->by_groups) s->skip_group = 1;
      s->status = int_max(s->status, RC_DATA_ERROR);
    }
  }
  // The rows are in the store file now: the levelizer's copy of them is
  // needed again only to write the post-stratified weights.
  if (!s->weights_writer) levelizer_end_records(lev);
  host_reader_reposition(s->data_reader, REPOS_GROUP_START);
  return s->status;
}


int32_t write_poststrat_weight_output(InMemoryStore *s) {
  if (!s || !s->adjusted_weights_stored || !s->weights_writer || !s->levelizer) return 0;
  StoreLevelizer &L = *sl(s);
  Levelizer *lev = &L.lev;
  // The status word of every observation the levelizer read, in order.
  UtilityFile *status_file = nullptr;
  int32_t st = host_utilfile_create(&status_file, nullptr);
  if (st < 0) return st;
  // A utility-file call that fails ends the output where it happens (the
  // host has said why): its status is the result.
  st = host_utilfile_seek(status_file, UTILFILE_SEEK_START_WRITE);
  if (levelizer_records_kept(lev)) {
    // Batches of 2^16 rows, or room for the group's rows where they are fewer.
    const int64_t rows = levelizer_record_count(lev), kBatch = std::min(int64_t(1) << 16, rows);
    std::vector<uint32_t> words((size_t)kBatch);
    std::vector<double> weight((size_t)kBatch), frequency((size_t)kBatch);
    std::vector<int32_t> strata((size_t)kBatch), cluster((size_t)kBatch), post((size_t)kBatch);
    for (int64_t r0 = 0; st >= 0 && r0 < rows; r0 += kBatch) {
      const int64_t n = std::min(kBatch, rows - r0);
      if (!kept_full_sample(L, r0, n, words.data(), weight.data(), frequency.data(), strata.data(), cluster.data(),
                            post.data()))
        std::fill(words.begin(), words.begin() + n, kRowExcluded);
      st = host_utilfile_write(status_file, words.data(), 4 * n);
    }
  } else {
    lev->rewind(lev);
    while (st >= 0 && next_store_row(L) && !lev->read_status) {
      uint32_t word = full_sample_status(L);
      st = host_utilfile_write(status_file, &word, 4);
    }
  }
  host_reader_reposition(s->data_reader, REPOS_GROUP_START);
  if (st >= 0) st = host_utilfile_seek(s->store_file, 0);
  if (st >= 0) st = host_utilfile_seek(status_file, 0);
  HostReader *reader = s->data_reader;
  int32_t result = st < 0 ? st : 0;
  for (; result == 0;) {
    HostRequest *req = &s->data_request;
    memset(req, 0, sizeof *req);
    req->reader = reader;
    req->code = REQ_NEXT_ROW;
    req->flags = REQFLAG_COUNT;
    const bool proxied = (reader->flags & READER_PROXIED) != 0;
    st = proxied ? host_call_proxied(req) : reader->ops->perform(req);
    if (st != 0 || (reader->flags & READER_ALWAYS_FAIL)) {
      host_record_request_error(req, st, 1);
      break;
    }
    if (!proxied) ++reader->success_count;
    reader->current_row = proxied ? reader->proxied_result : req->result;
    double w = 1.0;
    if (s->has_weight) {
      store_fill_row(s);
      w = store_row_weight(s);
    }
    if (is_special_value(w) || !(w > 0)) {
      s->adjusted_weight_value = missing_std();
    } else {
      uint32_t word = kRowExcluded;
      if ((st = host_utilfile_read(status_file, &word, 4)) < 0) {
        result = st;
        break;
      }
      if (word & kRowExcluded) {
        s->adjusted_weight_value = missing_std();
      } else {
        memset(s->row, 0, (size_t)s->row_bytes);
        if ((st = host_utilfile_read(s->store_file, s->row, s->row_bytes)) < 0) {
          result = st;
          break;
        }
        s->adjusted_weight_value = s->row[s->adjusted_weight_column];
      }
    }
    st = s->weights_writer->direct_row ? s->weights_writer->direct_row(s->weights_writer)
                                       : host_write_row(s->weights_writer, 0);
    if (st != 0) {
      result = st;
      break;
    }
  }
  host_utilfile_close(status_file, 1);
  host_reader_reposition(s->data_reader, REPOS_GROUP_START);
  return result;
}


void store_fill_row(InMemoryStore *s) {
  RowView *view = s->row_view;
  if (!view) return;
  if ((view->flags & 1u) && view->direct_fill) {
    view->destination = s->row_view_buffer;
    view->source = s->data_reader->current_row;
    view->direct_fill(view);
  } else {
    host_fill_row_view(view, s->row_view_buffer);
  }
  const int32_t R = s->repweight_vars.var_count;
  if (R > 0 && s->repweight_view_offsets) {
    char *buffer = static_cast<char *>(s->row_view_buffer);
    double w = 0.0;
    for (int32_t i = 0; i < R; ++i) {
      double v;
      memcpy(&v, buffer + s->repweight_view_offsets[i], sizeof v);
      w += v;
    }
    w /= s->repweight_divisor;
    memcpy(buffer + s->weight_view_offset, &w, sizeof w);
  }
}

double store_row_weight(const InMemoryStore *s) {
  double w = 1.0;
  if (s->has_weight && s->row_view_buffer)
    memcpy(&w, static_cast<const char *>(s->row_view_buffer) + s->weight_view_offset, sizeof w);
  return w;
}


const char *store_level_text(InMemoryStore *s, int32_t var_number, int32_t level, int32_t *width) {
  *width = 0;
  if (!s || !s->levelizer) return nullptr;
  const StoreLevelizer &L = *sl(s);
  const int32_t k = class_of(L, var_number);
  if (k < 0) return nullptr;
  const ClassVarSpec &c = L.classes[(size_t)k];
  if (!c.level_texts || level < 0 || level >= c.level_count || c.width <= 0) return nullptr;
  *width = c.width;
  return c.level_texts[level];
}

int32_t store_level_count(InMemoryStore *s, int32_t var_number) {
  if (!s || !s->levelizer) return -1;
  const StoreLevelizer &L = *sl(s);
  const int32_t k = class_of(L, var_number);
  return k >= 0 ? L.classes[(size_t)k].level_count : -1;
}

int32_t release_survey_design(InMemoryStore *s) {
  if (!s) return 0;
  if (s->row_view) {
    host_release_row_view(s->row_view);
    s->row_view = nullptr;
  }
  if (s->control_row_view) {
    host_release_row_view(s->control_row_view);
    s->control_row_view = nullptr;
  }
  if (s->levelizer) {
    StoreLevelizer *L = sl(s);
    release_levelizer_parts(&L->lev, RELEASE_LEVELS | RELEASE_ROW_BUFFERS | RELEASE_CALLBACKS | RELEASE_CACHED |
                                         RELEASE_SOURCE | RELEASE_POOL | RELEASE_THREADS);
    delete L;
    s->levelizer = nullptr;
  }
  if (s->format_pool) {
    FormatPool *fp = static_cast<FormatPool *>(s->format_pool);
    release_format_pool(&fp);
    s->format_pool = nullptr;
  }
  if (s->pool) {
    host_pool_destroy(s->pool);
    s->pool = nullptr;
  }
  s->record_buffer = nullptr;
  return s->status;
}

}  // extern "C"
