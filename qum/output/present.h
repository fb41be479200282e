// What the listing and the HTML page share: which columns are shown, their
// headers, the text of every cell and entry, and text hygiene (internal).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qum/output/output.h"

namespace qum::output {

// Valid UTF-8: each ill-formed byte becomes U+FFFD and every control
// character a blank.
std::string clean_utf8(std::string_view s);
// Columns that valid UTF-8 takes in a fixed-width font: wide East Asian
// characters and emoji take two, combining marks none.
size_t display_width(std::string_view s);
std::string trim(std::string_view s);
// Clean UTF-8 with the five markup characters (& < > " ') as entities: safe
// in HTML and XML text and attribute values.
std::string escape_markup(std::string_view s);

// Words of a text laid into lines of at most `width` characters (a longer
// word has a line of its own).
std::vector<std::string> wrap(std::string_view text, size_t width);

struct ShownColumn {
  const Column *column;
  std::string header;
  bool right;  // numbers: right-aligned
};

// The columns a reader sees: "Printing" not OFF, no control columns.
std::vector<ShownColumn> shown_columns(const Output &table);
// The header of a column (its "HeaderText", its label, or a statistic's
// display name when the label is only the column's name).
std::string column_header(const Column &c, const Output &table);
// The text of row `row` of a column.
std::string cell_text(const Column &c, int64_t row);
// True when the table's control column asks for a break before the row.
bool break_before(const Output &table, int64_t row);
// The value of a factoid entry.
std::string entry_text(const FactoidEntry &e);
// "name=value name=value" of a BY group.
std::string by_text(const std::vector<ByValue> &by);
bool same_by(const Output &a, const Output &b);
// The title shown above a table or factoid.
std::string title_of(const Output &o);
// Whether the output is shown in the listing and the page.
bool shown(const Output &o);

// What a step shows, in the order it happened: its shown outputs and
// its messages that a reader of the results must see: the ERROR lines
// of BY groups (the listing), or every ERROR and WARNING and the graphs
// too (`all`, the page).
struct StepItem {
  const Output *output = nullptr;
  const IssuedMessage *message = nullptr;
};
std::vector<StepItem> step_items(const StepOutput &step, bool all);
// The same of a stretch of the step: some of its outputs and messages.
std::vector<StepItem> step_items(std::span<const std::shared_ptr<Output>> outputs,
                                 std::span<const IssuedMessage> messages, bool all);
// Whether step_items takes the message.
bool shown_message(const IssuedMessage &m, bool all);
// The sequence number of an item (its output's or message's).
int64_t item_sequence(const StepItem &item);

// Text kept in parts: appended to the last part until it holds about a
// megabyte (kPartBytes), then to a new one, so that long text is never
// copied to grow.
constexpr size_t kPartBytes = 1 << 20;
void append_part(std::vector<std::string> &parts, std::string_view text);

// A listing written in parts (group by group): what one part leaves the
// next, the heading written, the BY line and the output group in force.
struct ListingState {
  bool started = false;
  std::string by;
  int64_t prev_group = 0;
};
// The listing of `items` of the step (in their order), from `state` on.
std::string render_listing_part(const StepOutput &step, const std::vector<StepItem> &items, int line_size,
                                ListingState &state);

}  // namespace qum::output
