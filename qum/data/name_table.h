// Names kept in one block of text, each found by its number or, when the
// table is indexed, by the name itself without regard to case (ASCII), as
// names_equal compares them.  Made for lists of a million names (the header
// of a wide data set, the variables of its sidecar): beside its text a name
// takes 4 bytes, and 8 to 16 more of index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qum::data {

class NameTable {
 public:
  explicit NameTable(bool indexed = true) : indexed_(indexed) {}

  size_t size() const { return end_.size(); }
  bool empty() const { return end_.empty(); }
  void reserve(size_t names, size_t bytes = 0);
  // Adds a name (a repeat too); its number, from 0.
  uint32_t add(std::string_view name);
  std::string_view name(size_t k) const {
    const size_t b = k == 0 ? 0 : end_[k - 1];
    return std::string_view(text_).substr(b, end_[k] - b);
  }
  // The number of the first name added that equals `name` without regard
  // to case, or -1 (an unindexed table looks at every name).
  int64_t find(std::string_view name) const;
  void clear();  // its memory released too
  void shrink_to_fit();

 private:
  void grow();
  bool indexed_;
  std::string text_;
  std::vector<uint32_t> end_;    // where each name's text ends (the text stays below 4 GiB)
  std::vector<uint32_t> slots_;  // open addressing: a name's number + 1 (0: free); at most half full
};

}  // namespace qum::data
