/*
 * Moves ended spans from the threads that end them to one worker thread, which exports them in
 * batches. OnEnd puts a span on a bounded queue under mu_; Run waits for a full batch, the timer
 * or a stop, then exports with the lock released. Shutdown sets stopping_ and waits for Run to
 * drain the queue, closing the exporter itself if the deadline passes or Cancel comes first. The
 * exporter therefore has to accept Shutdown more than once and while an Export is running.
 */
#include "platform/otel/batch_span_processor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pontrel::platform::otel {
namespace {

using Clock = std::chrono::steady_clock;

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
      : exporter_(std::move(exporter)), options_(std::move(options)) {
    // With a batch size of 0, Run would take nothing from the queue on each pass and never drain
    // it.
    if (options_.max_export_batch_size == 0) options_.max_export_batch_size = 1;
    // OnEnd never lets the queue grow past max_queue_size, so a larger batch would never fill and
    // only the timer would send: 512 with a queue of 100 becomes 100.
    if (options_.max_export_batch_size > options_.max_queue_size) {
      options_.max_export_batch_size = options_.max_queue_size;
    }
    thread_ = std::thread([this] { Run(); });
  }

  ~BatchSpanProcessor() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // Closed before the join so that an export in flight can give up early instead of holding the
    // join for up to export_timeout.
    exporter_->Shutdown();
    wake_.notify_all();
    thread_.join();
  }

  void OnEnd(SpanData&& span) override {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      // A span that ends after the stop is counted as dropped too, not only one that meets a full
      // queue.
      if (stopping_ || queue_.size() >= options_.max_queue_size) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(span));
      // Equality wakes the thread once, as the batch fills. If the queue grows past that during an
      // export, Run sees it in its wait condition without another wake.
      wake = queue_.size() == options_.max_export_batch_size;
    }
    if (wake) wake_.notify_all();
  }

  Status Shutdown(Deadline deadline) override {
    std::unique_lock lock(mu_);
    stopping_ = true;
    shutdown_deadline_ = deadline;
    wake_.notify_all();
    // The thread drains the queue with exports bounded by the deadline,
    // then stops the exporter; this waits no longer than the deadline.
    const bool finished =
        done_cv_.wait_until(lock, deadline, [this] { return drained_ || canceled_; });
    if (canceled_ && !drained_) {
      // Released first so that OnEnd and the worker are not held up while the exporter closes.
      lock.unlock();
      exporter_->Shutdown();
      return Fail("context canceled", ErrorKind::kCanceled);
    }
    // An export cut by the deadline may end the drain just as the wait
    // does; past the deadline the flush did not complete in time.
    if (!finished || Clock::now() >= deadline) {
      lock.unlock();
      exporter_->Shutdown();
      return Fail("context deadline exceeded", ErrorKind::kDeadlineExceeded);
    }
    return {};
  }

  // Ends the wait in Shutdown, not the worker. The flag stays set, so a Shutdown called later also
  // returns canceled unless the queue is already drained.
  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      canceled_ = true;
    }
    done_cv_.notify_all();
  }

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    Clock::time_point next = Clock::now() + options_.schedule_delay;
    for (;;) {
      wake_.wait_until(lock, next, [&] {
        return stopping_ || queue_.size() >= options_.max_export_batch_size;
      });
      const bool timer = Clock::now() >= next;
      if (queue_.empty()) {
        if (stopping_) break;
        next = Clock::now() + options_.schedule_delay;
        continue;
      }
      if (!stopping_ && !timer && queue_.size() < options_.max_export_batch_size) continue;
      std::vector<SpanData> batch;
      const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      Deadline deadline = Clock::now() + options_.export_timeout;
      // An export begun during the drain gets the nearer limit: with 30 s per export and 5 s left
      // to shut down, it gets 5 s. The destructor sets no deadline, hence the optional.
      if (stopping_ && shutdown_deadline_ && *shutdown_deadline_ < deadline) {
        deadline = *shutdown_deadline_;
      }
      // Export and on_error run without mu_, so spans can still be queued during a slow call.
      lock.unlock();
      Status exported = exporter_->Export(batch, deadline);
      if (!exported && options_.on_error) options_.on_error(exported.error().message());
      lock.lock();
      // The timer restarts only when less than a full batch is left. With 25 spans and batches of
      // 10, the 15 left after the first export go on at once, and the last 5 wait a fresh delay.
      if (queue_.size() < options_.max_export_batch_size) {
        next = Clock::now() + options_.schedule_delay;
      }
    }
    drained_ = true;
    lock.unlock();
    exporter_->Shutdown();
    done_cv_.notify_all();
  }

  std::unique_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;     // the thread waits on it
  std::condition_variable done_cv_;  // Shutdown waits on it
  std::deque<SpanData> queue_;                   // guarded by mu_
  bool stopping_ = false;                        // guarded by mu_
  bool drained_ = false;                         // guarded by mu_
  bool canceled_ = false;                        // guarded by mu_
  std::optional<Deadline> shutdown_deadline_;    // guarded by mu_
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                                     BatchOptions options) {
  return std::make_shared<BatchSpanProcessor>(std::move(exporter), std::move(options));
}

// The cast yields null for another kind of processor, which reads as 0.
uint64_t DroppedSpans(const SpanProcessor& processor) {
  const auto* batch = dynamic_cast<const BatchSpanProcessor*>(&processor);
  return batch != nullptr ? batch->dropped() : 0;
}

}  // namespace pontrel::platform::otel
