// The CSV cursor against a plain reading of the same text character by
// character: random texts of commas, quotes, line breaks and data, read
// through buffers small enough that records cross them and must grow them;
// every lone carriage return outside quotes found, wherever it falls in the
// cursor's buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qum/data/csv.h"

using qum::data::CsvCursor;

namespace {

using Record = std::vector<std::string>;

// What the file holds: its records, or nullopt from the record that cannot
// be read (then `records` holds those before it).
struct Reading {
  std::vector<Record> records;
  // Per record: the offset of its first carriage return outside quotes
  // that no line feed follows, or -1.
  std::vector<int64_t> lone_cr;
  bool failed = false;
};

// The reading rules, one character at a time: blanks and line breaks at the
// end of the file end no record; a field that starts with a quote runs to
// its closing quote ("" is a quote) and only a comma, a line feed, a
// carriage return and line feed, or the end may follow it; in other fields
// quotes are data; a carriage return before a record's line feed is not data
// (any other outside quotes is lone).
Reading plain_reading(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  Reading out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    Record rec;
    int64_t lone = -1;
    while (true) {
      std::string field;
      if (i < n && text[i] == '"') {
        ++i;
        bool closed = false;
        while (i < n) {
          if (text[i] == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              field.push_back('"');
              i += 2;
              continue;
            }
            closed = true;
            ++i;
            break;
          }
          field.push_back(text[i++]);
        }
        if (!closed) {
          out.failed = true;
          return out;
        }
        rec.push_back(field);
        if (i >= n) break;
        if (text[i] == ',') {
          ++i;
          continue;
        }
        if (text[i] == '\n') {
          ++i;
          break;
        }
        if (text[i] == '\r' && (i + 1 >= n || text[i + 1] == '\n')) {
          i += 2;
          break;
        }
        out.failed = true;
        return out;
      }
      for (; i < n && text[i] != ',' && text[i] != '\n'; ++i) {
        if (text[i] == '\r' && i + 1 < n && text[i + 1] != '\n' && lone < 0) lone = (int64_t)i;
        field.push_back(text[i]);
      }
      if (i < n && text[i] == ',') {
        rec.push_back(field);
        ++i;
        continue;
      }
      if (!field.empty() && field.back() == '\r') field.pop_back();
      rec.push_back(field);
      ++i;  // the line feed (or past the end)
      break;
    }
    out.records.push_back(rec);
    out.lone_cr.push_back(lone);
  }
  return out;
}

Reading cursor_reading(const std::string &path, size_t buffer) {
  Reading out;
  CsvCursor c;
  std::string why;
  EXPECT_TRUE(c.open(path, why, buffer)) << why;
  while (true) {
    const CsvCursor::Status st = c.next();
    if (st == CsvCursor::Status::End) break;
    if (st == CsvCursor::Status::Error) {
      out.failed = true;
      break;
    }
    Record rec;
    for (size_t f = 0; f < c.field_count(); ++f) rec.emplace_back(c.field(f));
    out.records.push_back(rec);
    out.lone_cr.push_back(c.record_has_lone_cr() ? c.lone_cr_at() : -1);
  }
  return out;
}

std::string show(const std::string &s) {
  std::string t;
  for (char ch : s) t += ch == '\n' ? "\\n" : ch == '\r' ? "\\r" : std::string(1, ch);
  return t;
}

TEST(CsvCursor, ReadsWhatAPlainReadingReads) {
  const std::string path = std::filesystem::temp_directory_path() / ("qum-csv-" + std::to_string(getpid()) + ".csv");
  std::mt19937_64 gen(2026);
  // Few characters, so that every pairing of marks turns up often; long
  // runs of data now and then, so that records outgrow the buffer.
  const std::string alphabet = "a1.,,,\"\"\n\n\r ";
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t len = gen() % (round % 10 == 0 ? 600 : 90);
    for (size_t k = 0; k < len; ++k) {
      if (gen() % 40 == 0)
        text.append(gen() % 150, (char)('b' + gen() % 3));
      else
        text.push_back(alphabet[gen() % alphabet.size()]);
    }
    {
      std::ofstream f(path, std::ios::binary);
      f << text;
    }
    const Reading want = plain_reading(text);
    for (size_t buffer : {size_t(64), size_t(100), size_t(1) << 16}) {
      const Reading got = cursor_reading(path, buffer);
      ASSERT_EQ(got.failed, want.failed) << "buffer " << buffer << " text " << show(text);
      ASSERT_EQ(got.records, want.records) << "buffer " << buffer << " text " << show(text);
      ASSERT_EQ(got.lone_cr, want.lone_cr) << "buffer " << buffer << " text " << show(text);
    }
  }
  std::filesystem::remove(path);
}

TEST(CsvCursor, SeekReadsFromARecordStart) {
  const std::string path = std::filesystem::temp_directory_path() / ("qum-csv-seek-" + std::to_string(getpid()) + ".csv");
  std::string text;
  std::vector<int64_t> starts;
  for (int r = 0; r < 500; ++r) {
    starts.push_back((int64_t)text.size());
    text += std::to_string(r) + ",\"x," + std::to_string(r * 7) + "\"," + std::string((size_t)(r % 13), 'z') + "\r\n";
  }
  {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  CsvCursor c;
  std::string why;
  ASSERT_TRUE(c.open(path, why, 64)) << why;
  for (int r : {0, 499, 17, 18, 250, 3, 3}) {
    ASSERT_TRUE(c.seek(starts[(size_t)r]));
    ASSERT_EQ(c.next(), CsvCursor::Status::Record);
    ASSERT_EQ(c.field_count(), 3u);
    EXPECT_EQ(c.field(0), std::to_string(r));
    EXPECT_EQ(c.field(1), "x," + std::to_string(r * 7));
    EXPECT_EQ(c.field(2), std::string((size_t)(r % 13), 'z'));
    EXPECT_EQ(c.record_offset(), starts[(size_t)r]);
  }
  std::filesystem::remove(path);
}

}  // namespace
