// The HTML report of programs with graphs, opened in headless Chromium: every
// graph the procedure made is an <svg> laid out with a box of its own inside
// the page, none of its drawn elements reaches outside its box, and the
// screenshot has ink and colour inside every box; a variable's axis follows
// its format.  The screenshot and the
// page stay in the build folder (artefacts/) for a look.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <cmath>
#include <sstream>

#include "qum/data/json.h"
#include "support/test_host.h"

namespace fs = std::filesystem;
using qum::data::JsonValue;

namespace {

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program (no shell) with standard output to `out`; its exit status,
// or -1 when it could not run or was stopped.
int run(const std::vector<std::string> &argv, const fs::path &out) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_WRONLY);
    if (fd >= 0) dup2(fd, 1);
    if (null >= 0) dup2(null, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Headless Chromium with a fresh profile and no network of its own.
std::vector<std::string> chromium(const fs::path &profile, std::vector<std::string> more) {
  std::vector<std::string> a = {"timeout",
                                "180",
                                "chromium",
                                "--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--hide-scrollbars",
                                "--user-data-dir=" + profile.string()};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Measures every graph once the page is loaded and writes the result, as
// JSON, into an element of its own: the page's size, and per <svg> its box
// in page coordinates, the count of drawn elements and of elements whose box
// passes the svg's edge.
const char *const kProbe = R"(<pre id="probe"></pre>
<script>
window.addEventListener('load', function () {
  var d = document.documentElement;
  var r = {W: Math.max(d.scrollWidth, document.body.scrollWidth),
           H: Math.max(d.scrollHeight, document.body.scrollHeight),
           missing: document.querySelectorAll('.graph-missing').length, svgs: []};
  var svgs = document.querySelectorAll('svg');
  for (var i = 0; i < svgs.length; i++) {
    var s = svgs[i], b = s.getBoundingClientRect();
    var els = s.querySelectorAll('rect,line,circle,polygon,path,text'), out = 0, drawn = 0, first = '';
    for (var k = 0; k < els.length; k++) {
      var e = els[k].getBoundingClientRect();
      if (e.width > 0 || e.height > 0) drawn++;
      if (e.left < b.left - 0.5 || e.top < b.top - 0.5 || e.right > b.right + 0.5 || e.bottom > b.bottom + 0.5) {
        if (!out) first = els[k].outerHTML.substring(0, 160).replace(/[<>&]/g, ' ');
        out++;
      }
    }
    // The value axis's ticks (the centre of the mark, the text of the
    // label) and the ends of the whiskers (centre), in page coordinates.
    var ticks = [], ends = [], t = s.querySelectorAll('text.tick'), m = s.querySelectorAll('.tick-mark'),
        w = s.querySelectorAll('.whisker-end');
    for (var k = 0; k < t.length && k < m.length; k++) {
      var e = m[k].getBoundingClientRect();
      ticks.push([e.left + e.width / 2, t[k].textContent]);
    }
    for (var k = 0; k < w.length; k++) {
      var e = w[k].getBoundingClientRect();
      ends.push(e.left + e.width / 2);
    }
    r.svgs.push([b.left + window.scrollX, b.top + window.scrollY, b.width, b.height, drawn, out, first, ticks, ends]);
  }
  document.getElementById('probe').textContent = JSON.stringify(r);
});
</script>
)";

struct Image {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

bool read_png(const fs::path &p, Image &img) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&im, p.c_str())) return false;
  im.format = PNG_FORMAT_RGBA;
  img.width = im.width;
  img.height = im.height;
  img.rgba.resize(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, img.rgba.data(), 0, nullptr)) return false;
  return true;
}

TEST(Browser, EveryGraphIsDrawnInsideThePage) {
  const fs::path build = ORV_BINARY_DIR;
  const fs::path artefacts = build / "artefacts";
  fs::create_directories(artefacts);
  char templ[] = "/tmp/orv-browser-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const fs::path dir = templ;
  if (!std::getenv("QUM_MODULE_PATH")) setenv("QUM_MODULE_PATH", (build / "lib").c_str(), 1);

  // The shared data with labels that need escaping and one too long for its
  // place, and a copy sorted by school type for BY groups.
  const std::string csv = read_file(orv_test::data_path("apistrat.csv"));
  {
    std::ofstream(dir / "api.csv") << csv;
    std::ofstream(dir / "api.meta.json")
        << R"J({"variables": {"api00": {"label": "API <2000> & \"school\" score"}, "api99": {"format": "8.1"},)J"
           R"J( "enroll": {"label": "Number of students enrolled in the school at the start of the year (October count, all grades)"}}})J";
    std::istringstream in(csv);
    std::string header, line;
    std::getline(in, header);
    std::vector<std::pair<std::string, std::string>> rows;
    while (std::getline(in, line))
      if (!line.empty()) rows.emplace_back(line.substr(line.find(",\"") + 2, 1), line);
    std::stable_sort(rows.begin(), rows.end(), [](auto &a, auto &b) { return a.first < b.first; });
    std::ofstream o(dir / "sorted.csv");
    o << header << "\n";
    for (auto &r : rows) o << r.second << "\n";
    // Values too close together for their precision and too far apart for
    // the range of numbers.
    std::ofstream e(dir / "extreme.csv");
    e << "near,far\n";
    for (int i = 0; i < 40; ++i) e << (i % 2 ? "1000000000000000.125" : "1e15") << "," << (i % 2 ? "1e308" : "-1e308") << "\n";
  }
  std::ofstream(dir / "program.qum")
      << "proc orvantis data=api plots=all; strata stype; weight pw; var api00 api99 enroll;\n"
         "  domain sch_wide; domain both; domain stype*awards; run;\n"
         "proc orvantis data=sorted plots=(histogram(nbins=12) boxplot domain(unpack)); by stype; weight pw;\n"
         "  var api00; domain both; run;\n"
         "proc orvantis data=api plots=(summary(unpack) domain(packdomain exclude)); weight pw; var api00 enroll;\n"
         "  domain sch_wide; domain both; run;\n"
         "proc orvantis data=extreme plots=summary; var near far; run;\n";
  const fs::path page = artefacts / "browser_graphs.html", json = dir / "out.json";
  ASSERT_EQ(run({(build / "bin" / "qum").string(), (dir / "program.qum").string(), "--data-dir", dir.string(),
                 "--html", page.string(), "--json", json.string(), "--log", (dir / "log.txt").string()},
                dir / "listing.txt"),
            0)
      << read_file(dir / "log.txt");

  // The graphs the procedure made (outside the "DS" window), and of each
  // box plot (alone or under a histogram) the minimum and maximum it shows.
  JsonValue j;
  std::string error;
  ASSERT_TRUE(qum::data::parse_json(read_file(json), j, error)) << error;
  size_t expected = 0;
  std::map<size_t, std::pair<double, double>> extremes;  // by graph
  for (const JsonValue &s : j.member("steps")->items) {
    const auto &outs = s.member("outputs")->items;
    for (const JsonValue &o : outs) {
      // No row of the data reaches the JSON: the histogram's table is
      // written without its rows.
      if (o.member("name")->text == "HistogramPhantom") {
        EXPECT_TRUE(o.member("rows")->items.empty());
        EXPECT_GT(o.member("rows_withheld")->number, 0);
      }
      if (o.member("type")->text != "graph" || o.member("hidden")) continue;
      const std::string &tmpl = o.member("template")->text;
      if (tmpl == "Vorn.Orvantis.Graphics.Boxplot" || tmpl == "Vorn.Orvantis.Graphics.Summary") {
        const JsonValue &box = outs[(size_t)o.member("data")->items.back().member("output")->number];
        const std::string var = o.member("variables")->member("EstDoda")->text;
        size_t value = 0, name = 0;
        const auto &cols = box.member("columns")->items;
        for (size_t c = 0; c < cols.size(); ++c) {
          if (cols[c].member("name")->text == var) value = c;
          if (cols[c].member("name")->text == "DodaName") name = c;
        }
        double mn = NAN, mx = NAN;
        for (const JsonValue &row : box.member("rows")->items) {
          if (row.items[name].text == "MIN") mn = row.items[value].number;
          if (row.items[name].text == "MAX") mx = row.items[value].number;
        }
        extremes[expected] = {mn, mx};
      }
      ++expected;
    }
  }
  ASSERT_GE(expected, 20u);
  ASSERT_GE(extremes.size(), 10u);

  // Measure the laid-out page.
  std::string html = read_file(page);
  // The axes of api99 show the decimal of its format 8.1.
  EXPECT_NE(html.find(">400.0</text>"), std::string::npos);
  size_t body_end = html.rfind("</body>");
  ASSERT_NE(body_end, std::string::npos);
  std::ofstream(dir / "probe.html") << html.substr(0, body_end) + kProbe + html.substr(body_end);
  ASSERT_EQ(run(chromium(dir / "profile1", {"--virtual-time-budget=5000", "--window-size=1280,1000", "--dump-dom",
                                            "file://" + (dir / "probe.html").string()}),
                dir / "dom.html"),
            0)
      << "chromium could not load the page";
  std::string dom = read_file(dir / "dom.html");
  size_t a = dom.find("<pre id=\"probe\">"), b = dom.find("</pre>", a);
  ASSERT_NE(a, std::string::npos) << dom.substr(0, 400);
  JsonValue probe;
  std::string measured = dom.substr(a + 16, b - a - 16);
  ASSERT_TRUE(qum::data::parse_json(measured, probe, error)) << error << ": " << measured.substr(0, 400);
  const double W = probe.member("W")->number, H = probe.member("H")->number;
  EXPECT_EQ(probe.member("missing")->number, 0) << "a graph could not be drawn";
  const auto &svgs = probe.member("svgs")->items;
  EXPECT_EQ(svgs.size(), expected);

  // The screenshot of the whole page.
  const fs::path shot = artefacts / "browser_graphs.png";
  const int height = (int)std::min(H, 30000.0);
  ASSERT_EQ(run(chromium(dir / "profile2", {"--window-size=1280," + std::to_string(height),
                                            "--screenshot=" + shot.string(), "file://" + page.string()}),
                dir / "shot.txt"),
            0);
  Image img;
  ASSERT_TRUE(read_png(shot, img)) << shot;
  std::cout << "screenshot: " << shot.string() << " (" << img.width << " x " << img.height << ")\n";

  for (size_t i = 0; i < svgs.size(); ++i) {
    SCOPED_TRACE("graph " + std::to_string(i + 1));
    const auto &v = svgs[i].items;
    ASSERT_EQ(v.size(), 9u);
    const double x = v[0].number, y = v[1].number, w = v[2].number, h = v[3].number;
    EXPECT_GT(w, 100);
    EXPECT_GT(h, 100);
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + w, W + 0.5) << "wider than the page";
    EXPECT_LE(y + h, H + 0.5);
    EXPECT_GT(v[4].number, 10) << "almost nothing drawn";
    EXPECT_EQ(v[5].number, 0) << "drawn elements pass the edge of the graph, the first: " << v[6].text;
    // Ink (not white) and colour (not grey) inside the box.
    size_t ink = 0, colour = 0, area = 0;
    for (unsigned py = (unsigned)std::max(0.0, y); py < std::min<double>(img.height, y + h); ++py)
      for (unsigned px = (unsigned)std::max(0.0, x); px < std::min<double>(img.width, x + w); ++px) {
        const unsigned char *p = &img.rgba[((size_t)py * img.width + px) * 4];
        int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
        ++area;
        if (lo < 235) ++ink;
        if (hi - lo > 40) ++colour;
      }
    ASSERT_GT(area, 0u) << "outside the screenshot";
    EXPECT_GT((double)ink / (double)area, 0.01) << "empty";
    EXPECT_GT(colour, 50u) << "no bars or boxes";
    // A box plot's whiskers end at its minimum and maximum: where the
    // axis's first and last ticks put these values, to within two pixels.
    auto ex = extremes.find(i);
    if (ex == extremes.end()) continue;
    const auto &ticks = v[7].items, &ends = v[8].items;
    ASSERT_GE(ticks.size(), 2u);
    const double x0 = ticks.front().items[0].number, x1 = ticks.back().items[0].number;
    const double t0 = std::stod(ticks.front().items[1].text), t1 = std::stod(ticks.back().items[1].text);
    // Halves, so that a range beyond the range of numbers is not.
    auto where = [&](double value) { return x0 + (x1 - x0) * ((value / 2 - t0 / 2) / (t1 / 2 - t0 / 2)); };
    ASSERT_EQ(ends.size(), 2u);
    std::vector<double> at = {ends[0].number, ends[1].number};
    std::sort(at.begin(), at.end());
    EXPECT_NEAR(at[0], where(ex->second.first), 2) << "the lower whisker does not end at the minimum";
    EXPECT_NEAR(at[1], where(ex->second.second), 2) << "the upper whisker does not end at the maximum";
  }
  fs::remove_all(dir);
}

}  // namespace
