// Output data sets (internal to the data area): the host object behind a
// DataSetWriter.  Rows go to a temporary file beside the target; when the
// step ends well the temporary CSV and sidecar files are renamed over
// NAME.csv and NAME.meta.json, otherwise they are removed.  The output data
// sets of a step are put in place together (end_writers_of_step): every
// file of every one of them is written and checked first, and only then
// are they renamed; a rename that fails puts back the files that the
// step's renames replaced, and a signal that ends the run waits until the
// renames are made or undone (a RenamePhase, qum/files.h).  Only regular
// files are replaced (for a link: the file at the end of its links).
//
// The data first, the sidecar last: the sidecar carries the signature of
// its CSV (the file's bytes and rows, and the variables in header order),
// which the reader checks, so that a sidecar left beside another CSV (a run
// ended between the two renames) is not trusted.  Writers of one folder
// take turns for the renames (an advisory lock on the folder), so that two
// runs writing one data set leave one run's pair.
//
// A numeric missing value is written as an empty field; the special missing
// values ._ and .A to .Z as they read (".A"), each variable's listed in its
// sidecar entry ("missing"), so that other readers can be told them.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "qum/data/common.h"
#include "qum/data/formats.h"
#include "qum/files.h"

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
  // Ended with the step's other writers by end_writers_of_step.
  void end_of_step(bool) override {}

  DataSetWriter head{};
  uint32_t magic = kMagic;
  std::string name, path, meta_path;
  std::vector<OutVar> vars;
  bool finished = false, failed = false, committed = false;
  int64_t rows = 0;
  uint64_t sequence = 0;  // the order the step made its writers in
  uint64_t completed = 0;  // when it took its last row (or was finished, rowless): the order of the NOTEs

 private:
  friend void end_writers_of_step(std::vector<WriterObject *> writers, const std::vector<std::string> &unmade,
                                  bool succeeded);
  // The files there before a rename, kept under second names until every
  // output data set of the step is in place.
  struct Previous {
    std::string csv, meta;  // the second names; empty: no file was there (or no link could be made)
    bool had_csv = false, had_meta = false;
    bool csv_moved = false, meta_moved = false;  // renamed into place
  };
  bool flush();
  void fail(const std::string &why);
  // Both files written beside their targets and checked; false when the data
  // set will not be written (the step failed, or a write failed: said).
  bool stage(bool succeeded);
  bool write_sidecar(const std::string &meta, std::string &why);
  // Renames the pair into place (the CSV first), its earlier files kept in
  // `previous`; false with the reason, the pair as it was.
  bool commit_pair(Previous &previous, RenamePhase &phase, std::string &why);
  // Puts the earlier files back; false with the reason when one cannot be.
  bool put_back(Previous &previous, std::string &why);
  void drop_previous(Previous &previous);
  void remove_temporaries();
  std::unordered_set<std::string> names_;  // the variables' names, upper-cased
  std::vector<uint32_t> specials_;          // per variable: the special missing values met (bit 0 ._, 1 + k letter k)
  int fd_ = -1;
  std::string csv_file_, meta_file_;  // the files renamed over (the ends of links)
  std::string tmp_csv_, tmp_meta_;
  int64_t bytes_ = 0;  // of the CSV file
  std::string buf_;
};

// The end of a step's output data sets (in the order the step made them):
// when the step succeeded, each written beside its target and checked, then
// all of them renamed into place; otherwise, or when any write fails, none
// is (their temporary files removed, the files there kept), and a WARNING
// names each that was not written, those of `unmade` too (the data sets the
// step named but made no writer for, as it ended before them).
void end_writers_of_step(std::vector<WriterObject *> writers, const std::vector<std::string> &unmade, bool succeeded);

}  // namespace qum::data
