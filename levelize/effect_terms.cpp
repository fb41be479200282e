// Effect-term evaluation: whether every constructed term of an effect can be
// evaluated from the current row, and the link from responses to the
// row-level slots of the class variables they also are.
#include "frame/missing_values.h"
#include "levelize/levelize_internal.h"

extern "C" {

// Walks the terms of one effect against the current row and stops at the first that cannot be
// evaluated. The answer is both the return value and the bits left in *status, so a status that
// already carries ROWFLAG_EFFECT_MISSING makes the call return 0 before any term is looked at. The
// second function links each response to an element of the same row_levels array by variable
// number. These links point into that array and must be made again if it is moved.
int32_t evaluate_effect_terms(int32_t *status, Levelizer *lev, DesignSpec *design, int32_t effect) {
  if (*status & ROWFLAG_EFFECT_MISSING) return 0;
  EffectSpec &e = design->effects[effect];
  e.no_member_level = 0;
  const int32_t *levels = lev->row_levels;
  const double *values = lev->row_values;
  for (int32_t t = 0; t < e.term_member_count; ++t) {
    const ConstructedTerm &term = design->terms[e.term_members[t]];
    bool fails = false;
    switch (term.type) {
      case TERM_MULTI_MEMBER: {
        int32_t n = term.class_member_count;
        bool weighted = term.continuous_member_count > 0;
        int64_t level_sum = 0;
        double weight_sum = 0.0;
        for (int32_t k = 0; k < n && !fails; ++k) {
          int32_t level = levels[term.class_members[k]];
          // Any negative level counts as -1, so the sum reaches -n only when no member has a
          // level: levels -1, -1, -1 give -3 for n = 3, while -1, -1, 0 give -2.
          level_sum += level >= 0 ? level : -1;
          // A member without a level has its weight skipped, so a missing weight there does not
          // fail the term.
          if (level >= 0 && weighted && k < term.continuous_member_count) {
            double wk = values[term.continuous_members[k]];
            if (is_special_value(wk)) fails = true;
            weight_sum += wk;
          }
        }
        if (fails) break;
        if (level_sum == -(int64_t)n) {
          if (term.report_no_member_level) {
            *status |= ROWFLAG_NO_MEMBER_LEVEL;
            e.no_member_level = 1;
          } else {
            fails = true;
          }
        } else if (term.normalize_weights && weighted && (is_special_value(weight_sum) || weight_sum == 0.0)) {
          fails = true;
        }
        break;
      }
      case TERM_COLLECTION:
        // One member without a level is enough to fail here, unlike in the multi-member case.
        for (int32_t k = 0; k < term.class_member_count && !fails; ++k)
          if (levels[term.class_members[k]] == -1) fails = true;
        for (int32_t k = 0; k < term.continuous_member_count && !fails; ++k)
          if (is_special_value(values[term.continuous_members[k]])) fails = true;
        break;
      case TERM_SPLINE:
      case TERM_POLYNOMIAL:
        for (int32_t k = 0; k < term.continuous_member_count && !fails; ++k)
          if (is_special_value(values[term.continuous_members[k]])) fails = true;
        break;
      case TERM_LOOKUP:
        // Until lookups_ready is set, a lookup term passes unchecked.
        if (design->lookups_ready && term.lookup && term.lookup->current_level == -1) fails = true;
        break;
      default: break;
    }
    if (fails) {
      *status |= ROWFLAG_DESIGN_MISSING | ROWFLAG_EFFECT_MISSING;
      return 0;
    }
  }
  return 1;
}

int32_t map_response_class_slots(Levelizer *lev) {
  DesignSpec *d = lev->design;
  for (int32_t j = 0; j < lev->response_count; ++j) {
    lev->response_level_slots[j] = nullptr;
    const VarDescriptor *r = lev->responses[j].var;
    if (!r || !lev->row_levels) continue;
    for (int32_t k = 0; k < d->class_count; ++k) {
      const VarDescriptor *v = d->class_vars[k].var;
      // The first class variable with the response's number wins; without a match the slot stays
      // null.
      if (v && v->var_number == r->var_number) {
        lev->response_level_slots[j] = &lev->row_levels[k];
        break;
      }
    }
  }
  return 0;
}

}  // extern "C"
