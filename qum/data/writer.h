// Output data sets (internal to the data area): the host object behind a
// DataSetWriter.  Rows go to a temporary file beside the target; when the
// step ends well the temporary CSV and sidecar files are renamed over
// NAME.csv and NAME.meta.json (together: when one cannot be, neither is),
// otherwise they are removed.  Only regular files are replaced.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "qum/data/common.h"
#include "qum/data/formats.h"

namespace qum::data {

class WriterObject : public DataObject {
 public:
  static constexpr uint32_t kMagic = 0x51575254u;  // "QWRT"
  WriterObject();
  ~WriterObject() override;
  static WriterObject *from(const DataSetWriter *w);

  struct OutVar {
    std::string name;
    std::string label;
    bool numeric = true;
    int32_t length = 8;
    FormatSpec format;
    bool format_attached = false;
    HostReader *reader = nullptr;  // copied from a reader's current row
    int32_t var = 0;
    const char *buffer = nullptr;  // or read from the caller's buffer
  };

  int32_t add(OutVar v);
  int32_t finish();
  int32_t write_row();
  void close_file();  // flushes and closes the temporary file; the rows stay pending
  void end_of_step(bool succeeded) override;
  bool end_of_step_first() const override { return true; }

  DataSetWriter head{};
  uint32_t magic = kMagic;
  std::string name, path, meta_path;
  std::vector<OutVar> vars;
  bool finished = false, failed = false, committed = false;
  int64_t rows = 0;

 private:
  bool flush();
  void fail(const std::string &why);
  bool write_sidecar(const std::string &meta, std::string &why);
  bool commit_pair(std::string &why);
  std::unordered_set<std::string> names_;  // the variables' names, upper-cased
  int fd_ = -1;
  std::string tmp_csv_, tmp_meta_;
  std::string buf_;
};

}  // namespace qum::data
