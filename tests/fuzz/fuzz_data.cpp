// Fuzz target of the data-set reader: any bytes become a CSV file and,
// after a line "#meta", its sidecar NAME.meta.json; the first byte chooses
// the read buffer, data-set options, BY processing and the name rule.  The
// data set is opened (the opening scan: header, names, types, sidecar), read
// row by row with every value in every form, and in blocks group by group.
// Covers the CSV cursor, field parsing, names, the JSON reader and the
// sidecar's declarations, formats, and BY-group ordering and indexing.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_api.h"
#include "qum/data/dataset.h"
#include "qum/data/json.h"
#include "qum/runtime.h"

namespace {

// The folder of the data sets written from the inputs: in $TMPDIR (else
// /tmp), removed with its files when the fuzzer exits.
class Folder {
 public:
  Folder() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qum-fuzz-data-XXXXXX";
    if (!mkdtemp(templ.data())) __builtin_trap();
    path_ = templ;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

const std::string &folder() {
  static const Folder dir;
  return dir.path();
}

void write_file(const std::string &path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), (std::streamsize)text.size());
}

// Every row of the current group through the module's request protocol,
// every variable as a number, a text and a formatted text.
void read_rows(qum::Runtime &rt, HostDataSet *ds, int32_t nvars) {
  HostServices &s = rt.services();
  char buf[64];
  for (int rows = 0; rows < 2000; ++rows) {
    HostRequest q{};
    q.reader = ds;
    q.code = REQ_NEXT_ROW;
    q.flags = REQFLAG_COUNT;
    if (ds->ops->perform(&q) != 0 || !q.result) return;
    ds->current_row = q.result;
    for (int32_t v = 1; v <= nvars; ++v) {
      const VarDescriptor *d = qum::data::variable(ds, v);
      if (!d) __builtin_trap();
      double x;
      if (d->var_type == VAR_TYPE_NUMERIC) s.host_get_num_value(ds, v, &x);
      else s.host_get_char_value(ds, v, (int32_t)sizeof buf, buf);
      s.host_get_formatted_value(ds, v, 1 + (v % 40), buf);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    qum::Runtime &rt = qum::Runtime::instance();
    rt.log().set_stream(nullptr);
    rt.log().set_capture(false);
    qum::data::set_data_dir(folder());
    return true;
  }();
  (void)ready;
  if (size < 1 || size > (1 << 16)) return 0;
  const uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string_view csv = text, meta;
  bool has_meta = false;
  if (size_t m = text.find("\n#meta\n"); m != std::string_view::npos) {
    csv = text.substr(0, m + 1);
    meta = text.substr(m + 7);
    has_meta = true;
  }
  // The JSON reader on its own.
  if (has_meta) {
    qum::data::JsonValue root;
    std::string why;
    qum::data::parse_json(meta, root, why);
  }
  const std::string base = folder() + "/f";
  write_file(base + ".csv", csv);
  if (has_meta) write_file(base + ".meta.json", meta);
  else ::unlink((base + ".meta.json").c_str());

  static const size_t buffers[] = {0, 16, 100, 4096};
  qum::data::set_read_buffer_bytes(buffers[flags & 3]);
  qum::Runtime &rt = qum::Runtime::instance();
  {
    std::lock_guard<std::mutex> g(rt.settings_mutex());
    rt.settings().options["VALIDVARNAME"] = (flags & 0x40) ? "ANY" : "V7";
  }
  qum::data::DataSetOptions options;
  if (flags & 0x04) options.firstobs = 2;
  if (flags & 0x08) options.obs = 3;
  if (flags & 0x80) options.drop.push_back("a");

  rt.begin_step("FUZZ");
  if (HostDataSet *ds = qum::data::open_input("f", false, options)) {
    int32_t nvars = qum::data::variable_count(ds);
    int32_t usable = 0;
    rt.services().host_dataset_attr(ds, DSATTR_USABLE, &usable);
    std::vector<int32_t> numeric, character;
    for (int32_t v = 1; v <= nvars; ++v)
      (qum::data::variable(ds, v)->var_type == VAR_TYPE_NUMERIC ? numeric : character).push_back(v);
    if ((flags & 0x10) && nvars > 0) {
      const int32_t first = 1;
      qum::data::set_by(ds, std::span<const int32_t>(&first, 1), {}, (flags & 0x20) != 0);
    }
    qum::data::BlockReader blocks(ds, numeric, character, 7);
    for (int groups = 0; groups < 200; ++groups) {
      int32_t g = rt.services().host_next_by_group(ds);
      if (g <= 0) break;
      read_rows(rt, ds, nvars);
      if (blocks.ok() && blocks.rewind())
        for (int n = 0; n < 1000 && blocks.next() > 0; ++n) {
        }
      std::vector<qum::data::ByGroupValue> by;
      qum::data::current_by_group(by);
    }
  }
  rt.end_step();
  return 0;
}
