// The programs of examples/ run on the data of data/ as a newcomer runs them:
// without an ERROR or a WARNING, and with the numbers that independent
// computations give (the reference results of the same designs, and weighted
// means and shares computed here from the data files).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_output.h"
#include "support/scratch.h"
#include "support/test_host.h"

namespace {

using orv_test::ProgramOutput;
using qum::data::JsonValue;

using orv_test::read_file;

// The fields of a CSV line (quotes removed; the shared files quote no comma).
std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',') out.emplace_back();
    else if (c != '"' && c != '\r') out.back() += c;
  }
  return out;
}

// A shared data file as columns by name.
std::map<std::string, std::vector<std::string>> columns_of(const std::string &file) {
  std::istringstream in(read_file(orv_test::data_path(file)));
  std::string line;
  std::getline(in, line);
  std::vector<std::string> names = fields(line);
  std::map<std::string, std::vector<std::string>> cols;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f = fields(line);
    for (size_t i = 0; i < names.size() && i < f.size(); ++i) cols[names[i]].push_back(f[i]);
  }
  return cols;
}

// A value of a reference result file (table, key, column).
double reference(const std::string &file, const std::string &key, const std::string &column) {
  std::istringstream in(read_file(orv_test::shared_path("reference/" + file)));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = fields(line);
    if (f.size() == 4 && f[0] == "Statistics" && f[1] == key && f[2] == column) return std::stod(f[3]);
  }
  ADD_FAILURE() << "no reference " << key << " " << column << " in " << file;
  return NAN;
}

// A command of the documentation that runs a program on data: its program
// text (the file's, or the -e argument's) and its data folder as written.
struct Command {
  std::string where, line, program, data_dir;
};

// The "scripts/qum ... --data-dir D" lines of a text (placeholders such as
// PROGRAM and DIR are no command).
std::vector<Command> commands_in(const std::string &file) {
  std::vector<Command> out;
  std::istringstream in(read_file(orv_test::source_path(file)));
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("scripts/qum ");
    size_t dir = line.find("--data-dir ");
    if (at == std::string::npos || dir == std::string::npos) continue;
    Command c{file, line, "", ""};
    std::istringstream rest(line.substr(dir + 11));
    rest >> c.data_dir;
    if (c.data_dir == "DIR") continue;
    std::string args = line.substr(at + 12);
    if (args.rfind("-e '", 0) == 0) {
      c.program = args.substr(4, args.find('\'', 4) - 4);
    } else {
      std::string path = args.substr(0, args.find(' '));
      if (path == "PROGRAM" || path == "PROGRAM.qum") continue;
      c.program = read_file(orv_test::source_path(path));
      EXPECT_FALSE(c.program.empty()) << file << ": " << line;
    }
    out.push_back(c);
  }
  return out;
}

// Runs a program on a data folder from a scratch folder of its own, which
// takes the output data sets it writes to paths of the current folder (two
// tests running one example at once would otherwise write the same files).
ProgramOutput run_in_scratch(const std::string &program, const std::string &data_dir) {
  orv_test::ScratchDir scratch("qum-example");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(scratch.dir());
  ProgramOutput out = orv_test::run_program_output(program, data_dir);
  std::filesystem::current_path(before);
  return out;
}

// Runs an example on the data folder that its own run command names, as a
// newcomer does from the top of a fresh clone.
ProgramOutput run_example(const std::string &name) {
  std::vector<Command> cs = commands_in("examples/" + name);
  EXPECT_EQ(cs.size(), 1u) << name << " shows how to run it";
  std::string program = read_file(orv_test::source_path("examples/" + name));
  EXPECT_FALSE(program.empty()) << name;
  return run_in_scratch(program, orv_test::source_path(cs.empty() ? "data" : cs[0].data_dir));
}

void expect_close(double got, double want, const std::string &what) {
  EXPECT_NEAR(got, want, 1e-9 * std::fabs(want)) << what;
}

TEST(Examples, EveryExampleRunsCleanly) {
  int count = 0;
  for (const auto &e : std::filesystem::directory_iterator(orv_test::source_path("examples"))) {
    if (e.path().extension() != ".qum") continue;
    ++count;
    std::string name = e.path().filename();
    ProgramOutput out = run_example(name);
    EXPECT_EQ(out.status, 0) << name << "\n" << out.log;
    EXPECT_EQ(out.log.find("ERROR"), std::string::npos) << name << "\n" << out.log;
    EXPECT_EQ(out.log.find("WARNING"), std::string::npos) << name << "\n" << out.log;
    EXPECT_FALSE(out.listing.empty()) << name;
    EXPECT_NE(read_file(e.path()).find("/*"), std::string::npos) << name << " explains itself";
  }
  EXPECT_GT(count, 0);
}

// Every command that the README, the language reference and the examples
// show runs from the top of the repository on data kept in it: a folder
// outside it is missing in a clone made anywhere else.
TEST(Examples, EveryDocumentedCommandRunsOnTheRepositorysData) {
  std::vector<Command> all;
  for (const char *file : {"README.md", "docs/language.md"})
    for (Command &c : commands_in(file)) all.push_back(c);
  for (const auto &e : std::filesystem::directory_iterator(orv_test::source_path("examples")))
    if (e.path().extension() == ".qum")
      for (Command &c : commands_in("examples/" + e.path().filename().string())) all.push_back(c);
  EXPECT_GE(all.size(), 6u);  // two in the README, one in the reference, one per example
  for (const Command &c : all) {
    SCOPED_TRACE(c.where + ": " + c.line);
    EXPECT_TRUE(c.data_dir.find("..") == std::string::npos && c.data_dir[0] != '/');
    EXPECT_TRUE(std::filesystem::is_regular_file(orv_test::source_path(c.data_dir + "/apisrs.csv")));
    ProgramOutput out = run_in_scratch(c.program, orv_test::source_path(c.data_dir));
    EXPECT_EQ(out.status, 0) << out.log;
    EXPECT_EQ(out.log.find("ERROR"), std::string::npos) << out.log;
    EXPECT_FALSE(out.listing.empty());
  }
}

// The scripts, build files, benchmarks, tools and tests name nothing beside
// the repository: a checkout with a folder of shared files next to it (as CI
// has) must build, test and measure what a lone clone does.
TEST(Examples, NothingReachesBesideTheRepository) {
  namespace fs = std::filesystem;
  const std::string beside = std::string("..") + "/shared";  // spelled apart: this file is read too
  const fs::path root = orv_test::source_path(".");
  int read = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && ((it.depth() == 0 && (name == "build" || name == "out")) || name == ".git" ||
                               fs::exists(it->path() / "CMakeCache.txt"))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->file_size() > (size_t(1) << 22)) continue;
    const std::string text = read_file(it->path().string());
    EXPECT_EQ(text.find(beside), std::string::npos) << it->path();
    ++read;
  }
  EXPECT_GT(read, 100);  // the tree was walked
}

TEST(Examples, SimpleRandomSampleMatchesTheReference) {
  ProgramOutput out = run_example("srs_mean.qum");
  for (const char *column : {"Mean", "StdErr", "Sum"})
    expect_close(out.value("Statistics", "api00", column), reference("srs_taylor.csv", "api00", column), column);
}

// The domain means are weighted means of the schools of each domain.
TEST(Examples, StratifiedDomainsMatchTheReferenceAndTheWeightedMeans) {
  ProgramOutput out = run_example("stratified_domains.qum");
  for (const char *column : {"Mean", "StdErr"})
    expect_close(out.value("Statistics", "api00", column), reference("strat_taylor.csv", "api00", column), column);
  auto data = columns_of("apistrat.csv");
  std::map<std::string, std::pair<double, double>> sums;  // awards -> (sum w y, sum w)
  for (size_t i = 0; i < data["pw"].size(); ++i) {
    double w = std::stod(data["pw"][i]), y = std::stod(data["api00"][i]);
    sums[data["awards"][i]].first += w * y;
    sums[data["awards"][i]].second += w;
  }
  auto domains = out.outputs("Domain");
  ASSERT_EQ(domains.size(), 1u);
  const JsonValue *rows = domains[0]->member("rows");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->items.size(), 2u);
  for (const JsonValue &r : rows->items) {
    const std::string level = r.items[1].text;
    expect_close(r.items[3].number, sums[level].first / sums[level].second, "domain " + level);
  }
}

// The proportions of a categorical variable are weighted shares.
TEST(Examples, ClusterSampleMatchesTheReferenceAndTheWeightedShares) {
  ProgramOutput out = run_example("cluster_proportions.qum");
  for (const char *column : {"Mean", "StdErr"})
    expect_close(out.value("Statistics", "api00", column), reference("clus1_taylor.csv", "api00", column), column);
  auto data = columns_of("apiclus1.csv");
  std::map<std::string, double> weight;
  double total = 0;
  for (size_t i = 0; i < data["pw"].size(); ++i) {
    double w = std::stod(data["pw"][i]);
    weight[data["stype"][i]] += w;
    total += w;
  }
  ASSERT_EQ(weight.size(), 3u);
  for (const auto &[level, w] : weight)
    expect_close(out.value("Statistics", "stype", "Mean", level), w / total, "share of " + level);
}

}  // namespace
