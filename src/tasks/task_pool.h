#pragma once
// TaskPool: an elastic set of worker tasks fed through one bounded queue.
//
// Each message names a procedure and its arguments; a worker takes messages
// one at a time and runs them, each message going to exactly one worker. An
// end message (no procedure) tells one worker to end. The pool starts without
// workers: RunMinWorkers brings it to WorkMin, CheckRunWorker adds one worker
// while messages pile up, CheckReleaseWorker ends the surplus when the queue
// is empty. Close is final.
//
// Worker tasks run under the panic capture while it is on: a procedure that
// panics leaves a dump and ends its worker (the pool grows again only through
// CheckRunWorker). Posts never wait while the queue has a limit.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/any.h"
#include "base/channel.h"
#include "base/object.h"
#include "base/task.h"
#include "tasks/worker_count.h"

namespace ephgate::tasks {

class TaskPool;

// The worker running a procedure.
struct TaskWorker {
  // Task id of the worker (GetCurrentTaskID).
  uint64_t GoID = 0;
  std::shared_ptr<TaskPool> Owner;
};

using RunableProc = std::function<void(TaskWorker& worker, const AnyList& args)>;

class TaskPool : public Object {
 public:
  // One message: a procedure and its arguments; no procedure is an end message.
  struct Message {
    RunableProc proc;
    AnyList args;
  };

  explicit TaskPool(int64_t capacity);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  WorkerCount WorkN;
  std::atomic<int32_t> WorkMin{0};
  std::atomic<int32_t> WorkMax{0};
  std::atomic<int32_t> Terminated{0};
  // Messages sent into and taken out of the queue (tasks and end messages).
  std::atomic<int64_t> TaskPush{0};
  std::atomic<int64_t> TaskPop{0};
  // Limit on waiting messages that PostTask enforces; 0 or less: none.
  const int64_t maxCache;
  WaitGroup closeW;

  // Queues proc with args; false when the pool is closed or maxCache messages
  // wait. With no limit it waits for room in the queue.
  bool PostTask(RunableProc proc, AnyList args);
  // Messages waiting in the queue.
  int64_t GetTaskNum() const { return int64_t(taskChan.Len()); }
  // Starts workers until WorkMin run (never more than WorkMax).
  void RunMinWorkers();
  // One more worker when at least 20 messages wait.
  void CheckRunWorker();
  // End messages for the workers above WorkMin when no message waits.
  void CheckReleaseWorker();
  // Ends every worker and waits for them; waiting task messages are dropped.
  // Not to be called from a procedure of the same pool.
  void Close();

 private:
  bool startWorker();
  void doWorker();
  // An end message, unless the queue is full.
  bool sendEnd();

  Chan<Message> taskChan;
  // Orders worker starts against Close, so that no worker starts after
  // Close has begun to wait.
  std::mutex start_mu_;
};

using TaskPoolPtr = std::shared_ptr<TaskPool>;

// A pool whose queue holds capacity messages and whose maxCache is capacity
// (a capacity below 0 counts as 0); no workers, limits 0.
TaskPoolPtr NewTaskPool(int64_t capacity);

}  // namespace ephgate::tasks
