// What the files of the data-set reader share: the read buffer's size, text
// helpers, the opening scan, the cursor of a reader and the BY group in hand.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "qum/data/dataset.h"
#include "qum/data/reader.h"
#include "qum/text.h"

namespace qum::data {

class CsvCursor;

namespace detail {

// The read buffer's size (set_read_buffer_bytes, else 256 KiB).
size_t buffer_bytes();

using qum::cut_utf8;

// Compares two texts as if the shorter were padded with blanks.
inline int compare_padded(std::string_view a, std::string_view b) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = i < a.size() ? (unsigned char)a[i] : ' ';
    unsigned char cb = i < b.size() ? (unsigned char)b[i] : ' ';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

// The opening scan of an input data set (opening_scan.cpp): false after
// reporting why the file cannot be read.
bool scan(Reader &r, const DataSetOptions &opt);

// A cursor on the reader's file at its first row (reader.cpp): false after
// reporting a read failure.
bool open_cursor(Reader &r, CsvCursor &c);

// A reader going away is no longer the one whose BY group is in hand
// (by_groups.cpp).
void forget_by_group_reader(Reader *reader);

}  // namespace detail
}  // namespace qum::data
