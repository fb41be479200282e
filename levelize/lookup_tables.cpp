// Tables of lookup terms: the distinct key combinations of each lookup in a
// tree numbered in key order, then per lookup a table of cells (key
// combination x position) holding the value level + 1 recorded for it.
#include <string.h>

#include "frame/missing_values.h"
#include "frame/trees.h"
#include "levelize/levelize_internal.h"

namespace {

// At least one key slot is reserved, so a lookup with key_count 0 still gets a node of
// LOOKUP_KEY_OFFSET + 4 bytes; three keys take LOOKUP_KEY_OFFSET + 12.
size_t key_node_bytes(int32_t key_count) {
  return (size_t)LOOKUP_KEY_OFFSET + 4 * (size_t)(key_count > 0 ? key_count : 1);
}

// Nodes come from the pool of lev->head and not from the temporary pool of build_lookup_key_trees,
// because the finished trees must outlive that pool. A null result has already been recorded as a
// read failure.
LookupKeyNode *new_key_node(Levelizer *lev, int32_t key_count) {
  size_t bytes = key_node_bytes(key_count);
  auto *node = static_cast<LookupKeyNode *>(host_pool_alloc(lev->head->pool, bytes, 0x3006));
  if (!node) note_read_failure(lev, HOSTST_NULL_POINTER);
  return node;
}

// Drops the pointers without freeing anything; the cells and nodes stay in the pool they were
// taken from.
void clear_table(LookupTable *t) {
  if (!t) return;
  t->combination_count = 0;
  t->cells = nullptr;
  t->tree = nullptr;
}

// The key levels of the current row into the node: false when one is negative.
bool fill_key(const Levelizer *lev, const LookupSpec *l, LookupKeyNode *node) {
  // A false return can leave the first keys already overwritten, so the node's keys are usable
  // only after true.
  for (int32_t i = 0; i < l->key_count; ++i) {
    int32_t v = lev->row_levels[l->key_vars[i]];
    if (v < 0) return false;
    node->keys[i] = v;
  }
  return true;
}

// The selector value of the current row (delivered unstandardized).
double selector_value(const Levelizer *lev, const LookupSpec *l) { return lev->row_values[l->selector_var]; }

// A variable's name through the host: its length and text.
struct VarName {
  // Filled by name_of: two bytes of length, then the text. As text points into this same buffer, a
  // copied VarName would still refer to the buffer of its source.
  char buffer[2 + VAR_NAME_MAX + 2];
  int32_t length = 0;
  const char *text = "";
};

// A null variable or a failed host call leaves length 0 and the empty text, which the messages can
// print as they are. The length is copied out bytewise and clamped to 0..VAR_NAME_MAX, so it
// cannot run past the buffer.
void name_of(const VarDescriptor *var, VarName &out) {
  memset(out.buffer, 0, sizeof out.buffer);
  if (var && host_dataset_attr(const_cast<VarDescriptor *>(var), DSATTR_VAR_NAME, out.buffer) == 0) {
    int16_t length;
    memcpy(&length, out.buffer, 2);
    out.length = length < 0 ? 0 : length > VAR_NAME_MAX ? VAR_NAME_MAX : length;
    out.text = out.buffer + 2;
  }
}

// Null when the selector index lies outside the continuous variables; name_of turns that into an
// empty name.
const VarDescriptor *selector_var(const Levelizer *lev, const LookupSpec *l) {
  const DesignSpec *d = lev->design;
  if (l->selector_var < 0 || l->selector_var >= d->continuous_count) return nullptr;
  return d->continuous_vars[l->selector_var].var;
}

}  // namespace

extern "C" {

// Makes one pass over the data and collects the distinct key combinations in a tree per table.
// fill_lookup_table later finds its cell rows through these trees, so this has to run first for
// lookups that need them. Failures are reported through lev->read_status.
void build_lookup_key_trees(Levelizer *lev, int32_t count, LookupSpec **lookups) {
  if (count <= 0 || !lookups) return;
  DesignSpec *d = lev->design;
  HostPool *tp = host_pool_create(nullptr, 1024, 0);
  if (!tp) {
    note_read_failure(lev, HOSTST_NULL_POINTER);
    return;
  }
  // Per lookup: the trees of the main and the zero table and a spare node each.
  auto *roots = static_cast<void **>(host_pool_alloc(tp, sizeof(void *) * 4 * (size_t)count, 0x3006));
  if (!roots) {
    host_pool_destroy(tp);
    note_read_failure(lev, HOSTST_NULL_POINTER);
    return;
  }
  for (int32_t s = 0; s < count; ++s) {
    LookupSpec *l = lookups[s];
    if (!l) continue;
    // This node is not part of a tree: it is the search key that fill_lookup_table refills for
    // every row it looks up.
    l->key_node = new_key_node(lev, l->key_count);
    if (l->shared_table) {
      clear_table(l->shared_table);
    } else {
      clear_table(&l->table);
      clear_table(l->zero_table);
    }
    // Centre 0 and half range 1 make standardizing the selector an identity, so the later test for
    // v == 0 sees the value as it is in the data.
    if (l->zero_table && l->selector_var >= 0 && l->selector_var < d->continuous_count) {
      d->continuous_vars[l->selector_var].centre = 0.0;
      d->continuous_vars[l->selector_var].half_range = 1.0;
    }
  }
  if (!lev->read_status) {
    lev->rewind(lev);
    while (!lev->read_status && lev->next_row(lev)) {
      read_design_row(lev, nullptr, nullptr, nullptr);
      for (int32_t s = 0; s < count && !lev->read_status; ++s) {
        LookupSpec *l = lookups[s];
        if (!l) continue;
        int32_t which = 0;
        LookupTable *table = &l->table;
        if (l->shared_table) {
          table = l->shared_table;
        } else if (l->zero_table) {
          double v = selector_value(lev, l);
          // A row with a special selector value belongs to neither the main nor the zero table.
          if (is_special_value(v)) continue;
          if (v == 0) {
            table = l->zero_table;
            which = 1;
          }
        }
        // Four slots per lookup: for s = 2, slots 8 and 9 hold the roots of the main and zero
        // trees, and slots 10 and 11 their spare nodes.
        void **root = &roots[4 * s + which];
        auto **spare = reinterpret_cast<LookupKeyNode **>(&roots[4 * s + 2 + which]);
        // The spare is reused from row to row until a tree takes it, so memory grows with the
        // distinct combinations and not with the rows.
        if (!*spare) {
          *spare = new_key_node(lev, l->key_count);
          if (!*spare) break;
          (*spare)->count = 1;
        }
        // A row with a negative key level adds no combination; the spare stays for the next row.
        if (!fill_key(lev, l, *spare)) continue;
        (*spare)->row = (int32_t)table->combination_count;
        auto *found =
            static_cast<LookupKeyNode *>(ztrebld(root, *spare, 4 * l->key_count, LOOKUP_KEY_OFFSET, compare_int_tuples));
        // Getting the spare back means that the combination was new and the node now belongs to
        // the tree, so the slot is emptied. Otherwise the equal node already there counts one more
        // row. Keys (1,2), (1,3), (1,2) give a combination_count of 2 and a count of 2 in the
        // first node.
        if (found == *spare) {
          ++table->combination_count;
          *spare = nullptr;
        } else if (found) {
          ++found->count;
        }
      }
    }
  }
  // The trees go to their tables, their keys numbered in key order.
  for (int32_t s = 0; s < count; ++s) {
    LookupSpec *l = lookups[s];
    if (!l) continue;
    for (int32_t which = 0; which < 2; ++which) {
      // A shared table stands in for the lookup's own main table and has no zero table beside it,
      // so its second round is skipped.
      LookupTable *table = l->shared_table ? (which == 0 ? l->shared_table : nullptr)
                                           : (which == 0 ? &l->table : l->zero_table);
      if (!table) continue;
      table->tree = roots[4 * s + which];
      // The row numbers given on insertion follow the data and are replaced here. Keys met in the
      // order 3, 1, 2 were numbered 0, 1, 2 and end as 2, 0, 1.
      int32_t row = 0;
      if (table->tree)
        for (auto *node = static_cast<LookupKeyNode *>(ZTREORD(table->tree)); node;
             node = static_cast<LookupKeyNode *>(ZTREORD(table->tree)))
          node->row = row++;
    }
  }
  // This pool held just the slot array; the roots have been handed to the tables and the nodes
  // live in the other pool.
  host_pool_destroy(tp);
}

// Allocates the cells and fills them in a pass of its own over the data. Returns 0 on success and
// 5 after a message or a read failure. first_var and second_var only affect the message wording.
int32_t fill_lookup_table(Levelizer *lev, LookupSpec *l, const char *name, int32_t name_length,
                          const VarDescriptor *first_var, const VarDescriptor *second_var) {
  DesignSpec *d = lev->design;
  HostPool *pool = lev->head->pool;
  if (!name) {
    name = "";
    name_length = 0;
  }
  VarName first, second, selector;
  if (first_var) {
    name_of(first_var, first);
    name_of(second_var, second);
  }
  name_of(selector_var(lev, l), selector);
  bool external = l->shared_table != nullptr;
  bool two_tables = !external && l->zero_table != nullptr;
  LookupTable *main = external ? l->shared_table : &l->table;
  // Without a tree the key level itself is the row index, so the table needs one row per level of
  // the key variable.
  if (!external && l->key_count == 1 && !l->zero_table)
    main->combination_count = (uint32_t)d->class_vars[l->key_vars[0]].level_count;
  // Negative means no current column; term_row_columns then returns -1 for the term.
  l->current_level = -1;
  l->position_count = d->class_vars[l->position_var].level_count;
  if (main->combination_count == 0) {
    if (first_var) {
      host_issue_message(174, 84, name_length, name, first.length, first.text, second.length, second.text);
    } else if (!two_tables) {
      host_issue_message(174, 82, name_length, name);
    } else {
      host_issue_message(174, 83, name_length, name, selector.length, selector.text);
    }
    return 5;
  }
  auto allocate_cells = [&](LookupTable *t) -> bool {
    t->cells = nullptr;
    // The product is formed in 64 bits, as both factors may be large. A table without cells is no
    // error: cells stays null and the fill loop passes over its rows.
    int64_t cells = (int64_t)t->combination_count * (l->position_count > 0 ? l->position_count : 0);
    if (cells <= 0) return true;
    t->cells = static_cast<int32_t *>(host_pool_alloc(pool, 4 * (size_t)cells, 0x3006));
    if (!t->cells) {
      note_read_failure(lev, HOSTST_NULL_POINTER);
      return false;
    }
    return true;
  };
  if (!allocate_cells(main) || (two_tables && !allocate_cells(l->zero_table))) return 5;
  // The extra element keeps the request above zero bytes when there are no responses.
  auto *responses = static_cast<double *>(host_pool_alloc(pool, 8 * (size_t)(lev->response_count + 1), 0x3006));
  if (!responses) {
    note_read_failure(lev, HOSTST_NULL_POINTER);
    return 5;
  }
  int32_t rc = 0;
  lev->rewind(lev);
  while (rc == 0 && !lev->read_status && lev->next_row(lev)) {
    read_design_row(lev, responses, nullptr, nullptr);
    int32_t p = lev->row_levels[l->position_var];
    if (p < 0 || p >= l->position_count) continue;
    LookupTable *table = main;
    bool zero = false;
    int32_t r;
    if (main->tree) {
      if (two_tables) {
        double v = selector_value(lev, l);
        if (is_special_value(v)) continue;
        if (v == 0) {
          // A row with selector zero is accepted only if at least one response is NaN; with all
          // responses present the pass ends with message 92.
          if (!any_nan(responses, lev->response_count)) {
            host_issue_message(174, 92, name_length, name, selector.length, selector.text);
            rc = 5;
            break;
          }
          table = l->zero_table;
          zero = true;
        }
      }
      if (!l->key_node || !fill_key(lev, l, l->key_node)) continue;
      auto *node = static_cast<LookupKeyNode *>(
          ztree_find(&table->tree, l->key_node, 4 * l->key_count, LOOKUP_KEY_OFFSET, compare_int_tuples));
      // A combination that is not in the tree has no row in the table, so the data row is passed
      // over.
      if (!node) continue;
      r = node->row;
    } else {
      // No tree: the level of the first key is the row, and -1 for a lookup without keys makes the
      // next test skip the data row.
      r = l->key_count > 0 ? lev->row_levels[l->key_vars[0]] : -1;
    }
    if (r < 0 || r >= (int64_t)table->combination_count || !table->cells) continue;
    // Cells lie row by row: with 4 positions, combination 2 and position 1 use cell 2 * 4 + 1 = 9.
    int32_t &cell = table->cells[(int64_t)r * l->position_count + p];
    // An occupied cell means that this combination and position came up before. That is an error
    // even if both rows carry the same value; the message depends on the kind of lookup.
    if (cell != 0) {
      if (first_var) {
        host_issue_message(174, 80, name_length, name, first.length, first.text, second.length, second.text);
      } else if (two_tables) {
        host_issue_message(174, zero ? 79 : 78, name_length, name, selector.length, selector.text);
      } else {
        host_issue_message(174, 77, name_length, name);
      }
      rc = 5;
      break;
    }
    int32_t value = lev->row_levels[l->value_var];
    // The added 1 keeps 0 free to mean empty, so level 0 is stored as 1. A negative value level
    // leaves the cell empty, and a later row may still fill it.
    if (value >= 0) cell = value + 1;
  }
  // The loop leaves by break and not by return, so the response buffer is released here on errors
  // too.
  host_pool_free(pool, responses, -1, 4);
  if (lev->read_status) return 5;
  return rc;
}

// In the second data pass: the key trees of the design's keyed lookups.
int32_t prepare_lookup_key_trees(Levelizer *lev) {
  DesignSpec *d = lev->design;
  build_lookup_key_trees(lev, d->keyed_lookup_count, d->keyed_lookups);
  return lev->read_status ? 5 : 0;
}

// The per-term step of the second data pass for a lookup term.
int32_t build_lookup_table(Levelizer *lev, ConstructedTerm *term) {
  DesignSpec *d = lev->design;
  LookupSpec *l = term->lookup;
  if (!l) return 5;
  const ClassVarSpec &value = d->class_vars[l->value_var];
  // A coded design has one column fewer than the value variable has levels: 4 levels give 3
  // columns. A variable without levels would give -1, hence the floor at 0.
  int32_t n = value.level_count - ((d->flags & DESIGN_CODED) ? 1 : 0);
  if (n < 0) n = 0;
  term->column_count = n;
  term->value_count = n;
  term->values = nullptr;
  if (n > 0) {
    term->values = static_cast<double *>(host_pool_alloc(lev->head->pool, 8 * (size_t)n, 0x3006));
    if (!term->values) {
      note_read_failure(lev, HOSTST_NULL_POINTER);
      return 5;
    }
  }
  l->position_count = d->class_vars[l->position_var].level_count;
  // For a design from a store the sizes set above are enough; no data pass is made and the cells
  // are left alone.
  if (d->flags & DESIGN_FROM_STORE) return 0;
  int32_t rc = fill_lookup_table(lev, l, term->label, term->label_length, nullptr, nullptr);
  if (rc == 0) d->lookups_ready = 1;
  return rc;
}

}  // extern "C"
