// The fast paths' row filter, written once over a vector of 16-bit lanes. Each
// instruction-set file defines `Isa` and KELVOIMG_FILTER_TARGET, then includes
// this file inside its own unnamed namespace (so there is no include guard).
//
// Isa gives: kLanes (lanes per vector), V (the vector), Cell (an element of
// the row buffers), zero(), set1(n), load_u8(p) (kLanes bytes, widened),
// load(cells), store(cells, v), add, sub, mul(v, n) (low 16 bits), shl<k>,
// shr<k> (logical), pack_store(p, lo, hi) (2 * kLanes bytes, each lane
// clamped to 0..255 as a signed 16-bit value).
//
// Lane ranges (widths of 16 bits hold every sum): the vertical pass of a
// derivative kernel lies in -1020..1020, a box in 0..1275 (5 rows), Gauss 5x5
// in 0..4080; the row pass of Gauss 5x5 peaks at 255 * 256 + 128 = 65408,
// which fits 16 bits unsigned (only added, then shifted logically); every
// other row pass stays within -6375..6630 at each step (26 * 255 at most to
// start from, a 5 x 5 box of 255 at most taken off), which fits 16 bits
// signed, where the saturating pack gives the clamp to 0..255.

// Pixels per chunk of a row: the row buffers hold one chunk and its 2r
// neighbours (1.5 KB of 16-bit cells at radius 2), so they stay on the stack
// and in the first-level cache, and no allocation can fail. Short chunks
// also take turns with the memory sooner: from memory on a Zen 5 host, the
// 32-lane rows took 0.6 to 0.7 times as long with 256 pixels as with 1024
// (384 and 512 were slower again for Gauss 5x5), the 16-lane rows as long.
constexpr int kChunkPixels = 256;

// Pairs of vectors a step of the row loops: Isa::kPairsPerStep where the
// instruction set gives one, else 1.
template <class I, class = void>
struct PairsPerStep {
  static constexpr size_t value = 1;
};
template <class I>
struct PairsPerStep<I, std::void_t<decltype(I::kPairsPerStep)>> {
  static constexpr size_t value = I::kPairsPerStep;
};
template <class I>
constexpr size_t pairs_per_step() {
  return PairsPerStep<I>::value;
}

template <int W>
KELVOIMG_FILTER_TARGET inline Isa::V tap(Isa::V acc, Isa::V x) {
  if constexpr (W == 0) {
    return acc;
  } else if constexpr (W == 1) {
    return Isa::add(acc, x);
  } else if constexpr (W == -1) {
    return Isa::sub(acc, x);
  } else if constexpr (W == 2) {
    return Isa::add(acc, Isa::add(x, x));
  } else if constexpr (W == 4) {
    return Isa::add(acc, Isa::template shl<2>(x));
  } else if constexpr (W == 6) {
    return Isa::add(acc, Isa::add(Isa::template shl<2>(x), Isa::add(x, x)));
  } else {
    return Isa::add(acc, Isa::mul(x, W));
  }
}

// Vertical pass at lane i + k: sum over j of vert[j] * rows[j][i + k]. The
// constant k is added to the row's pointer at i, so that WebAssembly carries
// it in the load's offset rather than in an addition of its own per load.
template <int F, size_t... J>
KELVOIMG_FILTER_TARGET inline Isa::V vertical_at(const unsigned char* const* rows,
                                                 size_t i, size_t k,
                                                 std::index_sequence<J...>) {
  Isa::V acc = Isa::zero();
  ((acc = tap<kForms[F].vert[J]>(acc, Isa::load_u8(rows[J] + i + k))), ...);
  return acc;
}

// Row pass at chunk lane i. v and c hold the vertical pass and (for kCross)
// the widened centre row from pixel x0 - r on, so tap k of lane i is at
// i + 3k; centre is the centre row at pixel x0.
template <int F, size_t... K>
KELVOIMG_FILTER_TARGET inline Isa::V row_at(const Isa::Cell* v, const Isa::Cell* c,
                                            const unsigned char* centre, size_t i,
                                            std::index_sequence<K...>) {
  constexpr KernelForm f = kForms[F];
  Isa::V acc = Isa::zero();
  if constexpr (f.kind == FormKind::kSeparable) {
    ((acc = tap<f.horz[K]>(acc, Isa::load(v + i + 3 * K))), ...);
    if constexpr (f.shift > 0) {
      acc = Isa::template shr<f.shift>(Isa::add(acc, Isa::set1(1 << (f.shift - 1))));
    }
  } else if constexpr (f.kind == FormKind::kCentreMinusBox) {
    acc = Isa::mul(Isa::load_u8(centre + i), f.centre);
    ((acc = Isa::sub(acc, Isa::load(v + i + 3 * K))), ...);
  } else {
    acc = Isa::load(v + i + 3 * f.radius);
    ((acc = tap<f.horz[K]>(acc, Isa::load(c + i + 3 * K))), ...);
  }
  return acc;
}

// One source row of an output row is new to the cache (the others were read
// for the rows before), and the output row is written once: a software
// prefetch kPrefetchBytes ahead of each keeps more of their misses in flight
// than the hardware prefetcher does alone. Rows are walked toward higher
// addresses, so the new row is the one at the highest address: the last in
// the library's storage (bottom row first), the first in memory that holds
// the top row first. How far ahead follows the speed of
// a row: on a Zen 5 host the 32-lane rows still waited on memory at 1 KiB
// and took 0.8 to 0.9 times as long at 4 KiB (3 x 3 kernels), while the 8-
// and 16-lane rows were as fast or faster at 1 KiB. The address is formed as
// an integer: it may lie past the row, which a prefetch allows.
constexpr size_t kPrefetchBytes = Isa::kLanes >= 32 ? 4096 : 1024;

inline void prefetch_ahead(const unsigned char* row, size_t i) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(row) + i +
                                                   kPrefetchBytes));
}

// Copies the three cells of pixel `from` to pixel `to`.
KELVOIMG_FILTER_TARGET inline void copy_pixel(Isa::Cell* cells, int to, int from) {
  for (int k = 0; k < 3; ++k) cells[to * 3 + k] = cells[from * 3 + k];
}

// One output row (w pixels) of filter F: chunk by chunk, the vertical pass
// over the chunk and its r pixels on each side that exist, the missing side
// pixels replicated from the row's end pixel, then the row pass. Each loop
// takes 2 * kLanes lanes a step and ends with a step moved back to end at the
// last lane; the overlapped lanes are computed twice, from the same inputs.
template <int F>
KELVOIMG_FILTER_TARGET void filter_row_form(const unsigned char* const* rows,
                                            unsigned char* out, int w) {
  constexpr KernelForm f = kForms[F];
  constexpr int r = f.radius;
  constexpr bool cross = f.kind == FormKind::kCross;
  constexpr size_t kPairs = pairs_per_step<Isa>();
  constexpr size_t kStep = 2 * kPairs * Isa::kLanes;
  constexpr auto taps = std::make_index_sequence<2 * r + 1>();
  if constexpr (Isa::kLanes > 1) {
    if (static_cast<size_t>(w) * 3 < kStep) {
      filter_row_scalar(rows, out, w, F);
      return;
    }
  }
  Isa::Cell vbuf[(kChunkPixels + 2 * r) * 3];
  Isa::Cell cbuf[cross ? (kChunkPixels + 2 * r) * 3 : 1];
  const unsigned char* const fresh =
      reinterpret_cast<uintptr_t>(rows[0]) > reinterpret_cast<uintptr_t>(rows[2 * r]) ? rows[0]
                                                                                      : rows[2 * r];
  // Chunks whose sizes differ by at most one pixel: each holds at least one
  // step when the row does (a single chunk), or at least kChunkPixels / 2.
  const int chunks = (w - 1) / kChunkPixels + 1;
  for (int n = 0; n < chunks; ++n) {
    const int x0 = static_cast<int>(static_cast<long long>(w) * n / chunks);
    const int x1 = static_cast<int>(static_cast<long long>(w) * (n + 1) / chunks);
    const int a = x0 - r > 0 ? x0 - r : 0;   // first pixel of the pass
    const int b = x1 + r < w ? x1 + r : w;   // one past its last
    const size_t lo = static_cast<size_t>(a) * 3, hi = static_cast<size_t>(b) * 3;
    const size_t to_cell = static_cast<size_t>(a - x0 + r) * 3;  // lane lo's cell
    for (size_t i = lo;; i += kStep) {
      if (i + kStep > hi) i = hi - kStep;
      prefetch_ahead(fresh, i);
      prefetch_ahead(out, i);
      if constexpr (kPairs == 1) {
        Isa::store(vbuf + (i - lo) + to_cell, vertical_at<F>(rows, i, 0, taps));
        Isa::store(vbuf + (i - lo) + to_cell + Isa::kLanes,
                   vertical_at<F>(rows, i + Isa::kLanes, 0, taps));
        if constexpr (cross) {
          Isa::store(cbuf + (i - lo) + to_cell, Isa::load_u8(rows[r] + i));
          Isa::store(cbuf + (i - lo) + to_cell + Isa::kLanes,
                     Isa::load_u8(rows[r] + i + Isa::kLanes));
        }
      } else {
        Isa::Cell* const v = vbuf + (i - lo) + to_cell;
        Isa::Cell* const c = cbuf + (i - lo) + to_cell;
        for (size_t k = 0; k < 2 * kPairs * Isa::kLanes; k += Isa::kLanes) {
          Isa::store(v + k, vertical_at<F>(rows, i, k, taps));
          if constexpr (cross) Isa::store(c + k, Isa::load_u8(rows[r] + i + k));
        }
      }
      if (i + kStep >= hi) break;
    }
    // Buffer pixel p is image pixel x0 - r + p.
    for (int p = 0; p < a - x0 + r; ++p) {
      copy_pixel(vbuf, p, a - x0 + r);
      if constexpr (cross) copy_pixel(cbuf, p, a - x0 + r);
    }
    for (int p = b - x0 + r; p < x1 - x0 + 2 * r; ++p) {
      copy_pixel(vbuf, p, b - 1 - x0 + r);
      if constexpr (cross) copy_pixel(cbuf, p, b - 1 - x0 + r);
    }
    const unsigned char* centre = rows[r] + static_cast<size_t>(x0) * 3;
    unsigned char* dst = out + static_cast<size_t>(x0) * 3;
    const size_t lanes = static_cast<size_t>(x1 - x0) * 3;
    for (size_t i = 0;; i += kStep) {
      if (i + kStep > lanes) i = lanes - kStep;
      if constexpr (kPairs == 1) {
        Isa::pack_store(dst + i, row_at<F>(vbuf, cbuf, centre, i, taps),
                        row_at<F>(vbuf, cbuf, centre, i + Isa::kLanes, taps));
      } else {
        for (size_t k = 0; k < 2 * kPairs * Isa::kLanes; k += 2 * Isa::kLanes) {
          Isa::pack_store(dst + i + k, row_at<F>(vbuf, cbuf, centre, i + k, taps),
                          row_at<F>(vbuf, cbuf, centre, i + k + Isa::kLanes, taps));
        }
      }
      if (i + kStep >= lanes) break;
    }
  }
}

using FormRowFn = void (*)(const unsigned char* const*, unsigned char*, int);

template <size_t... F>
constexpr FormRowFn form_row_fn(int filter, std::index_sequence<F...>) {
  constexpr FormRowFn fns[] = {&filter_row_form<F>...};
  return fns[filter];
}

// The row filter of this instruction set; filter is a known IplFilter value.
KELVOIMG_FILTER_TARGET inline void filter_row_isa(const unsigned char* const* rows,
                                                  unsigned char* out, int w,
                                                  int filter) {
  form_row_fn(filter, std::make_index_sequence<kFilterCount>())(rows, out, w);
}
