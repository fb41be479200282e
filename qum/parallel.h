// Threads of the host's own passes over data (the opening scan of a data
// set, the summary engine's pass): how many, and a loop that spreads work
// over them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qum {

// The threads a pass may use: the system option CPUCOUNT (truncated, at
// least 1, at most 1024) under THREADS, 1 under NOTHREADS.
int thread_count();

// Calls body(task, worker) once for every task in [0, tasks), on up to
// `threads` threads (the calling thread is worker 0; without more than one
// thread or task everything runs on it, in order).  Tasks start in
// increasing order; `worker` is below `threads`.  Returns when every task
// has ended.  The body must not throw.
void parallel_for(int threads, int64_t tasks, const std::function<void(int64_t task, int worker)> &body);

// Worker threads that wait on `cv` under `mu` and return once `stop` is set:
// stop() sets it, wakes them and joins them, and so does the destructor, so
// that a pass left early (by a failure or an exception) ends its threads.
class StoppableThreads {
 public:
  StoppableThreads(std::mutex &mu, std::condition_variable &cv, bool &stop) : mu_(mu), cv_(cv), stop_(stop) {}
  StoppableThreads(const StoppableThreads &) = delete;
  StoppableThreads &operator=(const StoppableThreads &) = delete;
  ~StoppableThreads() { stop(); }
  // Starts body(worker) for worker 0 .. count - 1; the threads started
  // (fewer when the system gives no more).
  int start(int count, const std::function<void(int worker)> &body);
  void stop();
  bool empty() const { return threads_.empty(); }

 private:
  std::mutex &mu_;
  std::condition_variable &cv_;
  bool &stop_;
  std::vector<std::thread> threads_;
};

}  // namespace qum

namespace qum {

// How the rows of a pass are cut: blocks of `block_rows` rows (the unit of
// reading), and chunks of `chunk_rows` rows (a multiple of block_rows), each
// summarised on its own and merged in data order, so that results do not
// depend on the number of threads.
struct ChunkShape {
  int32_t block_rows = 4096;
  int64_t chunk_rows = 16384;
};
ChunkShape chunk_shape();
// Test switch: another shape from now on (block_rows >= 1; chunk_rows is
// rounded up to a multiple of it); a default-constructed shape restores the default.
void set_chunk_shape(ChunkShape shape);

}  // namespace qum
