// Data sets of many columns: the tables of names, a cursor that keeps only
// the fields it is asked for, the sidecar read entry by entry, and a wide
// data set that reads alike whatever the threads and KEEP=.
#include <thread>

#include "data_test.h"
#include "qum/data/csv.h"
#include "qum/data/json.h"
#include "qum/data/name_table.h"
#include "qum/data/reader.h"

using namespace qum::data;

namespace {

using data_test::DataTest;

std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

// Names found without regard to case, the first of a name answering, in an
// indexed table and in one that is not; the expected numbers from a plain
// map of upper-cased names.
TEST(NameTableTest, FindsTheFirstNameOfEachSpellingWithoutRegardToCase) {
  std::vector<std::string> names = {"x", "X", "y", "Weight", "wEIGHT", "", "caf\xC3\xA9", "CAF\xC3\xA9", "_1"};
  // Enough more that the index grows many times.
  for (int k = 0; k < 50000; ++k) names.push_back((k % 3 ? "v" : "V") + std::to_string(k % 20000));
  std::map<std::string, int64_t> first;
  for (size_t k = 0; k < names.size(); ++k) first.emplace(upper(names[k]), (int64_t)k);
  for (bool indexed : {true, false}) {
    NameTable t(indexed);
    for (const std::string &n : names) t.add(n);
    ASSERT_EQ(t.size(), names.size());
    for (size_t k = 0; k < names.size(); k += indexed ? 1 : 97) {
      EXPECT_EQ(t.name(k), names[k]);
      EXPECT_EQ(t.find(names[k]), first[upper(names[k])]) << names[k];
      EXPECT_EQ(t.find(upper(names[k])), first[upper(names[k])]) << names[k];
    }
    // Bytes above 127 are not folded; a prefix or a longer name is another name.
    EXPECT_EQ(t.find("CAF\xC3\x89"), -1);
    EXPECT_EQ(t.find("Weigh"), -1);
    EXPECT_EQ(t.find("weights"), -1);
    EXPECT_EQ(t.find("v20000"), -1);
  }
}

// A cursor with a field limit counts every field of a record but keeps the
// places of the first ones only, quoted ones (with doubled quotes) among them.
TEST_F(DataTest, ACursorKeepsTheFieldsUpToItsLimit) {
  write("c.csv", "a,\"b \"\"q\"\"\",c,d\n\"x\",y\n\n\"\"\n1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20\n");
  struct Record {
    size_t fields;
    std::vector<std::string> kept;  // the first min(fields, limit)
    bool blank;
  } want[] = {{4, {"a", "b \"q\""}, false},
              {2, {"x", "y"}, false},
              {1, {""}, true},
              {1, {""}, false},  // a quoted empty field is a value, not a blank line
              {20, {"1", "2"}, false}};
  for (size_t limit : {size_t(1), size_t(2), size_t(100)}) {
    CsvCursor c;
    c.set_field_limit(limit);
    std::string why;
    ASSERT_TRUE(c.open(path("c.csv"), why, 64)) << why;
    for (const Record &r : want) {
      ASSERT_EQ(c.next(), CsvCursor::Status::Record) << limit;
      EXPECT_EQ(c.field_count(), r.fields) << limit;
      EXPECT_EQ(c.record_blank(), r.blank) << limit;
      for (size_t f = 0; f < std::min(limit, r.kept.size()); ++f) EXPECT_EQ(c.field(f), r.kept[f]) << limit;
    }
    EXPECT_EQ(c.next(), CsvCursor::Status::End);
  }
}

// What a parse keeps of each value, in a compact form: a number, a text,
// [items...] or {name: value, ...}.
std::string kept_form(const JsonValue &v) {
  switch (v.type) {
    case JsonValue::Null: return "null";
    case JsonValue::Bool: return v.boolean ? "true" : "false";
    case JsonValue::Number: return std::to_string((int)v.number);
    case JsonValue::String: return v.text;
    case JsonValue::Array: {
      std::string s = "[";
      for (const JsonValue &i : v.items) s += (s.size() > 1 ? "," : "") + kept_form(i);
      return s + "]";
    }
    case JsonValue::Object: {
      std::string s = "{";
      for (const JsonMember &m : v.members) s += (s.size() > 1 ? "," : "") + m.first + ":" + kept_form(m.second);
      return s + "}";
    }
  }
  return "?";
}

// The members of the root object's streamed member are handed over one by
// one, with their names (none for an array's items), each kept as its shape
// says; the member stays with its type and no elements.  Of the rest, only
// the members named are kept (of an array, or of an object whose members
// are not named, its type alone), however deep or large the others are.
TEST(JsonStreaming, KeepsWhatIsNamedAndHandsOverTheListEntryByEntry) {
  const JsonKept inner{{{"k"}}};
  const JsonKept entry{{{"n"}, {"m", &inner}}};
  const JsonKept b{{{"variables"}, {"x"}}};
  const JsonKept kept{{{"variables", &entry, true}, {"b", &b}, {"c"}, {"d"}}};
  std::string zeros = "[0";
  for (int k = 0; k < 100000; ++k) zeros += ",0";
  zeros += "]";
  struct Case {
    std::string text;
    std::vector<std::string> handed;  // "name=value" (name "-" for an array item)
    std::string root;                 // what the root keeps
  } cases[] = {
      {R"({"a": 1, "variables": [{"n": 1, "z": [1, 2]}, 2, "t", [3]], "b": {"variables": [5], "q": 1, "x": "s"}})",
       {"-={n:1}", "-=2", "-=t", "-=[]"}, "{variables:[],b:{variables:[],x:s}}"},
      {R"({"variables": {"x": {"m": {"k": 4, "j": 5}, "n": {"k": 1}}, "y": [2, 3]}, "c": [1], "d": {"e": 1}})",
       {"x={m:{k:4},n:{}}", "y=[]"}, "{variables:{},c:[],d:{}}"},
      {R"({"variables": 7, "c": null, "d": true})", {}, "{variables:7,c:null,d:true}"},
      {"{\"e\": " + zeros + ", \"variables\": [{\"n\": 1, \"z\": " + zeros + "}], \"b\": {\"q\": " + zeros + "}}",
       {"-={n:1}"}, "{variables:[],b:{}}"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> handed;
    auto each = [&](const std::string *name, const JsonValue &v) {
      handed.push_back((name ? *name : std::string("-")) + "=" + kept_form(v));
      return true;
    };
    JsonValue root;
    std::string why;
    ASSERT_TRUE(parse_json_streaming(c.text, kept, root, each, why)) << why;
    EXPECT_EQ(handed, c.handed) << c.text.substr(0, 200);
    EXPECT_EQ(kept_form(root), c.root) << c.text.substr(0, 200);
  }
  // A second member of the name is refused, as any member given twice in
  // one object is (the first was handed over already).
  JsonValue root;
  std::string why;
  EXPECT_FALSE(parse_json_streaming(R"({"variables": [1], "variables": [2]})", kept, root,
                                    [](const std::string *, const JsonValue &) { return true; }, why));
  EXPECT_EQ(why, "line 1, column 20: the member \"variables\" is given twice in one object");
}

// What is dropped is checked as what is kept: a fault in a member that no
// one keeps, however deep, is reported where it stands, with the reason the
// whole parse gives; so is a name given twice in one object (written alike
// or with escapes, among few names or many).
TEST(JsonStreaming, ADroppedMemberIsCheckedAsAKeptOne) {
  const JsonKept kept{{{"label"}}};
  std::string many = "{";
  for (int k = 0; k < 3000; ++k) many += "\"v" + std::to_string(k) + "\": {\"a\": 1, \"b\": [2]}, ";
  std::string deep(64, '[');
  deep += std::string(64, ']');
  struct Case {
    std::string text;
    std::string error;  // "" where the text is JSON
  } cases[] = {
      {R"({"junk": [1, 2, tru], "label": "x"})", "line 1, column 17: unknown word"},
      {R"({"junk": {"a": [{"b": 1, "b": 2}]}})", "line 1, column 26: the member \"b\" is given twice in one object"},
      {R"({"junk": {"a": 1, "\u0061": 2}})", "line 1, column 19: the member \"a\" is given twice in one object"},
      {R"({"label": "x", "junk": 1, "junk": 2})", "line 1, column 27: the member \"junk\" is given twice in one object"},
      {R"({"junk": "a\qb"})", "line 1, column 14: unknown escape in a string"},
      {R"({"junk": [1.2.3]})", "line 1, column 11: a number is not written correctly"},
      {R"({"junk": {"a" 1}})", "line 1, column 15: expected : after a member name"},
      {"{\"junk\": [" + deep + "]}", "line 1, column 74: nested too deeply"},
      {"{\"junk\": " + many + "\"v2999\": 0}}", "line 1, column " + std::to_string(10 + many.size()) +
                                                   ": the member \"v2999\" is given twice in one object"},
      {"{\"junk\": " + many + "\"v3000\": 0}, \"label\": \"x\"}", ""},
      {"{\"junk\": " + deep + "}", ""},
  };
  for (const Case &c : cases) {
    JsonValue whole, root;
    std::string why_whole, why;
    const bool parsed = parse_json_streaming(c.text, kept, root, [](const std::string *, const JsonValue &) { return true; }, why);
    EXPECT_EQ(parse_json(c.text, whole, why_whole), c.error.empty()) << c.text.substr(0, 100);
    EXPECT_EQ(parsed, c.error.empty()) << c.text.substr(0, 100);
    EXPECT_EQ(why, c.error) << c.text.substr(0, 100);
    EXPECT_EQ(why_whole, c.error) << c.text.substr(0, 100);
    if (parsed) EXPECT_EQ(root.members.size(), c.text.find("\"label\"") != std::string::npos ? 1u : 0u);
  }
}

class WideDataSet : public DataTest {
 protected:
  void TearDown() override {
    threads(0);
    DataTest::TearDown();
  }
  void threads(int n) {
    unsigned hw = std::thread::hardware_concurrency();
    rt().settings().options["THREADS"] = "1";
    rt().settings().options["CPUCOUNT"] = std::to_string(n > 0 ? n : hw ? hw : 1);
  }
  std::vector<std::string> sidecar_errors() {
    std::vector<std::string> out;
    for (const auto &m : messages())
      if (m.severity == qum::Severity::Error) out.push_back(std::to_string(m.number) + ": " + m.text);
    return out;
  }
};

// The columns of the wide data set: column k is
//   k % 4 == 0: numbers k + r (row r);
//   k % 4 == 1: texts of k % 9 + 1 letters;
//   k % 4 == 2: 1234567890123.25 in row 5 (15 digits: BEST width 16), else
//               short numbers;
//   k % 4 == 3: declared character of length 3 in the sidecar, whose values
//               are 2 to 5 characters long (cut to 3, with a WARNING each).
// Column 1 reads numbers up to row 700 and then a text: read as character,
// with a NOTE naming that value and its line.  Every column has a label in
// the sidecar, the same one for runs of 5 columns, and column 2 a format.
constexpr int kColumns = 3001, kRows = 1200;

std::string value(int k, int r) {
  switch (k % 4) {
    case 0: return std::to_string(k + r);
    case 1:
      if (k == 1) return r < 700 ? std::to_string(r) : "late" + std::to_string(r);
      return std::string((size_t)(k % 9 + 1), (char)('a' + (k + r) % 26));
    case 2: return r == 5 ? "1234567890123.25" : std::to_string(r % 10);
    default: return std::string((size_t)(2 + (k + r) % 4), (char)('A' + r % 26));
  }
}
std::string name(int k) { return "c" + std::to_string(k); }
std::string label(int k) { return "Label of " + std::to_string(k / 5); }

TEST_F(WideDataSet, ReadsAlikeWhateverTheThreadsAndKeep) {
  std::string csv;
  for (int k = 0; k < kColumns; ++k) csv += (k ? "," : "") + name(k);
  csv += "\n";
  for (int r = 0; r < kRows; ++r) {
    for (int k = 0; k < kColumns; ++k) csv += (k ? "," : "") + value(k, r);
    csv += "\n";
  }
  ASSERT_GT(csv.size(), size_t(5) << 20) << "the scan takes threads from 4 MB on";
  write("w.csv", csv);
  std::string meta = R"({"variables": [)";
  for (int k = 0; k < kColumns; ++k) {
    meta += std::string(k ? ", " : "") + R"({"name": ")" + name(k) + R"(", "label": ")" + label(k) + "\"";
    if (k % 4 == 3) meta += R"(, "type": "character", "length": 3)";
    if (k == 2) meta += R"(, "format": "20.2")";
    meta += "}";
  }
  write("w.meta.json", meta + "]}");

  auto check = [&](const std::vector<int> &columns, const char *what) {
    SCOPED_TRACE(what);
    DataSetOptions o;
    if (columns.size() < (size_t)kColumns)
      for (int k : columns) o.keep.push_back(name(k));
    const size_t before = messages().size();
    HostDataSet *ds = open("w", o);
    ASSERT_NE(ds, nullptr) << log_text();
    ASSERT_EQ(variable_count(ds), (int32_t)columns.size());
    EXPECT_EQ(observation_count(ds), kRows);
    int warnings = 0, notes = 0;
    std::string counted;  // the WARNING that counts the columns cut past the first 100
    for (size_t m = before; m < messages().size(); ++m) {
      const auto &msg = messages()[m];
      if (msg.group == 212 && msg.number == 12) ++warnings;
      if (msg.group == 212 && msg.number == 56) counted = msg.text;
      if (msg.group == 212 && msg.number == 40) {
        ++notes;
        EXPECT_EQ(msg.text, "The variable c1 of the data set " + path("w.csv") +
                                " is read as character: line 702 has the value \"late700\", which is not a number.");
      }
    }
    int cut = 0;
    for (int k : columns) cut += k % 4 == 3;
    EXPECT_EQ(warnings, std::min(cut, 100));
    EXPECT_EQ(counted, cut > 100 ? "Values of " + std::to_string(cut - 100) +
                                       " more character variables longer than their lengths were cut in the data "
                                       "set w, beyond the 100 named above."
                                 : "");
    EXPECT_EQ(notes, (int)std::count(columns.begin(), columns.end(), 1));
    std::vector<int32_t> num, chr;
    std::vector<int> num_k, chr_k;
    for (size_t i = 0; i < columns.size(); ++i) {
      const int k = columns[i];
      const VarDescriptor *d = variable(ds, (int32_t)i + 1);
      ASSERT_NE(d, nullptr);
      SCOPED_TRACE(name(k));
      EXPECT_EQ(std::string(d->name, (size_t)d->name_length), name(k));
      EXPECT_EQ(d->var_number, (int32_t)i + 1);
      EXPECT_EQ(find_variable(ds, upper(name(k))), (int32_t)i + 1);
      ASSERT_NE(d->label, nullptr);
      EXPECT_EQ(std::string(d->label, (size_t)d->label_length), label(k));
      EXPECT_EQ(d->label[d->label_length], '\0') << "a label ends with a NUL byte";
      const bool numeric = k % 4 == 0 || k % 4 == 2;
      EXPECT_EQ(d->var_type, numeric ? VAR_TYPE_NUMERIC : VAR_TYPE_CHARACTER);
      int length = 8, width = 12;
      if (k == 1) length = width = 8;  // "late1199"
      else if (k % 4 == 1) length = width = k % 9 + 1;
      else if (k % 4 == 3) length = width = 3;
      else if (k == 2) width = 20;
      else if (k % 4 == 2) width = 16;
      EXPECT_EQ(d->length, length);
      EXPECT_EQ(d->formatted_width, width);
      (numeric ? num : chr).push_back((int32_t)i + 1);
      (numeric ? num_k : chr_k).push_back(k);
    }
    // Every value, chunk by chunk.
    ChunkReader reader(ds, num, chr, 500);
    int row = 0;
    for (int64_t chunk = 0; chunk < ChunkReader::chunk_count(ds); ++chunk) {
      ASSERT_TRUE(reader.start(chunk));
      for (int n; (n = reader.next()) > 0; row += n)
        for (int r = 0; r < n; ++r) {
          for (size_t c = 0; c < num.size(); ++c)
            ASSERT_EQ(reader.column(c)[r], std::stod(value(num_k[c], row + r)))
                << name(num_k[c]) << " row " << row + r;
          for (size_t c = 0; c < chr.size(); ++c) {
            std::string want = value(chr_k[c], row + r).substr(0, (size_t)reader.text_length(c));
            want.resize((size_t)reader.text_length(c), ' ');
            ASSERT_EQ(std::string(reader.text(c, r), (size_t)reader.text_length(c)), want)
                << name(chr_k[c]) << " row " << row + r;
          }
        }
    }
    EXPECT_EQ(row, kRows);
  };
  std::vector<int> all(kColumns);
  for (int k = 0; k < kColumns; ++k) all[(size_t)k] = k;
  for (int n : {1, 8}) {
    threads(n);
    check(all, n == 1 ? "every column, one thread" : "every column, eight threads");
    check({1, 2, 1027, 2050, kColumns - 1}, n == 1 ? "five kept, one thread" : "five kept, eight threads");
  }
}

// The sidecar is read entry by entry, but its faults are reported as if it
// were read whole first: a text that is no JSON before a bad entry, the
// "csv" entry before the variables, and of the variables the first bad one.
TEST_F(WideDataSet, ASidecarsFirstFaultIsReportedAsIfItWereReadWhole) {
  const std::string bad_type = R"({"name": "x", "type": "bogus"})";
  struct Case {
    std::string meta;
    std::string error;  // "number: text" of the one ERROR
  } cases[] = {
      {R"({"variables": [)" + bad_type + R"(, {"name": "y"}] oops})",
       "7: The sidecar file " + path("s.meta.json") +
           " cannot be read: line 1, column 63: expected , or } in an object."},
      {R"({"variables": [)" + bad_type + R"(], "csv": {"bytes": -1, "rows": 2}})",
       "7: The sidecar file " + path("s.meta.json") +
           " cannot be read: its \"csv\" entry is not of the form {\"bytes\": n, \"rows\": n}."},
      {R"({"variables": [{"name": "y", "length": 0}, )" + bad_type + "]}",
       "11: The sidecar file " + path("s.meta.json") +
           " gives the variable y a length that is not a whole number from 1 to 32767."},
      {R"({"variables": {"y": {}, "x": {"type": "char"}, "Y": {"label": "other"}}})",
       "45: The sidecar file " + path("s.meta.json") + " lists the variable y twice, with different declarations."},
      {R"({"variables": [{"name": "x"}, 5]})",
       "7: The sidecar file " + path("s.meta.json") + " cannot be read: an entry of \"variables\" has no \"name\"."},
  };
  for (const Case &c : cases) {
    write("s.csv", "x,y\n1,2\n");
    write("s.meta.json", c.meta);
    const size_t before = sidecar_errors().size();
    EXPECT_EQ(open("s"), nullptr) << c.meta;
    const std::vector<std::string> errors = sidecar_errors();
    ASSERT_EQ(errors.size(), before + 1) << c.meta << "\n" << log_text();
    EXPECT_EQ(errors.back(), c.error) << c.meta;
  }
}

}  // namespace
