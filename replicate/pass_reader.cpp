// The row layout of the replication methods' group pass and its reader: the
// columns the pass reads (one list for the pass and for the columns the host
// keeps for it), the row buffer, and each class variable's level of a row's
// raw value, through a cache of the values met.
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "design/design_context.h"
#include "frame/host_objects.h"
#include "replicate/group_pass_internal.h"
#include "replicate/replicate.h"
#include "store/store.h"

namespace orv_rep {
namespace group_pass {

namespace {

std::string_view right_trimmed(const char *p, size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string_view(p, n);
}

// The engine's level texts of a class reader's variable, right-trimmed.
void ensure_texts(Reader &rd, ClassReader &c) {
  if (c.texts_built) return;
  ClassVarEntry &e = rd.ctx->class_vars[c.entry];
  for (int32_t l = 0; l < e.level_count; ++l)
    c.texts.emplace(
        std::string(right_trimmed(e.level_texts + (size_t)l * (size_t)e.formatted_width, (size_t)e.formatted_width)), l);
  c.texts_built = true;
}

// The engine level of a raw value: the level whose text is the value's
// formatted text, or -1 (also for a missing value that forms no level).
int32_t level_of_value(Reader &rd, ClassReader &c, const char *raw, bool missing) {
  ProcContext *ctx = rd.ctx;
  if (missing && !ctx->missing_as_level) return -1;
  ClassVarEntry &e = ctx->class_vars[c.entry];
  ensure_texts(rd, c);
  std::string text((size_t)(e.formatted_width > 0 ? e.formatted_width : 1), ' ');
  double number = 0;
  if (c.numeric) memcpy(&number, raw, 8);
  if (host_format_var_value(ctx->dataset, c.var_number, number, c.numeric ? nullptr : raw, c.numeric ? 0 : c.length,
                            (int32_t)text.size(), text.data()) != 0)
    return -1;
  auto t = c.texts.find(std::string(right_trimmed(text.data(), text.size())));
  return t != c.texts.end() ? t->second : -1;
}

}  // namespace

int32_t class_level(Reader &rd, ClassReader &c, const char *raw) {
  // Numbers, and texts of at most 8 bytes, by their bits: the previous
  // row's value, then the last few values met, then every value met.
  if (c.numeric || c.length <= 8) {
    uint64_t bits = 0;
    memcpy(&bits, raw, c.numeric ? 8 : (size_t)c.length);
    if (c.has_last && bits == c.last_bits) return c.last_level;
    int32_t level = -1;
    bool found = false;
    for (int32_t i = 0; i < c.recent_count && !found; ++i)
      if (c.recent_bits[i] == bits) {
        level = c.recent_level[i];
        found = true;
      }
    if (!found) {
      auto it = c.numbers.find(bits);
      if (it != c.numbers.end()) {
        level = it->second;
      } else {
        const bool missing = c.numeric ? !finite(double_from_bits(bits)) : right_trimmed(raw, (size_t)c.length).empty();
        level = level_of_value(rd, c, raw, missing);
        c.numbers.emplace(bits, level);
      }
      const int32_t slot = c.recent_count < ClassReader::kRecent ? c.recent_count++ : c.recent_next;
      c.recent_next = (slot + 1) % ClassReader::kRecent;
      c.recent_bits[slot] = bits;
      c.recent_level[slot] = level;
    }
    c.has_last = true;
    c.last_bits = bits;
    c.last_level = level;
    return level;
  }
  if (c.has_last && memcmp(c.last_raw.data(), raw, (size_t)c.length) == 0) return c.last_level;
  std::string value(raw, (size_t)c.length);
  auto it = c.chars.find(value);
  const int32_t level =
      it != c.chars.end() ? it->second : level_of_value(rd, c, raw, right_trimmed(raw, (size_t)c.length).empty());
  if (it == c.chars.end()) c.chars.emplace(value, level);
  c.has_last = true;
  c.last_raw.assign(raw, (size_t)c.length);
  c.last_level = level;
  return level;
}

int32_t stratum_of(Reader &rd, const std::vector<int32_t> &levels) {
  ProcContext *ctx = rd.ctx;
  rd.key.assign(reinterpret_cast<const char *>(levels.data()), levels.size() * sizeof(int32_t));
  auto it = rd.strata_keys.find(rd.key);
  if (it != rd.strata_keys.end()) return it->second;
  int32_t h = -1;
  if (ctx->stratum_dictionary) {
    std::vector<int32_t> key(levels);
    int32_t found = -1;
    if (find_stratum_index(ctx, key.data(), (int32_t)key.size(), &found) < 0) return -2;
    if (found >= 0 && found < ctx->stratum_count) h = found;
  }
  rd.strata_keys.emplace(rd.key, h);
  return h;
}

namespace {

bool define(Reader &rd, int32_t width, int32_t *offset) {
  size_t at = rd.buffer.size();
  at = (at + 7) & ~(size_t)7;
  rd.buffer.resize(at + (size_t)width);
  *offset = (int32_t)at;
  return true;
}

// What the group pass reads, one list for the pass (build_reader) and for
// the columns kept for it before the summary engine's pass
// (keep_replication_columns), so that the two cannot differ: the weight,
// the replicate weights, the class entries of the STRATA and CLUSTER
// variables (none with replicate weights), of the categorical, DOMAIN and
// POSTSTRATA variables, each entry once in the order first met, then the
// continuous variables.
struct PassColumns {
  bool weight = false;
  int32_t repweights = 0;        // replicate weight columns
  std::vector<int32_t> entries;  // the class entries read
  // Per variable of each role, its place in entries; -1 for an entry that
  // the set-up did not resolve.
  std::vector<int32_t> strata, clusters, cats, poststrata;
  std::vector<std::vector<int32_t>> domains;  // per DOMAIN effect, per variable
  bool domain_unresolved = false;             // a DOMAIN variable without a class entry
  std::vector<int32_t> vars;                  // the variables of the columns, in the order read
};

PassColumns pass_columns(const ProcContext *ctx) {
  const DesignContext *d = ctx->design;
  PassColumns pc;
  auto entry_at = [&](int32_t entry) -> int32_t {
    if (entry < 0 || entry >= ctx->class_var_count) return -1;
    const auto at = std::find(pc.entries.begin(), pc.entries.end(), entry);
    if (at != pc.entries.end()) return (int32_t)(at - pc.entries.begin());
    pc.entries.push_back(entry);
    return (int32_t)pc.entries.size() - 1;
  };
  pc.weight = has_weight(ctx);
  pc.repweights = d->repweights && d->repwt_count > 0 ? d->repwt_count : 0;
  for (int32_t i = 0; i < ctx->strata_count && !d->repweights; ++i)
    pc.strata.push_back(entry_at(ctx->strata_table[i].class_index));
  for (int32_t i = 0; i < ctx->cluster_var_count && !d->repweights; ++i)
    pc.clusters.push_back(entry_at(ctx->cluster_vars[i].class_index));
  for (int32_t k = 0; k < ctx->categorical_count; ++k) pc.cats.push_back(entry_at(ctx->categorical_vars[k].class_index));
  pc.domains.resize((size_t)ctx->domain_count);
  for (int32_t e = 0; e < ctx->domain_count; ++e)
    for (int32_t j = 0; j < ctx->domain_effect_var_counts[e]; ++j) {
      const int32_t entry = ctx->domain_effect_class_index[ctx->domain_effect_var_offsets[e] + j];
      pc.domain_unresolved = pc.domain_unresolved || entry < 0;
      pc.domains[(size_t)e].push_back(entry_at(entry));
    }
  if (poststratified(ctx))
    for (int32_t i = 0; i < ctx->poststrata_count; ++i) pc.poststrata.push_back(entry_at(ctx->poststrata_table[i].class_index));
  if (pc.weight) pc.vars.push_back(ctx->weight_var[0]->var_number);
  for (int32_t r = 0; r < pc.repweights; ++r) pc.vars.push_back(d->repwt_var_numbers[r]);
  for (int32_t entry : pc.entries) pc.vars.push_back(ctx->class_vars[entry].descriptor->var_number);
  for (int32_t i = 0; i < ctx->continuous_count; ++i) pc.vars.push_back(ctx->continuous_vars[i].descriptor->var_number);
  return pc;
}

}  // namespace

int32_t build_reader(ProcContext *ctx, Group &g, Reader &rd) {
  rd.ctx = ctx;
  const PassColumns pc = pass_columns(ctx);
  if (pc.repweights != g.R) {
    host_internal_error("The replicate weights of the replication methods' pass do not match their layout.");
    return RC_HOST_ERROR;
  }
  for (int32_t entry : pc.entries) {
    ClassReader c;
    c.entry = entry;
    const VarDescriptor *d = ctx->class_vars[entry].descriptor;
    c.var_number = d->var_number;
    c.numeric = d->var_type != VAR_TYPE_CHARACTER;
    c.length = c.numeric ? 8 : (d->length > 0 ? d->length : 1);
    rd.classes.push_back(std::move(c));
  }
  rd.strata_reader = pc.strata;
  rd.cluster_reader = pc.clusters;
  rd.cat_reader = pc.cats;
  rd.dom_reader = pc.domains;
  rd.ps_reader = pc.poststrata;
  if (pc.domain_unresolved) return RC_HOST_ERROR;
  rd.dom_pos.resize((size_t)ctx->domain_count);
  rd.domain_keys.resize((size_t)ctx->domain_count);
  for (int32_t e = 0; e < ctx->domain_count; ++e) {
    const int32_t first = ctx->domain_effect_var_offsets[e], n = ctx->domain_effect_var_counts[e];
    for (int32_t j = 0; j < n; ++j) {
      const int32_t entry = ctx->domain_effect_class_index[first + j];
      rd.dom_pos[(size_t)e].push_back(ctx->domaxing[e]->key_position[entry] - 1);
    }
    // The engine's levels of the effect by their level tuples.
    for (int32_t l = 0; l < ctx->domain_level_counts[e]; ++l) {
      const DomainLevel &level = ctx->domain_levels[e][l];
      std::vector<int32_t> key;
      for (int32_t p : rd.dom_pos[(size_t)e]) key.push_back(p >= 0 ? level.level_key[p] : -1);
      rd.domain_keys[(size_t)e].emplace(std::string(reinterpret_cast<const char *>(key.data()), key.size() * 4), l);
    }
  }
  if (g.lay.poststrata) {
    // The store's post-strata by the engine levels of their POSTSTRATA values.
    InMemoryStore *s = ctx->store;
    const int32_t np = s->poststrata_vars.var_count;
    if (np != (int32_t)rd.ps_reader.size() || !s->poststrata_tuples ||
        std::find(rd.ps_reader.begin(), rd.ps_reader.end(), -1) != rd.ps_reader.end()) {
      host_internal_error("The post-strata of the replication methods do not match the store's.");
      return RC_HOST_ERROR;
    }
    for (int32_t p = 0; p < g.lay.P; ++p) {
      std::string key;
      bool ok = true;
      for (int32_t i = 0; i < np && ok; ++i) {
        int32_t width = 0;
        const char *text = store_level_text(s, s->poststrata_vars.var_numbers[i], s->poststrata_tuples[(size_t)p * (size_t)np + (size_t)i], &width);
        ClassReader &c = rd.classes[(size_t)rd.ps_reader[(size_t)i]];
        ensure_texts(rd, c);
        auto it = text ? c.texts.find(std::string(right_trimmed(text, (size_t)width))) : c.texts.end();
        ok = it != c.texts.end();
        if (ok) key.append(reinterpret_cast<const char *>(&it->second), sizeof(int32_t));
      }
      if (ok) rd.ps_keys.emplace(key, p);
    }
  }
  auto unresolved = [](const std::vector<int32_t> &v) { return std::find(v.begin(), v.end(), -1) != v.end(); };
  bool missing_entry = unresolved(rd.strata_reader) || unresolved(rd.cluster_reader) || unresolved(rd.cat_reader) ||
                       unresolved(rd.ps_reader);
  for (const auto &v : rd.dom_reader) missing_entry = missing_entry || unresolved(v);
  if (missing_entry) {
    host_internal_error("A design variable of the replication methods has no class entry.");
    return RC_HOST_ERROR;
  }
  // The row buffer, column by column in the order of pc.vars.
  if (pc.weight) {
    define(rd, 8, &rd.weight_offset);
    rd.offsets.push_back(rd.weight_offset);
    rd.widths.push_back(8);
  }
  if (pc.repweights > 0) {
    define(rd, 8 * pc.repweights, &rd.repweight_offset);
    rd.first_repweight_column = (int32_t)rd.offsets.size();
    rd.repweight_columns.assign((size_t)pc.repweights, nullptr);
    for (int32_t r = 0; r < pc.repweights; ++r) {
      rd.offsets.push_back(rd.repweight_offset + 8 * r);
      rd.widths.push_back(8);
    }
  }
  for (ClassReader &c : rd.classes) {
    define(rd, c.length, &c.view_offset);
    rd.offsets.push_back(c.view_offset);
    rd.widths.push_back(c.length);
  }
  rd.cont_offset.resize((size_t)ctx->continuous_count);
  for (int32_t &offset : rd.cont_offset) {
    define(rd, 8, &offset);
    rd.offsets.push_back(offset);
    rd.widths.push_back(8);
  }
  if (rd.buffer.empty()) rd.buffer.resize(8);
  rd.vars = pc.vars;
  return 0;
}

Reader prepare_reader(const Reader &rd) {
  Reader s;
  s.ctx = rd.ctx;
  s.vars = rd.vars;
  s.offsets = rd.offsets;
  s.widths = rd.widths;
  s.buffer.assign(rd.buffer.size(), 0);
  s.weight_offset = rd.weight_offset;
  s.repweight_offset = rd.repweight_offset;
  s.first_repweight_column = rd.first_repweight_column;
  s.cont_offset = rd.cont_offset;
  s.classes = rd.classes;
  s.strata_reader = rd.strata_reader;
  s.cluster_reader = rd.cluster_reader;
  s.cat_reader = rd.cat_reader;
  s.dom_reader = rd.dom_reader;
  s.dom_pos = rd.dom_pos;
  s.ps_reader = rd.ps_reader;
  return s;
}

}  // namespace group_pass
}  // namespace orv_rep

using namespace orv_rep::group_pass;

extern "C" int32_t keep_replication_columns(ProcContext *ctx) {
  if (!ctx->design || !ctx->dataset) return 0;
  try {
    const std::vector<int32_t> vars = pass_columns(ctx).vars;
    return host_keep_group_columns(ctx->dataset, vars.data(), (int32_t)vars.size()) > 0 ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return 0;  // read from the data again
  }
}
