// The read-only baseline of bench/run.sh: what merely reading a CSV data set
// costs with a given number of threads.  It opens the data set (the opening
// scan that checks every row and learns the types) and then reads every
// value of every variable in chunks on the threads, as the summary engine's
// pass reads its variables, but does nothing with them beyond a checksum.
//
//   bench_read_only FILE.csv [THREADS]
//
// prints one line: rows, the seconds of the opening and of the read, and
// the checksum.  Run it under /usr/bin/time for the peak resident memory.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "frame/module_entry.h"
#include "qum/data/dataset.h"
#include "qum/parallel.h"
#include "qum/runtime.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.csv [THREADS]\n", argv[0]);
    return 2;
  }
  qum::Runtime &rt = qum::Runtime::instance();
  mcn_main(rt.vector(), nullptr);
  if (argc >= 3) {
    rt.settings().options["THREADS"] = "1";
    rt.settings().options["CPUCOUNT"] = argv[2];
  }
  const int threads = qum::thread_count();
  auto t0 = std::chrono::steady_clock::now();
  HostDataSet *ds = qum::data::open_input(argv[1], true);
  if (!ds) return 1;
  auto t1 = std::chrono::steady_clock::now();
  std::vector<int32_t> num, chr;
  for (int32_t v = 1; v <= qum::data::variable_count(ds); ++v)
    (qum::data::variable(ds, v)->var_type == VAR_TYPE_NUMERIC ? num : chr).push_back(v);
  const int64_t chunks = qum::data::ChunkReader::chunk_count(ds);
  std::vector<std::unique_ptr<qum::data::ChunkReader>> readers((size_t)threads);
  for (auto &r : readers) r = std::make_unique<qum::data::ChunkReader>(ds, num, chr, qum::chunk_shape().block_rows);
  std::vector<double> sums((size_t)threads, 0.0);
  std::vector<int64_t> rows((size_t)threads, 0);
  bool failed = false;
  qum::parallel_for(threads, chunks, [&](int64_t k, int w) {
    qum::data::ChunkReader &r = *readers[(size_t)w];
    if (!r.start(k)) {
      failed = true;
      return;
    }
    // Sums kept in locals: the checksum should cost little beside the reading it proves.
    double sum = 0;
    int64_t got = 0;
    for (int32_t n; (n = r.next()) > 0;) {
      got += n;
      for (size_t c = 0; c < num.size(); ++c) {
        const double *col = r.column(c);
        for (int32_t i = 0; i < n; ++i)
          if (std::isfinite(col[i])) sum += col[i];
      }
      for (size_t c = 0; c < chr.size(); ++c)
        for (int32_t i = 0; i < n; ++i) sum += (unsigned char)r.text(c, i)[0];
    }
    rows[(size_t)w] += got;
    sums[(size_t)w] += sum;
  });
  auto t2 = std::chrono::steady_clock::now();
  int64_t total = 0;
  double sum = 0;
  for (int w = 0; w < threads; ++w) {
    total += rows[(size_t)w];
    sum += sums[(size_t)w];
  }
  if (failed || total != qum::data::observation_count(ds)) {
    std::fprintf(stderr, "the rows could not all be read\n");
    return 1;
  }
  std::printf("rows %lld open %.3f read %.3f threads %d checksum %.6g\n", (long long)total,
              std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
              threads, sum);
  return 0;
}
