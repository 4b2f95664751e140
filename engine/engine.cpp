// The band engine. A picture of H rows is cut into bands of B file rows;
// band i owns file rows [i*B, min(H, (i+1)*B)). Its source image holds those
// rows plus up to r halo rows on each side (cut at the picture's edges), the
// way ILoad stores a file: file row f of the band at band storage row
// (last file row of the band image) - f, so the band's storage row 0 is the
// lowest picture storage row it holds. The library call runs on the band
// image alone; its result rows in the halo are dropped.
//
// Streaming: the calling thread reads bands in order into a ring of slots
// (the halo rows shared with the band before are copied from that band's
// source, not read twice), and worker threads compute whichever band is
// ready. The band next in line is written by the worker that made it, while
// its rows are in that worker's cache; bands finished out of turn are written
// by whoever writes next, or by a writer thread when no worker is at it. A
// slot is reused only after its band was written, so at most `slots` bands
// are in memory whatever the picture's height.
//
// In memory (reader and writer both random access): each worker takes the
// next band number, copies its rows in, computes and copies its rows out;
// no reader or writer thread. When both also give their rows in place, apart
// from each other, a worker makes its band's rows of the result straight
// from the source's rows with the library's row kernels, on the grid and
// with the edges of the whole picture: no copy in or out.
//
// Channels: band images are RGB. A picture that is not RGB on both ends
// goes through band images made from its rows (grey as three equal
// channels), the input's alpha kept beside them to be copied out, or, to be
// filtered, put in a band channel of its own (grey and alpha: the green
// channel of the one band image; RGBA: a second band image). The output's
// rows are put together from them. RGB to RGB reads into and writes from the
// band images themselves, as ever.
#include "engine.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/diagnostics.h"
#include "ipl/filter_kernels.h"
#include "ops/deriv_rows.h"
#include "reports.h"
#include "rules/storage_rule.h"

namespace kelvo {
namespace engine {
namespace {

// A band's source of about this many bytes keeps source and result of each
// worker in its share of the caches. Bands computed in place copy nothing,
// but gain from it too: a core's long run of rows keeps the hardware
// prefetchers going (from memory on every core of a Zen 5 host, bands of 64
// KiB took 1.1 to 1.2 times as long).
constexpr long long kBandTargetBytes = 512 << 10;
// Bands shorter than this waste too much on their halo rows.
constexpr int kMinBandRows = 16;
// The streaming path's bands in flight share about this much memory.
constexpr long long kSlotBudgetBytes = 6 << 20;
// But never fewer bands in flight than this, so that reading, computing and
// writing overlap.
constexpr long long kMinSlots = 5;

using kelvo::detail::grid_at_or_after;

int halo_rows(const Operation& op) {
  return op.is_deriv ? kelvo::detail::kDerivReach : kelvo::detail::filter_reach(op.filter);
}

// Everything one band's call needs, worked out once per picture.
struct Plan {
  Operation op;
  int width = 0;
  int height = 0;
  int halo = 0;
  int band_rows = 0;
  int bands = 0;
  size_t row_bytes = 0;
  bool verbose = false;  // the library's text let through
  // The derivative's region and grid over the whole picture, in picture
  // storage coordinates (the picture has origin (0, 0) and the full window).
  syspoint from = {0, 0};
  syspoint to = {0, 0};
  long long y_lo = 0, y_hi = -1;     // first and last grid row
  long long x_start = 0, x_hi = -1;  // first and last grid column
  // The channels of the input's and the output's rows.
  int in_channels = kRgb;
  int out_channels = kRgb;
  // RGB on both ends: rows go straight into and out of the band images.
  bool plain = true;
  // The input's alpha, filtered (in a band channel of its own) or copied
  // (kept beside the band images).
  bool filter_alpha = false;
  bool copy_alpha = false;
  // Band images per band: 2 for RGBA with its alpha filtered.
  int lanes = 1;

  // File rows of band i that it owns, and those its image holds.
  // In 64 bits: near a height of 2^31 - 1 the sums pass the int range.
  int owned_first(int i) const { return static_cast<int>(static_cast<long long>(i) * band_rows); }
  int owned_end(int i) const { return clip((static_cast<long long>(i) + 1) * band_rows); }
  int image_first(int i) const { return std::max(0, owned_first(i) - halo); }
  int image_end(int i) const { return clip(static_cast<long long>(owned_end(i)) + halo); }
  int clip(long long row) const { return static_cast<int>(std::min<long long>(height, row)); }

  // The derivative's grid rows among the picture storage rows that band i
  // owns, own_lo .. own_hi: first, first + step_y, ... up to last (none when
  // first > last). The same for a band copied in and one computed in place.
  struct OwnedGrid {
    long long own_lo, own_hi, first, last;
    bool empty() const { return first > last; }
  };
  OwnedGrid owned_grid(int i) const {
    const long long own_lo = height - static_cast<long long>(owned_end(i));
    const long long own_hi = height - 1 - static_cast<long long>(owned_first(i));
    const long long lo = std::max(y_lo, own_lo);
    const long long hi = std::min(y_hi, own_hi);
    const long long first = lo <= hi ? grid_at_or_after(from.y, op.step_y, lo) : hi + 1;
    return {own_lo, own_hi, first, hi};
  }
};

// A band's source image and the library call's destination; for pictures
// that are not RGB on both ends, what goes with them.
struct Band {
  KelvoImg src;
  KelvoImg dst;
  KelvoImg alpha_src;  // the alpha of RGBA, filtered: its red channel
  KelvoImg alpha_dst;
  std::vector<unsigned char> alpha;  // the input's alpha of the image rows, copied
  std::vector<unsigned char> rows;   // rows in the input's or output's channels
};

unsigned char* storage_of(KelvoImg& img) {
  return reinterpret_cast<unsigned char*>(&img(0, 0));
}

// The library's text on a thread that runs band calls is taken and dropped
// (let through to the standard streams when the run is verbose). A band call
// has nothing to report but storage it cannot have, which the run gives as
// its own reason; the caller's streams stay untouched.
struct QuietThread {
  explicit QuietThread(bool verbose) : capture(verbose), scope(&capture) {}
  ReportCapture capture;
  kelvo::detail::ScopedReportSink scope;
};

// Makes img w x h; false when the storage cannot be had. *fresh: new storage
// (all zero) rather than the same size kept.
bool size_image(KelvoImg& img, int w, int h, bool* fresh) {
  if (img.Width() == w && img.Height() == h) {
    if (fresh) *fresh = false;
    return true;
  }
  if (fresh) *fresh = true;
  return img.Iopen(w, h) == 0 && img.Width() == w;
}

// Where file row f of band i's image is stored in it.
unsigned char* image_row(const Plan& p, int i, KelvoImg& img, int f) {
  const int last = p.image_end(i) - 1;
  return storage_of(img) + static_cast<size_t>(last - f) * p.row_bytes;
}

// Zeroes what a derivative call leaves alone in picture storage rows lo..hi
// (row_at(y) gives where row y is): every byte but those of the grid points,
// whose rows run from first to last on the grid's step (first > last: none).
// The grid bytes of a grid row with unit steps are not cleared, as the call
// writes them all.
template <typename RowAt>
void clear_off_grid(const Plan& p, long long lo, long long hi, long long first, long long last,
                    RowAt row_at) {
  const bool columns = p.x_start <= p.x_hi;
  for (long long y = lo; y <= hi; ++y) {
    unsigned char* row = row_at(y);
    const bool grid_row = columns && y >= first && y <= last && (y - first) % p.op.step_y == 0;
    if (grid_row && p.op.step_x == 1) {
      const size_t a = static_cast<size_t>(p.x_start) * 3;
      const size_t b = static_cast<size_t>(p.x_hi + 1) * 3;
      std::memset(row, 0, a);
      std::memset(row + b, 0, p.row_bytes - b);
    } else {
      std::memset(row, 0, p.row_bytes);
    }
  }
}

// Runs the library call for band i from src, which holds its rows, into
// dst. Leaves the owned rows of dst as the whole-picture call leaves them.
// False only when the destination's storage cannot be had.
bool compute_image(const Plan& p, int i, KelvoImg& src, KelvoImg& dst) {
  const int w = p.width;
  const int h = p.image_end(i) - p.image_first(i);
  bool fresh = false;
  if (!size_image(dst, w, h, &fresh)) return false;
  if (!p.op.is_deriv) {
    dst.FixedFilter(src, p.op.filter);
    return true;
  }
  // Picture storage rows: the band's storage row 0 is picture row `off`.
  const long long off = p.height - p.image_end(i);
  const Plan::OwnedGrid g = p.owned_grid(i);
  if (!fresh) {
    // The call writes only grid points; the whole-picture call's destination
    // is all zero elsewhere, so the bytes kept from the band before go.
    clear_off_grid(p, g.own_lo, g.own_hi, g.first, g.last, [&](long long y) {
      return storage_of(dst) + static_cast<size_t>(y - off) * p.row_bytes;
    });
  }
  if (g.empty() || p.x_start > p.x_hi) return true;
  const syspoint from = {p.from.x, static_cast<int>(g.first - off)};
  const syspoint to = {p.to.x, static_cast<int>(g.last - off)};
  dst.CDeriv(src, p.op.kind, p.op.step_x, p.op.step_y, from, to, p.op.scale);
  return true;
}

bool compute_band(const Plan& p, int i, Band& band) {
  if (!compute_image(p, i, band.src, band.dst)) return false;
  return p.lanes < 2 || compute_image(p, i, band.alpha_src, band.alpha_dst);
}

// The result rows band i owns, in file order: pointer to the first, stride.
const unsigned char* owned_result(const Plan& p, int i, Band& band, std::ptrdiff_t* stride) {
  *stride = -static_cast<std::ptrdiff_t>(p.row_bytes);
  return image_row(p, i, band.dst, p.owned_first(i));
}

// *why = kOutOfMemory, when memory allows: copying the reason allocates,
// and an exception thrown from here would leave the run's thread (ending
// the process). Left empty otherwise, which the failure's kind still tells.
void note_out_of_memory(std::string* why) noexcept {
  try {
    *why = kOutOfMemory;
  } catch (...) {
    why->clear();
  }
}

// Runs body on one of the run's threads, where nothing may escape: what it
// throws (an allocation that fails: std::bad_alloc from a codec, a
// container, a reason's text) is the run's out of memory, given to fail
// with no reason, whose text would take memory (run_picture words it).
template <typename Body, typename Fail>
void guarded(const Body& body, const Fail& fail) noexcept {
  try {
    body();
  } catch (...) {
    fail(FailureKind::kOutOfMemory, std::string());
  }
}

// Runs call, a call of side (a reader or writer): kNone when it succeeded,
// else its failure's kind, which side tells. An allocation that fails in it
// (std::bad_alloc, from a codec or a container) is a failure too, of kind
// kOutOfMemory with that reason: it never leaves the run's threads.
template <typename Side, typename Call>
FailureKind attempt(const Side& side, const Call& call, std::string* why) {
  try {
    return call() ? FailureKind::kNone : side.failure_kind();
  } catch (const std::bad_alloc&) {
    note_out_of_memory(why);
    return FailureKind::kOutOfMemory;
  }
}

// --- Channels --------------------------------------------------------------

// Makes v n bytes; false when memory is short.
bool size_bytes(std::vector<unsigned char>& v, size_t n) {
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Sizes what band i holds beside its source image for its rows.
bool size_band(const Plan& p, int i, Band& band) {
  const int a = p.image_first(i), b = p.image_end(i);
  if (!size_image(band.src, p.width, b - a, nullptr)) return false;
  if (p.lanes > 1 && !size_image(band.alpha_src, p.width, b - a, nullptr)) return false;
  return !p.copy_alpha || size_bytes(band.alpha, static_cast<size_t>(b - a) * p.width);
}

// The input's alpha of file row f in band i.
unsigned char* alpha_row(const Plan& p, int i, Band& band, int f) {
  return band.alpha.data() + static_cast<size_t>(f - p.image_first(i)) * p.width;
}

// One row of the input's channels into the band's images (and its alpha).
void split_row(const Plan& p, const unsigned char* in, unsigned char* rgb, unsigned char* lane,
               unsigned char* alpha) {
  const int w = p.width;
  switch (p.in_channels) {
    case kGrey:
      for (int x = 0; x < w; ++x) rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = in[x];
      break;
    case kGreyAlpha:
      for (int x = 0; x < w; ++x) {
        const unsigned char g = in[2 * x], a = in[2 * x + 1];
        rgb[3 * x] = rgb[3 * x + 2] = g;
        rgb[3 * x + 1] = p.filter_alpha ? a : g;
        if (alpha) alpha[x] = a;
      }
      break;
    case kRgb:
      std::memcpy(rgb, in, static_cast<size_t>(w) * 3);
      break;
    default:
      for (int x = 0; x < w; ++x) {
        std::memcpy(rgb + 3 * x, in + 4 * x, 3);
        const unsigned char a = in[4 * x + 3];
        if (lane) lane[3 * x] = lane[3 * x + 1] = lane[3 * x + 2] = a;
        if (alpha) alpha[x] = a;
      }
  }
}

// One row of the output's channels from the band's results (and the input's
// alpha).
void merge_row(const Plan& p, const unsigned char* rgb, const unsigned char* lane,
               const unsigned char* alpha, unsigned char* out) {
  const int w = p.width;
  const int c = p.out_channels;
  const bool grey_in = is_grey(p.in_channels);
  for (int x = 0; x < w; ++x) {
    const unsigned char* v = rgb + 3 * x;
    unsigned char* o = out + static_cast<size_t>(c) * x;
    if (is_grey(c)) {
      o[0] = grey_in ? v[0]
                     : static_cast<unsigned char>((299 * v[0] + 587 * v[1] + 114 * v[2] + 500) / 1000);
    } else if (grey_in) {
      o[0] = o[1] = o[2] = v[0];
    } else {
      o[0] = v[0];
      o[1] = v[1];
      o[2] = v[2];
    }
    if (!has_alpha(c)) continue;
    o[c - 1] = p.filter_alpha ? (lane ? lane[3 * x] : v[1]) : alpha ? alpha[x] : 255;
  }
}

// Reads band i's file rows f to f + count - 1 into its images: from in in
// order, or at their place (at). False after *why.
bool read_band_rows(const Plan& p, RowReader& in, bool at, int i, Band& band, int f, int count,
                    std::string* why) {
  const std::ptrdiff_t back = -static_cast<std::ptrdiff_t>(p.row_bytes);
  if (p.plain) {
    unsigned char* dst = image_row(p, i, band.src, f);
    return at ? in.read_rows_at(f, dst, back, count, why) : in.read_rows(dst, back, count, why);
  }
  const size_t n = static_cast<size_t>(p.width) * p.in_channels;
  band.rows.resize(n * count);  // std::bad_alloc: the run's out of memory
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(n);
  if (!(at ? in.read_rows_at(f, band.rows.data(), stride, count, why)
           : in.read_rows(band.rows.data(), stride, count, why))) {
    return false;
  }
  for (int r = 0; r < count; ++r) {
    split_row(p, band.rows.data() + n * r, image_row(p, i, band.src, f + r),
              p.lanes > 1 ? image_row(p, i, band.alpha_src, f + r) : nullptr,
              p.copy_alpha ? alpha_row(p, i, band, f + r) : nullptr);
  }
  return true;
}

// Copies file row f from band `before`'s holdings into band i's.
void copy_band_row(const Plan& p, int i, Band& band, int before_i, Band& before, int f) {
  std::memcpy(image_row(p, i, band.src, f), image_row(p, before_i, before.src, f), p.row_bytes);
  if (p.lanes > 1) {
    std::memcpy(image_row(p, i, band.alpha_src, f), image_row(p, before_i, before.alpha_src, f),
                p.row_bytes);
  }
  if (p.copy_alpha) {
    std::memcpy(alpha_row(p, i, band, f), alpha_row(p, before_i, before, f),
                static_cast<size_t>(p.width));
  }
}

// The result rows band i owns, in file order and the output's channels:
// pointer to the first, *stride. Null when memory is short.
const unsigned char* band_result(const Plan& p, int i, Band& band, std::ptrdiff_t* stride) {
  if (p.plain) return owned_result(p, i, band, stride);
  const int a = p.owned_first(i), b = p.owned_end(i);
  const size_t n = static_cast<size_t>(p.width) * p.out_channels;
  if (!size_bytes(band.rows, n * (b - a))) return nullptr;
  for (int f = a; f < b; ++f) {
    merge_row(p, image_row(p, i, band.dst, f),
              p.lanes > 1 ? image_row(p, i, band.alpha_dst, f) : nullptr,
              p.copy_alpha ? alpha_row(p, i, band, f) : nullptr, band.rows.data() + n * (f - a));
  }
  *stride = static_cast<std::ptrdiff_t>(n);
  return band.rows.data();
}

// Runs work(calling_thread) on this thread and on up to threads - 1 more,
// which drop the library's reports, and returns when all have ended. False,
// with the run's reason kInterrupted, when interrupted says so before any
// work starts: the workers may take every band before the calling thread,
// which asks before each band it takes, comes to one.
template <typename Work, typename Fail>
bool run_workers(const Plan& p, int threads, const std::function<bool()>& interrupted,
                 Failure* failure, const Work& work, const Fail& fail) {
  if (interrupted && interrupted()) {
    failure->set(FailureKind::kInterrupted, kInterrupted);
    return false;
  }
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<size_t>(threads - 1));
    for (int t = 1; t < threads; ++t) {
      pool.emplace_back([&] {
        guarded(
            [&] {
              const QuietThread quiet(p.verbose);
              work(false);
            },
            fail);
      });
    }
  } catch (const std::exception&) {
    // No more threads to be had (the system's limit, or no memory for their
    // stacks or their vector): the bands go to the threads started and this
    // one, to the same bytes.
  }
  // The threads started are joined whatever this one meets.
  guarded([&] { work(true); }, fail);
  for (std::thread& t : pool) t.join();
  return true;
}

// --- Straight from memory ------------------------------------------------

// A picture in memory, read and written in place: file row f of the source
// at in + f * in_stride, of the result at out + f * out_stride.
struct InPlace {
  const unsigned char* in = nullptr;
  std::ptrdiff_t in_stride = 0;
  unsigned char* out = nullptr;
  std::ptrdiff_t out_stride = 0;
};

// The lowest byte address of `rows` rows from top, stride apart, and one
// past the highest, rows of `bytes` bytes.
void extent(const unsigned char* top, std::ptrdiff_t stride, int rows, size_t bytes, uintptr_t* lo,
            uintptr_t* hi) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(top);
  const std::ptrdiff_t span = static_cast<std::ptrdiff_t>(rows - 1) * stride;
  *lo = span < 0 ? a - static_cast<uintptr_t>(-span) : a;
  *hi = (span < 0 ? a : a + static_cast<uintptr_t>(span)) + bytes;
}

// Whether both ends give their rows in place, apart from each other: a
// result written over its own source would change rows that other bands
// still read, so such a run copies its bands in and out.
bool in_place(RowReader& in, RowWriter& out, int width, int height, InPlace* m) {
  m->in = in.rows_in_memory(&m->in_stride);
  m->out = out.rows_in_memory(&m->out_stride);
  if (!m->in || !m->out) return false;
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  uintptr_t in_lo, in_hi, out_lo, out_hi;
  extent(m->in, m->in_stride, height, row_bytes, &in_lo, &in_hi);
  extent(m->out, m->out_stride, height, row_bytes, &out_lo, &out_hi);
  return in_hi <= out_lo || out_hi <= in_lo;
}

// Band i's rows of the result, made from the source's rows in place as the
// band's library call makes them: a filter's rows as the layer filters the
// whole picture, with its edges; a derivative on the whole picture's grid,
// zero off it.
void direct_band(const Plan& p, const InPlace& m, int i) {
  const int a = p.owned_first(i), b = p.owned_end(i);
  const auto in_row = [&](long long f) {
    return m.in + static_cast<std::ptrdiff_t>(f) * m.in_stride;
  };
  const auto out_row = [&](long long f) {
    return m.out + static_cast<std::ptrdiff_t>(f) * m.out_stride;
  };
  // Picture storage row y is file row top - y.
  const long long top = p.height - 1;
  if (!p.op.is_deriv) {
    kelvo::detail::fixed_filter_rows(in_row(top), -m.in_stride, out_row(top), -m.out_stride,
                                     p.width, p.height, p.height - b, p.height - a, p.op.filter);
    return;
  }
  const Plan::OwnedGrid g = p.owned_grid(i);
  const long long first = g.first, hi = g.last;
  clear_off_grid(p, g.own_lo, g.own_hi, first, hi, [&](long long y) { return out_row(top - y); });
  if (g.empty() || p.x_start > p.x_hi) return;
  const kelvo::detail::DerivGrid grid{
      in_row(top - first),
      out_row(top - first),
      -m.in_stride,
      -m.out_stride,
      static_cast<std::ptrdiff_t>(p.x_start),
      0,
      static_cast<std::ptrdiff_t>(p.x_start),
      0,
      static_cast<std::ptrdiff_t>((p.x_hi - p.x_start) / p.op.step_x + 1),
      static_cast<std::ptrdiff_t>((hi - first) / p.op.step_y + 1),
      p.op.step_x,
      p.op.step_y,
      p.row_bytes * static_cast<size_t>(p.height)};
  kelvo::detail::run_deriv_rows(grid, p.op.kind, p.op.scale);
}

bool run_direct(const Plan& p, const InPlace& m, int threads,
                const std::function<bool()>& interrupted, Failure* failure) {
  std::atomic<int> next{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> no_memory{false};
  const auto work = [&](bool calling_thread) {
    for (int i = next++; i < p.bands && !stopped; i = next++) {
      if (calling_thread && interrupted && interrupted()) {
        stopped = true;
        return;
      }
      direct_band(p, m, i);
    }
  };
  const auto fail = [&](FailureKind, const std::string&) {
    no_memory = true;
    stopped = true;
  };
  if (!run_workers(p, threads, interrupted, failure, work, fail)) return false;
  if (!stopped) return true;
  if (no_memory) {
    failure->set(FailureKind::kOutOfMemory, std::string());
  } else {
    failure->set(FailureKind::kInterrupted, kInterrupted);
  }
  return false;
}

// --- In memory -------------------------------------------------------------

bool run_random_access(const Plan& p, RowReader& in, RowWriter& out, int threads,
                       const std::function<bool()>& interrupted, Failure* failure) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex reason_mutex;
  Failure first;
  const auto fail = [&](FailureKind kind, const std::string& why) {
    std::lock_guard<std::mutex> lock(reason_mutex);
    if (!failed.exchange(true)) first.set(kind, why);
  };
  const auto work = [&](bool calling_thread) {
    Band band;  // each worker's own band images
    std::string why;
    for (int i = next++; i < p.bands && !failed; i = next++) {
      if (calling_thread && interrupted && interrupted()) {
        return fail(FailureKind::kInterrupted, kInterrupted);
      }
      const int a = p.image_first(i), b = p.image_end(i);
      if (!size_band(p, i, band)) return fail(FailureKind::kOutOfMemory, kOutOfMemory);
      FailureKind kind = attempt(
          in, [&] { return read_band_rows(p, in, true, i, band, a, b - a, &why); }, &why);
      if (kind != FailureKind::kNone) return fail(kind, why);
      if (!compute_band(p, i, band)) return fail(FailureKind::kOutOfMemory, kOutOfMemory);
      std::ptrdiff_t stride = 0;
      const unsigned char* rows = band_result(p, i, band, &stride);
      if (!rows) return fail(FailureKind::kOutOfMemory, kOutOfMemory);
      kind = attempt(
          out,
          [&] {
            return out.write_rows_at(p.owned_first(i), rows, stride,
                                     p.owned_end(i) - p.owned_first(i), &why);
          },
          &why);
      if (kind != FailureKind::kNone) return fail(kind, why);
    }
  };
  if (!run_workers(p, threads, interrupted, failure, work, fail)) return false;
  if (failed) {
    *failure = first;
    return false;
  }
  return true;
}

// --- Streaming -------------------------------------------------------------

// Bands in flight: enough for every worker and the reader and writer, but
// within a memory budget, since every slot's images are fresh pages the
// first time (page faults cost as much as the computing).
int slot_count(const Plan& p, int threads) {
  constexpr long long budget = kSlotBudgetBytes;
  const long long band_bytes = 2LL * (p.band_rows + 2 * p.halo) * static_cast<long long>(p.row_bytes);
  const long long fit = std::max(kMinSlots, budget / band_bytes);
  return static_cast<int>(std::min<long long>({fit, 2LL * threads + 2, p.bands}));
}

class Pipeline {
  // fail, as guarded calls it.
  struct FailCall {
    Pipeline* pipeline;
    void operator()(FailureKind kind, const std::string& why) const { pipeline->fail(kind, why); }
  };
  FailCall fail_call() { return FailCall{this}; }

 public:
  Pipeline(const Plan& p, RowReader& in, RowWriter& out, int threads,
           const std::function<bool()>& interrupted)
      : p_(p), in_(in), out_(out), threads_(threads), interrupted_(interrupted),
        slots_(static_cast<size_t>(slot_count(p, threads))),
        done_(slots_.size(), false) {}

  bool run(Failure* failure) {
    // One worker and the writer must start; more workers start as bands
    // wait for them (read). A system that gives no thread (its limit, or no
    // memory for a stack) fails the run with a reason instead of ending the
    // process.
    std::thread writer;
    bool started = true;
    try {
      workers_.emplace_back([this] { quiet_work(); });
      writer = std::thread([this] { guarded([this] { write(); }, fail_call()); });
    } catch (const std::system_error& e) {
      fail(FailureKind::kRefused, std::string("cannot start a thread: ") + std::strerror(e.code().value()));
      started = false;
    } catch (...) {
      // No memory for the thread's state: the worker started is joined below.
      fail(FailureKind::kOutOfMemory, std::string());
      started = false;
    }
    if (started) guarded([this] { read(); }, fail_call());
    for (std::thread& t : workers_) t.join();
    if (writer.joinable()) writer.join();
    if (failed_) *failure = failure_;
    return !failed_;
  }

 private:
  Band& slot(int i) { return slots_[static_cast<size_t>(i) % slots_.size()]; }


  void fail(FailureKind kind, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) failure_.set(kind, why);
    failed_ = true;
    slot_free_.notify_all();
    band_read_.notify_all();
    band_done_.notify_all();
  }

  // The calling thread: bands in order into free slots.
  void read() {
    std::string why;
    const int n = static_cast<int>(slots_.size());
    for (int i = 0; i < p_.bands; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Band i - n, the slot's last band, must have been written.
        slot_free_.wait(lock, [&] { return failed_ || written_ > i - n; });
        if (failed_) return;
      }
      if (interrupted_ && interrupted_()) return fail(FailureKind::kInterrupted, kInterrupted);
      Band& band = slot(i);
      const int a = p_.image_first(i), b = p_.image_end(i);
      if (!size_band(p_, i, band)) return fail(FailureKind::kOutOfMemory, kOutOfMemory);
      int f = a;
      if (i > 0) {
        // Rows the band before holds already. Its slot goes next to band
        // i - 1 + n, which this thread reads only later, so its source stays.
        const int shared_end = std::min(b, p_.image_end(i - 1));
        Band& before = slot(i - 1);
        for (; f < shared_end; ++f) copy_band_row(p_, i, band, i - 1, before, f);
      }
      if (f < b) {
        const FailureKind kind = attempt(
            in_, [&] { return read_band_rows(p_, in_, false, i, band, f, b - f, &why); }, &why);
        if (kind != FailureKind::kNone) return fail(kind, why);
      }
      bool behind = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        read_ = i + 1;
        band_read_.notify_one();
        behind = read_ - next_ > 1;
      }
      // Workers start as they are needed: reading and writing bound most
      // runs, and an idle thread costs its wake-ups. Another one starts
      // when bands wait for a worker.
      if (behind && static_cast<int>(workers_.size()) < threads_) {
        try {
          workers_.emplace_back([this] { quiet_work(); });
        } catch (const std::exception&) {
          // No more threads to be had (the system's limit, or no memory for
          // their state): the bands go to those started.
          threads_ = static_cast<int>(workers_.size());
        }
      }
    }
  }

  void quiet_work() {
    guarded(
        [this] {
          const QuietThread quiet(p_.verbose);
          work();
        },
        fail_call());
  }

  void work() {
    for (;;) {
      int i;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        band_read_.wait(lock, [&] { return failed_ || next_ < read_ || next_ == p_.bands; });
        if (failed_ || next_ == p_.bands) return;
        i = next_++;
        // The last band is taken: the workers still waiting may end.
        if (next_ == p_.bands) band_read_.notify_all();
      }
      if (!compute_band(p_, i, slot(i))) return fail(FailureKind::kOutOfMemory, kOutOfMemory);
      std::unique_lock<std::mutex> lock(mutex_);
      done_[static_cast<size_t>(i) % slots_.size()] = true;
      // The band next in line is written at once by the worker that made
      // it, from its own cache; any other waits for whoever writes next.
      // A lone worker leaves writing to the writer thread, so that its
      // computing and the writing still overlap.
      if (writing_ || written_ != i || threads_ == 1) {
        band_done_.notify_one();
        continue;
      }
      writing_ = true;
      if (!write_in_order(lock)) return;
    }
  }

  // Writes the finished bands that are next in line, one after the other,
  // with the writing role held (writing_) and lock held on entry and exit;
  // gives the role up when the next band is not finished. False when the
  // run failed.
  bool write_in_order(std::unique_lock<std::mutex>& lock) {
    std::string why;
    while (!failed_ && written_ < p_.bands && done_[static_cast<size_t>(written_) % slots_.size()]) {
      const int i = written_;
      done_[static_cast<size_t>(i) % slots_.size()] = false;
      lock.unlock();
      std::ptrdiff_t stride = 0;
      const unsigned char* rows = band_result(p_, i, slot(i), &stride);
      FailureKind kind = FailureKind::kOutOfMemory;
      if (!rows) {
        note_out_of_memory(&why);
      } else {
        kind = attempt(
            out_,
            [&] { return out_.write_rows(rows, stride, p_.owned_end(i) - p_.owned_first(i), &why); },
            &why);
      }
      lock.lock();
      if (kind != FailureKind::kNone) {
        writing_ = false;
        lock.unlock();
        fail(kind, why);
        lock.lock();
        return false;
      }
      written_ = i + 1;
      slot_free_.notify_one();
    }
    writing_ = false;
    // A band may have finished while this one was written, its worker gone on.
    band_done_.notify_one();
    return !failed_;
  }

  // Writes bands that no worker wrote, in order, until all are written.
  void write() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!failed_ && written_ < p_.bands) {
      band_done_.wait(lock, [&] {
        return failed_ || written_ == p_.bands ||
               (!writing_ && done_[static_cast<size_t>(written_) % slots_.size()]);
      });
      if (failed_ || written_ == p_.bands) return;
      writing_ = true;
      if (!write_in_order(lock)) return;
    }
  }

  const Plan& p_;
  RowReader& in_;
  RowWriter& out_;
  int threads_;  // lowered by the reading thread when no more threads can be had
  const std::function<bool()>& interrupted_;
  std::vector<Band> slots_;
  std::vector<std::thread> workers_;  // started and joined by the reading thread

  std::mutex mutex_;
  std::condition_variable slot_free_;  // the reader waits: a band was written
  std::condition_variable band_read_;  // workers wait: a band was read, or none is left
  std::condition_variable band_done_;  // the writer thread waits: a band was computed
  std::vector<bool> done_;  // by slot: computed, not yet written
  int read_ = 0;            // bands read
  int next_ = 0;            // next band for a worker
  int written_ = 0;         // bands written
  bool writing_ = false;    // a thread is writing bands (the others do not)
  bool failed_ = false;
  Failure failure_;
};

}  // namespace

const char kInterrupted[] = "interrupted";
const char kOutOfMemory[] = "out of memory for this picture";

int available_cores() {
#ifdef __EMSCRIPTEN__
  return 1;  // the WebAssembly package's module runs without threads
#else
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
#endif
}

int threads_for(int asked) { return asked > 0 ? asked : available_cores(); }

bool check_operation(const Operation& op, std::string* reason) {
  const char* refusal = op.is_deriv ? kelvo::detail::deriv_refusal(op.kind, op.step_x, op.step_y)
                                    : kelvo::detail::filter_refusal(op.filter);
  if (!refusal) return true;
  // The library's report as the tool gives reasons: one line, no blank first.
  while (*refusal == ' ') ++refusal;
  *reason = refusal;
  return false;
}

bool run(const Operation& op, RowReader& in, RowWriter& out, const RunOptions& options,
         std::string* reason) {
  Failure failure;
  if (run(op, in, out, options, &failure)) return true;
  *reason = failure.reason;
  return false;
}

bool run(const Operation& op, RowReader& in, RowWriter& out, const RunOptions& options,
         Failure* failure) {
  if (!run_picture(op, in, out, options, failure)) return false;
  failure->kind = attempt(out, [&] { return out.finish(&failure->reason); }, &failure->reason);
  return failure->kind == FailureKind::kNone;
}

bool run_picture(const Operation& op, RowReader& in, RowWriter& out, const RunOptions& options,
                 std::string* reason) {
  Failure failure;
  if (run_picture(op, in, out, options, &failure)) return true;
  *reason = failure.reason;
  return false;
}

bool run_picture(const Operation& op, RowReader& in, RowWriter& out, const RunOptions& options,
                 Failure* failure) {
  std::string* reason = &failure->reason;
  failure->kind = FailureKind::kRefused;
  if (!check_operation(op, reason)) return false;
  const QuietThread quiet(options.verbose);
  Plan p;
  p.verbose = options.verbose;
  p.op = op;
  p.width = in.width();
  p.height = in.height();
  p.halo = halo_rows(op);
  if (p.width < 1 || p.height < 1) {
    *reason = "the picture is empty";
    return false;
  }
  p.row_bytes = static_cast<size_t>(p.width) * 3;
  p.in_channels = in.channels();
  p.out_channels = out.channels();
  if (p.in_channels < kGrey || p.in_channels > kRgba || p.out_channels < kGrey ||
      p.out_channels > kRgba) {
    *reason = "rows of 1 to 4 channels only";
    return false;
  }
  p.plain = p.in_channels == kRgb && p.out_channels == kRgb;
  const bool alpha = has_alpha(p.in_channels) && has_alpha(p.out_channels);
  p.filter_alpha = alpha && options.alpha == Alpha::kFilter;
  p.copy_alpha = alpha && !p.filter_alpha;
  p.lanes = p.filter_alpha && p.in_channels == kRgba ? 2 : 1;
  InPlace m;
  const bool direct = p.plain && in_place(in, out, p.width, p.height, &m);
  // The tallest band image must fit the library's storage.
  long long rows = options.band_rows > 0
                       ? options.band_rows
                       : std::max<long long>(kMinBandRows,
                                             kBandTargetBytes / static_cast<long long>(p.row_bytes));
  rows = std::min<long long>(rows, p.height);
  long long fit = kelvo::detail::max_storage_rows(p.width) - 2LL * p.halo;
  if (fit < 1) {
    *reason = "the picture is too wide: a band of its rows passes the storage limit";
    return false;
  }
  rows = std::min(rows, fit);
  p.band_rows = static_cast<int>(rows);
  p.bands = static_cast<int>((static_cast<long long>(p.height) + rows - 1) / rows);

  if (op.is_deriv) {
    p.from = op.has_from ? op.from : syspoint{0, 0};
    p.to = op.has_to ? op.to : syspoint{p.width - 1, p.height - 1};
    // The whole picture's grid (its window is all of it): the first and
    // last grid row and column.
    long long first = 0, count = 0;
    if (kelvo::detail::deriv_grid_axis(p.from.y, p.to.y, op.step_y, 0, p.height - 1, p.height,
                                       &first, &count)) {
      p.y_lo = first;
      p.y_hi = first + (count - 1) * op.step_y;
    }
    if (kelvo::detail::deriv_grid_axis(p.from.x, p.to.x, op.step_x, 0, p.width - 1, p.width,
                                       &first, &count)) {
      p.x_start = first;
      p.x_hi = first + (count - 1) * op.step_x;
    }
  }

  int threads = threads_for(options.threads);
  in.use_threads(threads);
  threads = std::max(1, std::min(threads, p.bands));
  failure->kind = attempt(out, [&] { return out.begin(p.width, p.height, reason); }, reason);
  if (failure->kind != FailureKind::kNone) return false;
  bool ok;
  if (direct) {
    ok = run_direct(p, m, threads, options.interrupted, failure);
  } else if (in.random_access() && out.random_access()) {
    ok = run_random_access(p, in, out, threads, options.interrupted, failure);
  } else {
    ok = Pipeline(p, in, out, threads, options.interrupted).run(failure);
  }
  if (!ok) {
    // A thread that ran out of memory could not word it.
    if (failure->kind == FailureKind::kOutOfMemory && failure->reason.empty()) {
      note_out_of_memory(&failure->reason);
    }
    return false;
  }
  failure->kind = attempt(out, [&] { return out.end_picture(reason); }, reason);
  return failure->kind == FailureKind::kNone;
}

}  // namespace engine
}  // namespace kelvo
