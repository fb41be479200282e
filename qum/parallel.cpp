#include "qum/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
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

namespace {

// Threads kept for parallel_for, so that a loop does not start and end
// threads of its own (tens of microseconds each, many loops a step).  A loop
// is a job on the queue: idle threads join it, each with its own worker
// number, until it has all the workers it may have; the calling thread works
// on it too, takes it off the queue when it runs out of tasks and waits for
// the threads that joined.  A loop inside a loop is a job of its own, which
// its caller works on whether or not a thread is free, so that none waits on
// a thread that waits on it.  The threads live as long as the process.
struct Job {
  const std::function<void(int64_t, int)> *body;
  int64_t tasks;
  int limit;                      // workers at most
  int joined = 1;                 // workers so far (the caller is worker 0)
  int inside = 0;                 // threads of the pool working on it
  std::atomic<int64_t> next{0};
  void work(int worker) {
    for (int64_t t; (t = next.fetch_add(1)) < tasks;) (*body)(t, worker);
  }
};

class LoopThreads {
 public:
  // Runs the job on up to job.limit workers, this thread among them.
  void run(Job &job) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      queue_.push_back(&job);
      grow(job.limit - 1, lk);
    }
    cv_.notify_all();
    job.work(0);
    std::unique_lock<std::mutex> lk(mu_);
    for (size_t i = 0; i < queue_.size(); ++i)
      if (queue_[i] == &job) {
        queue_.erase(queue_.begin() + (std::ptrdiff_t)i);
        break;
      }
    done_.wait(lk, [&] { return job.inside == 0; });
  }

 private:
  // At least `want` threads (fewer when the system gives no more).
  void grow(int want, std::unique_lock<std::mutex> &) {
    while ((int)threads_ < want) {
      try {
        std::thread(&LoopThreads::serve, this).detach();
      } catch (...) {
        return;  // the threads there are (and the callers) do the work
      }
      ++threads_;
    }
  }
  void serve() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      Job *job = queue_.front();
      const int worker = job->joined++;
      ++job->inside;
      if (job->joined >= job->limit) queue_.pop_front();
      lk.unlock();
      job->work(worker);
      lk.lock();
      if (--job->inside == 0) done_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<Job *> queue_;
  size_t threads_ = 0;
};

LoopThreads &loop_threads() {
  static LoopThreads *pool = new LoopThreads();  // never destroyed: its threads serve until the process ends
  return *pool;
}

}  // namespace

void parallel_for(int threads, int64_t tasks, const std::function<void(int64_t, int)> &body) {
  if (tasks <= 0) return;
  int n = (int)std::min<int64_t>(std::max(threads, 1), tasks);
  if (n == 1) {
    for (int64_t t = 0; t < tasks; ++t) body(t, 0);
    return;
  }
  Job job;
  job.body = &body;
  job.tasks = tasks;
  job.limit = n;
  loop_threads().run(job);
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
