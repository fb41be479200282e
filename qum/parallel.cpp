#include "qum/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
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
    // Asked once: the answer reads the system's files, and passes ask often.
    static const unsigned hw = std::thread::hardware_concurrency();
    cpus = hw ? hw : 1;
  }
  return (int)std::min(std::trunc(cpus), 1024.0);
}

namespace {

// The threads of parallel_for, started once and kept waiting for work: a
// pass that shares out many small pieces of work pays no thread start for
// each.  One call uses them at a time; a call made while they are busy
// (from another thread, or from inside a task) starts threads of its own.
class WorkerPool {
 public:
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
  }
  // Runs tasks [0, tasks) with up to `helpers` kept threads besides the
  // calling one; false (nothing run) when the threads are busy.
  bool run(int helpers, int64_t tasks, const std::function<void(int64_t, int)> &body) {
    if (busy_.exchange(true)) return false;
    {
      std::lock_guard<std::mutex> g(mu_);
      // More threads when a call asks for more (each is started once).
      while ((int)threads_.size() < helpers) {
        try {
          threads_.emplace_back([this] { serve(); });
        } catch (...) {
          break;
        }
      }
      helpers = std::min(helpers, (int)threads_.size());
      body_ = &body;
      tasks_ = tasks;
      next_.store(0);
      open_ = helpers;  // tickets left for helpers
      taken_ = 0;
      running_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> g(mu_);
    open_ = 0;  // helpers that have not come yet are not waited for
    done_.wait(g, [&] { return running_ == 0; });
    body_ = nullptr;
    busy_.store(false);
    return true;
  }

 private:
  void work(int worker) {
    for (int64_t t; (t = next_.fetch_add(1)) < tasks_;) (*body_)(t, worker);
  }
  void serve() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      wake_.wait(g, [&] { return stop_ || (generation_ != seen && open_ > 0); });
      if (stop_) return;
      seen = generation_;
      --open_;
      const int worker = ++taken_;
      ++running_;
      g.unlock();
      work(worker);
      g.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  std::atomic<bool> busy_{false};  // set while a call is served
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> threads_;
  const std::function<void(int64_t, int)> *body_ = nullptr;
  int64_t tasks_ = 0;
  std::atomic<int64_t> next_{0};
  int open_ = 0, taken_ = 0, running_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

WorkerPool &worker_pool() {
  static WorkerPool pool;
  return pool;
}

}  // namespace

void parallel_for(int threads, int64_t tasks, const std::function<void(int64_t, int)> &body) {
  if (tasks <= 0) return;
  int n = (int)std::min<int64_t>(std::max(threads, 1), tasks);
  if (n == 1) {
    for (int64_t t = 0; t < tasks; ++t) body(t, 0);
    return;
  }
  if (worker_pool().run(n - 1, tasks, body)) return;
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
