// The host object behind a data-set reference (internal to the data area).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/host_extensions.h"
#include "qum/data/common.h"
#include "qum/data/csv.h"
#include "qum/data/dataset.h"
#include "qum/data/formats.h"
#include "qum/data/kept_columns.h"
#include "qum/data/name_table.h"

namespace qum::data {

// One variable of a data set.
class Reader;
// A few bytes: a data set may keep a million variables.  Its name and label
// are the reader's (names, labels), its descriptor made when first asked for.
struct Column {
  int32_t field = -1;       // position in a CSV record
  int32_t length = 8;       // bytes of a value (8 for a number)
  uint32_t label = UINT32_MAX;  // in the reader's labels (UINT32_MAX: none)
  bool numeric = true;
  bool format_attached = false;
  FormatSpec format;        // the format in force (attached or default)
};

// A BY variable's value of one row or group.
struct KeyValue {
  double number = 0;
  std::string text;
};

// A format bound by host_bind_formats (ids are unique in the process).
struct BoundFormatHolder {
  struct Attached {
    HostObject object{};  // first: the object the module releases
    BoundFormatHolder *owner = nullptr;
  };
  BoundFormat bound{};
  Attached attached{};
  FormatSpec spec;
  int32_t id = 0;
  bool released = false;
  BoundFormatHolder();
  ~BoundFormatHolder();
};

class Reader : public DataObject {
 public:
  static constexpr uint32_t kMagic = 0x51524452u;  // "QRDR"
  Reader();
  ~Reader() override;

  // The reader behind a module pointer, or null.
  static Reader *from(const void *p) {
    auto *h = static_cast<const HostReader *>(p);
    if (!h || !h->host_private) return nullptr;
    auto *r = static_cast<Reader *>(h->host_private);
    return r->magic == kMagic && &r->head == h ? r : nullptr;
  }

  HostReader head{};
  uint32_t magic = kMagic;
  bool output = false;  // an output reference: nothing to read
  bool output_ignored = false;  // the procedure will not write it (host_ignore_output_dataset)
  uint64_t output_sequence = 0;  // of an output reference: the order the run named it in
  std::string name;     // as given
  std::string path, meta_path;
  std::string label;    // data-set label of the sidecar
  std::vector<Column> columns;
  // The variables' names in order (looked up without regard to case, the
  // first variable of a name found), and their labels (each followed by a
  // NUL byte, which the descriptors point at; a label repeated from the
  // variable before is kept once).
  NameTable names;
  NameTable labels{false};
  int32_t nfields = 0;               // fields of a record
  int64_t data_offset = 0;           // the first observation's record
  int64_t first_row = 1;             // its row number in the file (1-based, header excluded): FIRSTOBS=
  int64_t last_row = -1;             // OBS= (-1: none)
  int64_t rows_seen = 0;             // rows of the file read by the opening scan
  int64_t nobs = 0;
  bool emptiness_explained = false;
  // Where every chunk of rows starts (observation k * chunk_rows; see qum/parallel.h).
  int64_t chunk_rows = 0;
  std::vector<int64_t> chunk_offsets;
  // Columns kept from a pass in chunks for a later read (host_keep_group_columns).
  std::unique_ptr<KeptColumns> kept_columns;

  // --- reading ---
  CsvCursor cursor;
  bool cursor_ok = false;
  int64_t next_obs = 0;   // 0-based observation number of the next record
  int64_t current_obs = -1;
  // Per-row cache of parsed numbers, valid while row_gen matches.
  std::vector<double> num_cache;
  std::vector<uint32_t> num_gen;
  uint32_t row_gen = 1;
  bool read_error_reported = false;

  // --- BY groups ---
  std::vector<int32_t> by_vars;  // variable numbers
  std::vector<bool> by_desc;
  bool by_notsorted = false;
  bool by_checked = false;  // the whole file was checked for order
  bool by_bad = false;      // and found out of order
  enum class Phase { NotStarted, InGroup, GroupEnded, AtEnd };
  Phase phase = Phase::NotStarted;
  int64_t group_offset = 0, group_obs = 0;
  std::vector<KeyValue> group_key;
  bool have_prev_key = false;
  std::vector<KeyValue> prev_key;
  // Index of BY groups (for matching another data set's groups).
  struct GroupEntry {
    int64_t offset;
    int64_t obs;
  };
  bool indexed = false;
  std::unordered_map<std::string, GroupEntry> group_index;

  // Format bindings of host_bind_formats.
  std::vector<std::unique_ptr<BoundFormatHolder>> bindings;
  int32_t next_binding_id = 1;

  // 1-based number of a variable (case-blind), 0 when absent.
  int32_t variable_number(std::string_view name) const;
  std::string_view var_name(int32_t n) const { return names.name((size_t)n - 1); }
  std::string_view var_label(int32_t n) const {
    const uint32_t k = columns[(size_t)n - 1].label;
    if (k == UINT32_MAX) return {};
    std::string_view l = labels.name(k);
    return l.substr(0, l.size() - 1);
  }
  // The descriptor of variable n (valid), made when first asked for; its
  // address stays fixed while the reader lives.
  VarDescriptor &desc(int32_t n) const;

  // --- operations ---
  int32_t nvars() const { return (int32_t)columns.size(); }
  bool valid_var(int32_t n) const { return n >= 1 && n <= nvars(); }
  bool is_numeric(int32_t n) const { return columns[(size_t)n - 1].numeric; }
  int32_t var_length(int32_t n) const { return columns[(size_t)n - 1].length; }
  // The fields of a record that its cursors keep: up to the last variable's.
  size_t field_limit() const { return columns.empty() ? 1 : (size_t)columns.back().field + 1; }

  // Reads the next record of the current group.  Row: a row was read and its
  // fields are in the cursor; End: the group (or the data) has no further
  // row; Error: after an ERROR in the log.
  enum class Step { Row, End, Error };
  Step advance();
  // Starts the next BY group: 1, 0 at the end, negative on failure.
  int32_t next_group();
  // 'B' 'b' 'F' 'f'.
  int32_t reposition(int32_t code);
  // Positions this reader on the group of another reader's current key.
  int32_t match_group(Reader &main);
  // The current row's values (a row must be current).
  bool number(int32_t var, double &out);
  std::string_view chars(int32_t var);  // trailing blanks removed, cut to the length
  // As the file has it, trailing blanks included (which count in no length),
  // for an output data set that copies the row: a value longer than the
  // length is cut to it, as chars() gives it.
  std::string_view chars_as_read(int32_t var);
  void formatted(int32_t var, char *out, int32_t width);

  void set_current_row(bool on);
  // Makes room for the descriptors, once the columns are complete.
  void prepare_descriptors();
  void end_of_step(bool succeeded) override;

  // The BY key of the record in a cursor over this data set's file.
  void record_key(const CsvCursor &c, std::vector<KeyValue> &key) const;
  int compare_keys(const std::vector<KeyValue> &a, const std::vector<KeyValue> &b, size_t *which) const;
  std::string key_text(const KeyValue &v, int32_t var) const;
  std::string serialize_key(const std::vector<KeyValue> &key) const;
  bool check_order();     // the order scan of the whole file
  bool build_index();     // the group index for match_group
  // Logs once, naming the file's line of the record at `offset` (-1: the
  // cursor's record); false.
  bool read_failure(const std::string &why, int64_t offset = -1);
  // A NOTE naming the data set and why it has no observations or no
  // variables (once; nothing when it has both).
  void explain_emptiness();

 private:
  // The descriptors in blocks of kDescBlock, each made whole when one of
  // its variables is first asked for (on any thread).
  static constexpr size_t kDescBlock = 1024;
  void fill_descriptor(VarDescriptor &d, int32_t n) const;
  mutable std::mutex desc_mu_;
  mutable std::unique_ptr<std::atomic<VarDescriptor *>[]> desc_blocks_;
  mutable std::vector<std::unique_ptr<VarDescriptor[]>> desc_owned_;
};

// Records the outcome of the module's host_next_by_group on a reader: the
// group it started becomes the BY group in hand (see current_by_group).
void note_next_by_group(Reader *reader, int32_t result);

// Descriptor text helpers.
std::string_view descriptor_name(const VarDescriptor &d);

}  // namespace qum::data
