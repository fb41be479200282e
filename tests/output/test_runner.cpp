// The runner's interface: configure, steps, finish, and the files written.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "output_test.h"
#include "qum/catalogue.h"
#include "qum/data/dataset.h"
#include "qum/pool.h"

using namespace output_test;
using qum::data::JsonValue;

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orv_test::connect_host();
    char templ[] = "/tmp/qum-output-run-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    qum::Runtime::instance().log().set_stream(nullptr);
    qum::output::discard_step();
  }
  void TearDown() override {
    qum::Runtime::instance().log().set_stream(stderr);
    std::filesystem::remove_all(dir_);
  }
  // One step of a program: a factoid and a table made by a manager that the
  // procedure releases, or leaves for the step's end to free.
  std::vector<qum::IssuedMessage> run_step(const std::string &title, bool release_manager) {
    qum::Runtime &rt = qum::Runtime::instance();
    qum::output::begin_step("ORVANTIS");
    rt.begin_step("ORVANTIS");
    {
      Driver h;
      h.manager_ = Driver::make_manager();
      HostObject *f = h.create_factoid("Summary", title);
      EXPECT_EQ(h.entry(f, "Number of Observations", 12, 10, 0), 0);
      EXPECT_EQ(call(f, table_close), 0);
      EXPECT_EQ(object_release(f), 0);
      host_issue_message(206, 1, "a note of the step");
      if (release_manager) {
        EXPECT_EQ(object_release(h.manager_), 0);
      }
    }
    return rt.end_step();
  }
  std::string dir_;
};

TEST_F(RunnerTest, StepsReachListingJsonAndHtml) {
  std::string listing_path = dir_ + "/listing.txt";
  std::FILE *listing = std::fopen(listing_path.c_str(), "w");
  ASSERT_NE(listing, nullptr);
  qum::output::Config cfg;
  cfg.listing = listing;
  cfg.html_path = dir_ + "/out.html";
  cfg.json_path = dir_ + "/out.json";
  std::string why;
  ASSERT_TRUE(qum::output::configure(cfg, why)) << why;

  size_t managers = qum::output::live_manager_count();
  auto m1 = run_step("First <Summary>", true);
  qum::output::end_step(0, m1);
  auto m2 = run_step("Second Summary", false);  // the step's end frees the manager
  EXPECT_EQ(qum::output::live_manager_count(), managers);
  qum::output::end_step(4, m2);
  ASSERT_TRUE(qum::output::finish(why)) << why;
  std::fclose(listing);

  std::string text = slurp(listing_path);
  EXPECT_NE(text.find("First <Summary>"), std::string::npos) << text;
  EXPECT_LT(text.find("First <Summary>"), text.find("Second Summary"));
  EXPECT_NE(text.find("Number of Observations    12\n"), std::string::npos) << text;

  JsonValue j;
  ASSERT_TRUE(qum::data::parse_json(slurp(cfg.json_path), j, why)) << why;
  const auto &steps = at(j, "steps").items;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(at(steps[0], "procedure").text, "ORVANTIS");
  EXPECT_EQ(at(steps[1], "return_code").number, 4);
  const auto &msgs = at(steps[0], "messages").items;
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(at(msgs[0], "severity").text, "ERROR");
  EXPECT_EQ(at(msgs[0], "group").number, 206);
  EXPECT_EQ(at(msgs[0], "number").number, 1);
  EXPECT_EQ(at(msgs[0], "text").text, "Internal error in the procedure: a note of the step");
  EXPECT_EQ(at(at(steps[1], "outputs").items.at(0), "label").text, "Second Summary");

  std::string page = slurp(cfg.html_path);
  EXPECT_EQ(html_problem(page), "") << page;
  EXPECT_NE(page.find("First &lt;Summary&gt;"), std::string::npos);
  EXPECT_NE(page.find("Second Summary"), std::string::npos);
}

TEST_F(RunnerTest, UnwritableFilesAreRefused) {
  qum::output::Config cfg;
  cfg.listing = nullptr;
  cfg.json_path = dir_ + "/no/such/folder/out.json";
  std::string why;
  EXPECT_FALSE(qum::output::configure(cfg, why));
  EXPECT_NE(why.find("out.json cannot be written"), std::string::npos) << why;
  // Nothing was configured: a finish writes nothing and succeeds.
  EXPECT_TRUE(qum::output::finish(why));
}

TEST_F(RunnerTest, ProgramWithoutOutputGivesEmptyStepsAndPage) {
  qum::output::Config cfg;
  cfg.listing = nullptr;
  cfg.html_path = dir_ + "/out.html";
  cfg.json_path = dir_ + "/out.json";
  std::string why;
  ASSERT_TRUE(qum::output::configure(cfg, why)) << why;
  ASSERT_TRUE(qum::output::finish(why)) << why;
  JsonValue j;
  ASSERT_TRUE(qum::data::parse_json(slurp(cfg.json_path), j, why)) << why;
  EXPECT_EQ(at(j, "steps").type, JsonValue::Array);
  EXPECT_TRUE(at(j, "steps").items.empty());
  EXPECT_EQ(html_problem(slurp(cfg.html_path)), "");
}

// The listing of a step with BY groups is written as each group ends (the
// procedure's move to the next group): a program of many groups shows its
// results as it goes and keeps no more than a group's outputs and text
// handles.  The listing written so is the listing of the whole step.  With
// a JSON file and a page, the outputs of the groups that ended are rendered
// and forgotten too (but the manager's latest table, which a footnote may
// still reach); a graphs folder keeps them all until the step ends.
TEST_F(RunnerTest, ListingOfByGroupsIsWrittenAsEachGroupEnds) {
  {
    std::ofstream(dir_ + "/by.csv") << "region,x\nEast,1\nEast,2\nNorth,3\nSouth,4\nWest,5\n";
  }
  enum Reports { ListingOnly, JsonAndPage, GraphsFolder };
  for (Reports reports : {ListingOnly, JsonAndPage, GraphsFolder}) {
    const char *name = reports == ListingOnly ? "listing" : reports == JsonAndPage ? "json" : "graphs";
    SCOPED_TRACE(name);
    const std::string listing_path = dir_ + "/listing-" + name + ".txt";
    std::FILE *listing = std::fopen(listing_path.c_str(), "w");
    ASSERT_NE(listing, nullptr);
    qum::output::Config cfg;
    cfg.listing = listing;
    if (reports == JsonAndPage) {
      cfg.json_path = dir_ + "/out.json";
      cfg.html_path = dir_ + "/out.html";
    }
    if (reports == GraphsFolder) cfg.graphs_dir = dir_ + "/graphs";
    std::string why;
    ASSERT_TRUE(qum::output::configure(cfg, why)) << why;
    qum::Runtime &rt = qum::Runtime::instance();
    qum::output::begin_step("ORVANTIS");
    rt.begin_step("ORVANTIS");
    HostDataSet *ds = qum::data::open_input(dir_ + "/by.csv", true);
    ASSERT_NE(ds, nullptr);
    std::vector<int32_t> by = {qum::data::find_variable(ds, "region")};
    ASSERT_TRUE(qum::data::set_by(ds, by));
    Driver h;
    h.manager_ = Driver::make_manager();
    std::string whole;  // the listing of every output, rendered at once (with a graphs folder, which keeps them)
    HostStringHandle earlier = nullptr;
    int groups = 0;
    while (host_next_by_group(ds) > 0) {
      ++groups;
      // What the groups before made is in the file already, and no more.
      std::fflush(listing);
      const std::string text = slurp(listing_path);
      EXPECT_EQ(text.find("region=East") != std::string::npos, groups > 1) << text;
      EXPECT_EQ(text.find("region=North") != std::string::npos, groups > 2) << text;
      EXPECT_EQ(text.find("Group " + std::to_string(groups)), std::string::npos) << text;
      const qum::output::StepOutput &step = *qum::output::current_step();
      EXPECT_EQ(step.index_base + (int64_t)step.outputs.size(), 2 * (groups - 1));
      if (reports == ListingOnly) EXPECT_TRUE(step.outputs.empty());
      if (reports == JsonAndPage) EXPECT_EQ(step.outputs.size(), groups > 1 ? 1u : 0u);
      if (reports == GraphsFolder) EXPECT_EQ(step.index_base, 0);
      // A text handle of the group before is still whole.
      if (earlier) {
        const char *chars = nullptr;
        int32_t length = 0;
        ASSERT_EQ(host_string_chars(nullptr, earlier, &chars, &length), 0);
        EXPECT_EQ(std::string(chars, (size_t)length), "made in group " + std::to_string(groups - 1));
      }
      const std::string made = "made in group " + std::to_string(groups);
      earlier = host_make_string(made.data(), (int32_t)made.size());
      // A factoid the procedure releases, and a bound table it closes.
      HostObject *f = h.create_factoid("Summary", "Group " + std::to_string(groups));
      EXPECT_EQ(h.entry(f, "Number of Observations", groups, 10, 0), 0);
      EXPECT_EQ(call(f, table_close), 0);
      EXPECT_EQ(object_release(f), 0);
      HostObject *t = h.create_table("Statistics", "Statistics");
      double cell = 10.5 * groups;
      EXPECT_EQ(h.column(t, 5, "Mean", "Mean", &cell), 0);
      EXPECT_EQ(call(t, table_end_columns), 0);
      HostObject *handle = h.bind(t, "Vorn.Orvantis.Statistics");
      EXPECT_EQ(call(t, table_add_row), 0);
      EXPECT_EQ(call(t, table_close), 0);
      EXPECT_EQ(h.release_handle(handle), 0);
    }
    EXPECT_EQ(groups, 4);
    // A footnote after the groups goes to the latest table, which the JSON file and the page show with it
    // (the listing was written).
    if (reports == JsonAndPage) {
      Args note;
      note.str(ARGKEY_NOTE_TEXT, "A note of the last group.");
      EXPECT_EQ(call(h.manager_, manager_add_footnote, note), 0);
    }
    if (reports == GraphsFolder) whole = qum::output::render_listing(*qum::output::current_step());
    // Each group's handles live until the end of the next: the text arenas of
    // the groups hold two groups' at most.
    for (qum::Pool *p : rt.task().group_text) EXPECT_LT(p ? p->bytes_in_use() : 0, 2048u);
    EXPECT_EQ(object_release(h.manager_), 0);
    qum::data::close_data_set(ds);
    qum::output::end_step(0, rt.end_step());
    ASSERT_TRUE(qum::output::finish(why)) << why;
    std::fclose(listing);
    const std::string text = slurp(listing_path);
    for (const char *region : {"East", "North", "South", "West"}) EXPECT_NE(text.find(region), std::string::npos) << text;
    EXPECT_NE(text.find("42"), std::string::npos) << text;  // the last group's mean
    EXPECT_EQ(text, slurp(dir_ + "/listing-listing.txt"));
    if (reports == GraphsFolder) EXPECT_EQ(text, whole);
    if (reports == JsonAndPage) {
      JsonValue j;
      ASSERT_TRUE(qum::data::parse_json(slurp(cfg.json_path), j, why)) << why;
      const auto &outputs = at(at(j, "steps").items.at(0), "outputs").items;
      ASSERT_EQ(outputs.size(), 8u);
      const char *regions[] = {"East", "North", "South", "West"};
      for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(at(outputs[i], "name").text, i % 2 ? "Statistics" : "Summary");
        EXPECT_EQ(at(at(outputs[i], "by").items.at(0), "value").text, regions[i / 2]);
      }
      EXPECT_EQ(at(outputs[7], "rows").items.at(0).items.at(0).number, 42.0);
      EXPECT_EQ(at(outputs[7], "notes").items.at(0).text, "A note of the last group.");
      const std::string page = slurp(cfg.html_path);
      EXPECT_EQ(html_problem(page), "");
      size_t at_line = 0;
      for (const char *region : {"East", "North", "South", "West"}) {
        size_t p = page.find(std::string("<p class=\"by\">region=") + region + "</p>");
        EXPECT_GT(p, at_line) << region << page;
        at_line = p;
      }
      EXPECT_NE(page.find("<td class=\"n\">42</td></tr>\n</tbody>\n</table>\n</div>\n"
                          "<p class=\"note\">A note of the last group.</p>"),
                std::string::npos)
          << page;
    }
  }
}

// A step keeps the messages that the run's reports write, no others: the
// JSON file every one, the page the ERRORs and WARNINGs, the listing the
// ERRORs of BY groups until it has written them; a message outside a step
// none (the log has them all as they come).  Whether the step wrote an
// ERROR is known all the same.
// Without a report configured (a host in a test), every message is kept.
TEST_F(RunnerTest, TheStepsKeepOnlyTheMessagesTheReportsWrite) {
  qum::Runtime &rt = qum::Runtime::instance();
  std::FILE *listing = std::fopen((dir_ + "/listing.txt").c_str(), "w");
  ASSERT_NE(listing, nullptr);
  enum Reports { None, ListingOnly, Page, Json };
  struct Case {
    Reports reports;
    std::vector<std::string> kept;  // severity and BY group of the step's messages kept
  } cases[] = {
      {None, {"N", "W", "E", "N g=1", "W g=1", "E g=1"}},
      {ListingOnly, {"E g=1"}},
      {Page, {"W", "E", "W g=1", "E g=1"}},
      {Json, {"N", "W", "E", "N g=1", "W g=1", "E g=1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reports);
    qum::output::Config cfg;
    cfg.listing = c.reports == None ? nullptr : listing;
    if (c.reports == Page) cfg.html_path = dir_ + "/out.html";
    if (c.reports == Json) cfg.json_path = dir_ + "/out.json";
    std::string why;
    if (c.reports != None) ASSERT_TRUE(qum::output::configure(cfg, why)) << why;
    const size_t outside = rt.task().messages.size();
    host_issue_message(206, 1, "outside a step");
    EXPECT_EQ(rt.task().messages.size(), outside + (c.reports == None ? 1 : 0));
    qum::output::begin_step("ORVANTIS");
    rt.begin_step("ORVANTIS");
    for (const char *by : {"", "g=1"}) {
      rt.task().by_group = by;
      host_issue_message(212, 22, "d", (int64_t)3, (int32_t)2);  // a NOTE
      host_issue_message(212, 23, "d");                          // a WARNING
      host_issue_message(206, 1, "an ERROR");
    }
    rt.task().by_group.clear();
    std::vector<std::string> kept;
    for (const qum::IssuedMessage &m : rt.task().messages)
      kept.push_back(std::string(1, qum::severity_prefix(m.severity)[0]) + (m.by_group.empty() ? "" : " ") +
                     m.by_group);
    EXPECT_EQ(kept, c.kept);
    // What the listing alone keeps is forgotten once the group's listing is written.
    qum::output::group_ended();
    EXPECT_EQ(rt.task().messages.size(), c.reports == ListingOnly ? 0u : c.kept.size());
    std::vector<qum::IssuedMessage> messages = rt.end_step();
    EXPECT_TRUE(rt.last_step_wrote_error());
    qum::output::end_step(1012, messages);
    if (c.reports != None) ASSERT_TRUE(qum::output::finish(why)) << why;
  }
  std::fclose(listing);
  // Once the reports are finished, every message is kept again.
  const size_t outside = rt.task().messages.size();
  host_issue_message(206, 1, "outside a step");
  EXPECT_EQ(rt.task().messages.size(), outside + 1);
}

// Outputs made outside begin_step (unit tests of the procedure) are kept
// for the host step and forgotten when it ends.
TEST_F(RunnerTest, ImplicitStepEndsWithTheHostStep) {
  qum::Runtime &rt = qum::Runtime::instance();
  rt.begin_step("ORVANTIS");
  Driver d;
  d.manager_ = Driver::make_manager();
  ASSERT_NE(d.create_factoid("Summary", "Summary"), nullptr);
  EXPECT_EQ(qum::output::current_step()->procedure, "ORVANTIS");
  EXPECT_EQ(qum::output::current_step()->outputs.size(), 1u);
  EXPECT_EQ(object_release(d.manager_), 0);
  rt.end_step();
  EXPECT_TRUE(qum::output::current_step()->outputs.empty());
  qum::output::discard_step();
}

}  // namespace
