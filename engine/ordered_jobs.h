// Pieces of an output encoded at once on threads of their own and handed
// back in the order they were given: the parallel PNG, JPEG and TIFF writers
// cut the rows into pieces, encode them here and write them in file order.
// At most `limit` pieces are in flight, so memory stays bounded however
// large the picture is; a writer takes the oldest piece back (waiting for
// it) before it gives a new one when the limit is reached.
#ifndef KELVOIMG_ENGINE_ORDERED_JOBS_H
#define KELVOIMG_ENGINE_ORDERED_JOBS_H

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvo {
namespace engine {

template <class Job>
class OrderedJobs {
 public:
  // work(job, worker) encodes one piece; worker (0 to threads - 1) names the
  // thread, for state that each thread keeps (a compressor). With threads
  // <= 1 the work is done in submit, on the caller's thread. The threads
  // start with the first piece that goes to them: a picture of one piece
  // never starts them (see submit).
  OrderedJobs(int threads, size_t limit, std::function<void(Job&, int)> work)
      : work_(std::move(work)), limit_(limit < 1 ? 1 : limit), wanted_(threads) {}
  OrderedJobs(const OrderedJobs&) = delete;
  OrderedJobs& operator=(const OrderedJobs&) = delete;
  ~OrderedJobs() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_workers_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  bool full() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size() >= limit_;
  }
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.empty();
  }

  // A piece to encode; the caller takes it back with take(). alone: the
  // piece is the only one there will be, encoded on the caller's thread
  // when no thread has started.
  void submit(std::unique_ptr<Job> job, bool alone = false) {
    if (threads_.empty() && wanted_ > 1 && !alone) {
      try {
        for (int i = 0; i < wanted_; ++i) threads_.emplace_back([this, i] { serve(i); });
      } catch (const std::exception&) {
        // No more threads to be had (the system's limit, or no memory for
        // their state): the pieces go to those started, or, with none, to the
        // caller's thread, to the same bytes.
      }
      wanted_ = static_cast<int>(threads_.size());
    }
    if (threads_.empty()) {
      work_(*job, 0);
      slots_.push_back(Slot{std::move(job), true, true});
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_.push_back(Slot{std::move(job), false, false});
    }
    wake_workers_.notify_one();
  }

  // The oldest piece, once encoded. Only when !empty(). What its work threw
  // on a worker (std::bad_alloc) is thrown here, on the caller's thread.
  std::unique_ptr<Job> take() {
    std::unique_lock<std::mutex> lock(mutex_);
    job_done_.wait(lock, [this] { return slots_.front().done; });
    std::unique_ptr<Job> job = std::move(slots_.front().job);
    const std::exception_ptr error = slots_.front().error;
    slots_.pop_front();
    if (error) std::rethrow_exception(error);
    return job;
  }

  // submit(job), after handing the oldest pieces to emit (which writes one
  // out) while the limit is reached; and drain: every piece left to emit, in
  // order. Each piece emitted is recycled. False as soon as emit is.
  template <class Emit>
  bool push(std::unique_ptr<Job> job, Emit&& emit, bool alone = false) {
    while (full()) {
      if (!emit_oldest(emit)) return false;
    }
    submit(std::move(job), alone);
    return true;
  }
  template <class Emit>
  bool drain(Emit&& emit) {
    while (!empty()) {
      if (!emit_oldest(emit)) return false;
    }
    return true;
  }

  // A piece taken back and written, kept for its buffers.
  void recycle(std::unique_ptr<Job> job) { spare_.push_back(std::move(job)); }
  // A recycled piece, or a new one.
  std::unique_ptr<Job> fresh() {
    if (spare_.empty()) return std::unique_ptr<Job>(new Job());
    std::unique_ptr<Job> job = std::move(spare_.back());
    spare_.pop_back();
    return job;
  }

 private:
  template <class Emit>
  bool emit_oldest(Emit& emit) {
    std::unique_ptr<Job> job = take();
    const bool ok = emit(*job);
    recycle(std::move(job));
    return ok;
  }

  struct Slot {
    std::unique_ptr<Job> job;
    bool started;
    bool done;
    std::exception_ptr error = nullptr;  // what its work threw
  };

  void serve(int worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Slot* next = nullptr;
      wake_workers_.wait(lock, [&] {
        for (Slot& s : slots_) {
          if (!s.started) {
            next = &s;
            return true;
          }
        }
        return stop_;
      });
      if (!next) return;
      next->started = true;
      Job* job = next->job.get();
      lock.unlock();
      std::exception_ptr error;
      try {
        work_(*job, worker);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      // The deque may have grown meanwhile: find the slot again.
      for (Slot& s : slots_) {
        if (s.job.get() == job) {
          s.done = true;
          s.error = error;
        }
      }
      job_done_.notify_all();
    }
  }

  std::function<void(Job&, int)> work_;
  size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_workers_;
  std::condition_variable job_done_;
  std::deque<Slot> slots_;
  bool stop_ = false;
  int wanted_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Job>> spare_;
};

// A piece of rows, as PieceRows gathers them.
struct RowPiece {
  std::vector<unsigned char> raw;  // what start put first, then the rows
  int rows = 0;                    // the piece's own rows
  bool first = false;
  bool last = false;
  std::string error;  // set by encode when it fails
};

// The rows a writer is given, gathered into pieces of piece_rows rows that
// are encoded on threads and emitted in order: what the parallel writers
// share. Piece derives from RowPiece. Two pieces per thread and two more
// are in flight: with one per thread the encoders ran dry whenever the rows
// came in bursts (a JPEG decoded slice by slice on threads of its own:
// 16384 x 16384 to JPEG on 8 cores took 1.1 to 1.2 times as long); more
// gained nothing.
template <class Piece>
class PieceRows {
 public:
  struct Calls {
    std::function<void(Piece&, int)> encode;         // on a worker
    std::function<bool(Piece&, std::string*)> emit;  // in order, on the writer's thread
    std::function<void(Piece&)> start;               // a new piece; may be empty
    std::function<void(const unsigned char*)> row;   // each row as it comes; may be empty
  };
  // format starts the reasons ("PNG"). threads <= 0: every core.
  PieceRows(const char* format, int threads, Calls calls)
      : format_(format),
        calls_(std::move(calls)),
        jobs_(threads, 2 * static_cast<size_t>(threads < 1 ? 1 : threads) + 2, calls_.encode) {}

  // Once for each picture: a writer of pages begins again after finish.
  void begin(int height, size_t row_bytes, int piece_rows) {
    height_ = height;
    written_ = 0;
    pieces_ = 0;
    row_ = row_bytes;
    piece_rows_ = piece_rows < 1 ? 1 : piece_rows;
    start_piece();
  }

  bool write_rows(const unsigned char* src, std::ptrdiff_t stride, int count,
                  std::string* reason) {
    if (count > height_ - written_) {
      *reason = format_ + ": cannot write: more rows than the picture has";
      return false;
    }
    for (int i = 0; i < count; ++i) {
      const unsigned char* row = src + i * stride;
      piece_->raw.insert(piece_->raw.end(), row, row + row_);
      if (calls_.row) calls_.row(row);
      ++written_;
      if (++piece_->rows == piece_rows_ && written_ < height_) {
        if (!jobs_.push(std::move(piece_), emitter(reason))) return false;
        start_piece();
      }
    }
    return true;
  }

  // Every piece encoded and emitted.
  bool finish(std::string* reason) {
    if (written_ != height_) {
      *reason = format_ + ": cannot write: the picture has rows missing";
      return false;
    }
    piece_->last = true;
    const bool alone = piece_->first;
    return jobs_.push(std::move(piece_), emitter(reason), alone) && jobs_.drain(emitter(reason));
  }

 private:
  void start_piece() {
    piece_ = jobs_.fresh();
    piece_->raw.clear();
    piece_->rows = 0;
    piece_->first = pieces_++ == 0;
    piece_->last = false;
    piece_->error.clear();
    if (calls_.start) calls_.start(*piece_);
    // The whole piece's room at once. Grown row by row, each new piece (as
    // many as are in flight, before they come back to be reused) went
    // through several ever larger blocks, each copied and its pages touched
    // afresh: 4000 x 3000 PPM to JPEG on 15 cores took 1.15 times as long.
    piece_->raw.reserve(piece_->raw.size() + static_cast<size_t>(piece_rows_) * row_);
  }

  std::function<bool(Piece&)> emitter(std::string* reason) {
    return [this, reason](Piece& p) {
      if (!p.error.empty()) {
        *reason = format_ + ": cannot write: " + p.error;
        return false;
      }
      return calls_.emit(p, reason);
    };
  }

  std::string format_;
  Calls calls_;
  int height_ = 0;
  size_t row_ = 0;
  int piece_rows_ = 1;
  int written_ = 0;
  long long pieces_ = 0;
  std::unique_ptr<Piece> piece_;
  // Last: its threads stop before the members they use go.
  OrderedJobs<Piece> jobs_;
};

}  // namespace engine
}  // namespace kelvo

#endif  // KELVOIMG_ENGINE_ORDERED_JOBS_H
