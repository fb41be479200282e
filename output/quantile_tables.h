// The rows of the Quantiles and DomainQuantiles tables (shared by the
// whole-sample builder and the per-domain builder).
#ifndef ORV_OUTPUT_QUANTILE_TABLES_H
#define ORV_OUTPUT_QUANTILE_TABLES_H

#include "estimate/doda_vector.h"
#include "setup/proc_context.h"

namespace orv_output {

// The percentile of a displayed fraction p: 100 p rounded to 15 significant
// digits, the decimal number the fraction was written as (100 times 0.07 is
// 7.000000000000001 in binary; any percentage or fraction of up to 15
// digits comes back as written).
double percent_of_fraction(double p);

struct QuantileRows {
  int32_t name_width = 0, label_width = 0;
  char *name_cell = nullptr;   // name_width bytes
  char *label_cell = nullptr;  // label_width bytes, or null without the VarLabel column
  double percent = 0, fraction = 0, values[4] = {}, cdf = 0, cdf_var = 0;
  char pct_label[6] = {' ', ' ', ' ', ' ', ' ', ' '};
  char control = ' ';
  bool has_label_column = false;

  // The columns from VarName to ControlVar.
  bool define_columns(ProcContext *ctx, HostObject *table, bool with_label);
  // One row per continuous variable and displayed fraction from the arrays;
  // vectors (per analysis column) decide about empty variables.
  bool add_rows(ProcContext *ctx, HostObject *table, const PctlArrays &arrays, const DodaVector *vectors);
};

}  // namespace orv_output

#endif
