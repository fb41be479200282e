#include "qum/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qum/runtime.h"

namespace qum {

int thread_count() {
  Runtime &rt = Runtime::instance();
  std::lock_guard<std::mutex> g(rt.settings_mutex());
  const auto &opts = rt.settings().options;
  auto on = opts.find("THREADS");
  if (on != opts.end() && std::atof(on->second.c_str()) == 0) return 1;
  double cpus = 0;
  auto c = opts.find("CPUCOUNT");
  if (c != opts.end()) cpus = std::atof(c->second.c_str());
  if (!(cpus >= 1)) {
    unsigned hw = std::thread::hardware_concurrency();
    cpus = hw ? hw : 1;
  }
  return (int)std::min(std::trunc(cpus), 1024.0);
}

void parallel_for(int threads, int64_t tasks, const std::function<void(int64_t, int)> &body) {
  if (tasks <= 0) return;
  int n = (int)std::min<int64_t>(std::max(threads, 1), tasks);
  if (n == 1) {
    for (int64_t t = 0; t < tasks; ++t) body(t, 0);
    return;
  }
  std::atomic<int64_t> next{0};
  auto work = [&](int worker) {
    for (int64_t t; (t = next.fetch_add(1)) < tasks;) body(t, worker);
  };
  std::vector<std::thread> pool;
  pool.reserve((size_t)n - 1);
  for (int w = 1; w < n; ++w) {
    // Without another thread the ones started (and this one) do the work.
    try {
      pool.emplace_back(work, w);
    } catch (...) {
      break;
    }
  }
  work(0);
  for (std::thread &t : pool) t.join();
}

int StoppableThreads::start(int count, const std::function<void(int)> &body) {
  for (int w = 0; w < count; ++w) {
    try {
      threads_.emplace_back(body, w);
    } catch (...) {
      break;  // the threads started do the work
    }
  }
  return (int)threads_.size();
}

void StoppableThreads::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread &t : threads_) t.join();
  threads_.clear();
}

}  // namespace qum

namespace qum {

namespace {
std::mutex g_shape_mu;
ChunkShape g_shape;
}  // namespace

ChunkShape chunk_shape() {
  std::lock_guard<std::mutex> g(g_shape_mu);
  return g_shape;
}

void set_chunk_shape(ChunkShape shape) {
  shape.block_rows = std::max(shape.block_rows, 1);
  int64_t b = shape.block_rows;
  shape.chunk_rows = std::max<int64_t>((shape.chunk_rows + b - 1) / b, 1) * b;
  std::lock_guard<std::mutex> g(g_shape_mu);
  g_shape = shape;
}

}  // namespace qum
