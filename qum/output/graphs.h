// The drawing of the procedure's graphs as SVG (internal to the output area).
//
// A graph is recorded by manager_emit_graph with the name of its template,
// its dynamic variables and references to the tables that hold its data
// (the phantom data sets of the "DS" window).  The templates drawn:
//
//   Vorn.Orvantis.Graphics.Histogram   data: the histogram table; variables
//       Variable (the value column), WeightVar (the weight column),
//       VariableName, VariableLabel, nbinsoption, nbinsvalue
//   Vorn.Orvantis.Graphics.Boxplot     data: the box-plot table (rows named
//       by its "DodaName" column: MIN MAX Q1 Q3 MEDIAN MEAN STD); variables
//       EstDoda (the value column), VariableName, VariableLabel,
//       ConfidenceLabel, LowerCLM, UpperCLM
//   Vorn.Orvantis.Graphics.Summary     data: both; a histogram above a box
//       plot on one axis; variables HistVariable, BoxVariable and those of
//       the two above
//   Vorn.Orvantis.Graphics.DomainPlot  data: one domain-plot table; nplots
//       plots in an nrows x ncols grid, plot k from the variables
//       DomainLevel<k>, EstDoda<k>, DodaName<k> (column names),
//       VariableName<k>, VariableLabel<k>; DomainName; height
//   Vorn.Orvantis.Graphics.PackDomainPlot  as DomainPlot, plot k from data
//       reference k with DomainName<k>, and one VariableName, VariableLabel
//
// A box shows the quartiles, a line the median, the whiskers reach the
// minimum and the maximum, and a diamond with a bar of one standard error
// either side shows the mean: the seven statistics of the box-plot data and
// nothing they do not give.  Every text is escaped, and texts too long for
// their place are shortened with an ellipsis (the whole text stays in a
// tooltip).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "qum/output/output.h"

namespace qum::output {

// The SVG document of one graph of a step; empty, with the reason in
// `problem`, when the graph cannot be drawn (unknown template, data missing).
struct Drawing {
  std::string svg;
  std::string problem;
  int width = 0;
  int height = 0;
};
Drawing draw_graph(const StepOutput &step, const Output &graph);
// The drawings of every graph of a step shown outside the "DS" window, by
// the graph's index in the step.
std::map<int64_t, Drawing> draw_graphs(const StepOutput &step);
// The HTML of a step with these drawings in place of its graphs; or handed
// to `write` in parts, as it is made (nothing for a step that shows nothing).
std::string render_html_step(const StepOutput &step, const std::map<int64_t, Drawing> &drawings);
void render_html_step(const StepOutput &step, const std::map<int64_t, Drawing> &drawings,
                      const std::function<void(std::string_view)> &write);

// Whether a table that feeds graphs holds statistics (the box-plot and
// domain-plot data), which the JSON output carries row by row.  Any other
// such table (the histogram's data: one row per observation) is written
// without its rows: the graphs that draw it carry their bins instead.
bool phantom_holds_statistics(const Output &table);

// A text of the drawings (catalogue group 171) with its arguments.
std::string graph_text(int32_t number, ...);

// A name for the file of a graph: the step, the graph's place and name,
// what it shows (its variables and domain effects) and its BY group, in
// letters, digits, '-' and '_' only.
std::string graph_file_name(int step_number, const Output &graph);
// A graph's own title (its label); the drawing adds the BY group.
std::string graph_title(const Output &graph);

// ---------------------------------------------------------------------------
// The computations behind the drawings

struct Bin {
  double low = 0, high = 0;  // [low, high); the last bin also holds high
  double weight = 0;         // sum of the weights of its values
  double percent = 0;        // 100 x weight / total weight
};
struct Histogram {
  std::vector<Bin> bins;
  double total_weight = 0;
  int64_t used = 0;     // values counted
  bool merged = false;  // distinct values that could not be cut into bins share one
};
// Weighted bins of the values.  A missing or non-finite value, and a weight
// that is missing or not above 0, does not count.  nbins > 0: that many bins
// of equal width from the smallest to the largest value; 0: bins of a round
// width aligned on multiples of it: the width of 1, 2 or 5 times a power of
// ten nearest to the range over k, k = 1 + log2(n) for n values (at least 5,
// at most 40), rounded up.  All values equal: one bin of width 1 around them
// (of a width their size can show when 1 is below their precision).  Values
// whose range lies beyond the range of numbers, or is too narrow for their
// precision to give bins of distinct edges, share one bin from the smallest
// to the largest (`merged`).
Histogram weighted_histogram(std::span<const double> values, std::span<const double> weights, int nbins);
// The bins that a graph of the Histogram or Summary template draws; false
// for another template or when its data are missing.
bool graph_bins(const StepOutput &step, const Output &graph, Histogram &out);

struct Axis {
  double low = 0, high = 1;  // the axis range (covers the data)
  std::vector<double> ticks;
  int decimals = 0;          // decimals that print every tick exactly; -1: print each in full
};
// An axis from lo to hi with about `target` round ticks; the range is
// widened to the outer ticks.  A range that round ticks cannot mark (too
// narrow for the values' precision, or beyond the range of numbers) has
// two ticks, its ends, printed in full.
Axis nice_axis(double lo, double hi, int target);

struct BoxStats {
  double min = 0, max = 0, q1 = 0, q3 = 0, median = 0, mean = 0, stderr_mean = 0;
};

}  // namespace qum::output
