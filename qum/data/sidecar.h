// The sidecar file of a data set (NAME.meta.json; its form is in
// qum/data/dataset.h): the data set's label, the declarations of its
// variables and the signature of the CSV file it was written with.  Kept
// compactly, and read without holding its parsed text whole: a sidecar may
// list a million variables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qum/data/name_table.h"

namespace qum::data {

class Sidecar {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  // What the sidecar says of one variable.
  struct Declared {
    int32_t length = -1;      // -1: not given
    uint32_t label = kNone;   // in texts (kNone: none)
    uint32_t format = kNone;  // in texts (kNone: none)
    bool has_type = false;
    bool numeric = false;
    bool used = false;  // a field of the header took it
  };

  // Reads the file; false after an ERROR in the log that names it.
  bool read(const std::string &path);
  // Forgets everything (a sidecar that is not used).
  void clear();

  std::string label;            // the data set's label
  bool signed_csv = false;      // it holds the signature "csv": {"bytes": B, "rows": N}
  int64_t bytes = 0, rows = 0;  // of the CSV file it was written with

  // Forgets the names (and the listing) once the declarations are matched
  // to the header: find, name, listed no longer answer.
  void drop_names();

  size_t size() const { return declared_.size(); }
  Declared &at(size_t k) { return declared_[k]; }
  // The declaration of a name, without regard to case; null when none.
  Declared *find(std::string_view name);
  // Declaration k's name as the sidecar wrote it (its first listing).
  std::string_view name(size_t k) const { return names_.name(k); }
  std::string_view label_of(const Declared &d) const {
    return d.label == kNone ? std::string_view() : texts_.name(d.label);
  }
  std::string_view format_of(const Declared &d) const {
    return d.format == kNone ? std::string_view() : texts_.name(d.format);
  }

  // The variables in the order listed (an array of variables, repeats
  // included), against which the signature checks the header; none when the
  // variables are an object (whose order is not the header's).
  size_t listed_count() const { return listed_.size(); }
  std::string_view listed(size_t i) const { return names_.name(listed_[i]); }

 private:
  NameTable names_;                // one per variable, with the declarations
  NameTable texts_{false};         // labels and formats
  std::vector<Declared> declared_;
  std::vector<uint32_t> listed_;
};

}  // namespace qum::data
