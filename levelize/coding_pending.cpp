// Stand-ins for the steps of the design coding that the levelization driver
// calls and that are built with the rest of the design-coding library: the
// naming of design columns, coded level tables, B-spline knots, the lookup
// tables of lookup terms and the linear-model methods.  The procedure's own
// Levelizers (strata, clusters, domains) reach none of them: they ask for no
// names, no coded columns and no constructed terms.  The part that builds
// these steps replaces this file's definitions with its own.
#include "levelize/levelize_internal.h"

extern "C" {

// Short labels of a term's columns.  Built with the naming.
void build_level_short_labels(Levelizer *lev, ConstructedTerm *term) {}

// The full naming pass.  Built with the naming: until then columns have no
// names or labels.
int32_t build_design_column_names(Levelizer *lev) {
  lev->design->column_names = nullptr;
  lev->design->column_labels = nullptr;
  return 0;
}

// Names of one effect's columns.  Built with the naming.
int32_t name_effect_columns(DesignSpec *design, HostPool *pool, int32_t effect, int32_t name_width) { return 0; }

// The coded level combinations of an effect.  Built with the coded tables.
int32_t build_coded_level_table(Levelizer *lev, int32_t effect, int32_t *scratch) { return 0; }

// B-spline knot vectors.  Built with the spline knots: until then a B-spline
// term fails the second pass rather than having no knots.
int32_t compute_spline_knots(ConstructedTerm *term, DesignSpec *design, HostPool *pool, void *sorted_files) {
  return 1;
}

// Key trees and tables of lookup terms.  Built with the lookup tables: until
// then a design with lookup terms fails the second pass.
int32_t build_lookup_key_trees(Levelizer *lev) { return 5; }
int32_t build_lookup_table(Levelizer *lev, ConstructedTerm *term) { return 5; }

// The crossproduct, sweep and result slots of the linear-model methods.
// Built with the linear-model methods.
int32_t install_linear_model_methods(LinearModelMethods *methods) { return 0; }

// The row readers of the linear-model methods: read_design_row with one output.
int32_t read_row_with_responses(Levelizer *lev, double *responses) {
  return read_design_row(lev, responses, nullptr, nullptr);
}
int32_t read_row_with_weight(Levelizer *lev, double *weight) { return read_design_row(lev, nullptr, weight, nullptr); }

}  // extern "C"
