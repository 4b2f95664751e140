// The vector kernels of CDeriv, written once over an instruction set. Each
// instruction-set file (deriv_avx2.cpp, deriv_sse2.cpp) defines `Isa` and
// KELVO_DERIV_TARGET, then includes this file inside its own unnamed
// namespace (so there is no include guard). KELVO_DERIV_INLINE is
// KELVO_DERIV_TARGET with always_inline, for the helpers of the row loops.
//
// Every byte of a row depends only on the source bytes at the same offset, 3
// to either side and one row above and below, so a row of pixels is one
// byte-wise stencil over a contiguous span and the channels need no care.
// The q-to-byte form of the call and its proof are in deriv_forms.
//
// Isa gives, for V (kBytes bytes; 8-, 16- or 32-bit lanes), F (float lanes,
// kBytes / 4 of them) and D (double lanes covering half of a V of int32):
//   load(p), store(p, v), choose(mask, a, b) (bytes of a where mask is set);
//   lo16, hi16 (bytes widened within each 128-bit half), unpacklo8,
//   unpackhi8, add16, sub16, slli16<k>, sll16(v, count), srl16(v, count)
//   (count(n): a shift count for them), mulhi_u16, abs16, sign16(t, q) (t
//   negated where q < 0; the lanes where q = 0 always have t = 0), min_u16
//   (on 0..1020), packus16 (int16 to bytes, saturated), packs32 (int32 to
//   int16, saturated), madd16;
//   xor8, subs_s8 (signed bytes, saturated), absdiff_u8, min_u8,
//   small_squares(a, b) (bytes min(255, a^2 + b^2) for bytes a, b of at most
//   16), madd_u8s8(pairs, weights) (16-bit lanes a * wa + b * wb of unsigned
//   byte pairs and signed byte weights, never beyond int16 here),
//   set1_pair8(wa, wb), kByteMadd (madd_u8s8 is one instruction; without it
//   Lap keeps 16-bit lanes);
//   set1_8, set1_16, set1_32, set1_ps, set1_pd, cvt_ps (int32 to float),
//   cvtt (float to int32, truncated), trunc_small (cvtt of lanes in 0..2^23,
//   where a cheaper form may serve), mul_ps, min_ps, sqrt_ps, cmpeq32;
//   magsqr_double(m, scale_d) (MagSqr's byte lanes in double, 0..255) and
//   recheck_near(y, v, m, thresholds) (Mag's lanes near an integer decided
//   by the thresholds).
// All packs and unpacks work within 128-bit halves, so a chunk's bytes come
// back where they started.

// The registers of a call's form.
struct Regs {
  // Dx, Dy, Lap at a scale of +-1: the byte is +-q + 128, saturated (byte
  // lanes; see chunk).
  bool signed_unit;
  // MagSqr and Mag at a scale of 1: byte lanes for MagSqr, the bare root for
  // Mag (see chunk and mag_unit_bytes32).
  bool mag_unit;
  bool negate, clamp, pre, post_shift;
  // Lap at a scale of +-1: byte-pair weights of (c, w), (e, n) and (s, 128).
  Isa::V lap_cw, lap_en, lap_s;
  Isa::V n_max, mul;
  Isa::Count shift, post;
  Isa::F scale;
  Isa::D scale_d;
  DerivMagMode mode;
  const int* thresholds;
  int exceptions;
  const int* exception_m;
  const unsigned char* exception_byte;
};

KELVO_DERIV_INLINE Isa::V signed_bytes16(Isa::V q, const Regs& r) {
  const Isa::V k128 = Isa::set1_16(128);
  if (r.signed_unit) {
    return Isa::add16(r.negate ? Isa::sub16(Isa::set1_16(0), q) : q, k128);
  }
  Isa::V n = Isa::abs16(q);
  if (r.clamp) n = Isa::min_u16(n, r.n_max);
  if (r.pre) n = Isa::sll16(n, r.shift);
  Isa::V t = Isa::mulhi_u16(n, r.mul);
  if (r.post_shift) t = Isa::srl16(t, r.post);
  // sign(q') * t: q' = -q for a negative scale.
  t = Isa::sign16(t, q);
  return r.negate ? Isa::sub16(k128, t) : Isa::add16(k128, t);
}

// MagSqr's v (0..256) of the lanes; the caller has set rounding toward zero.
KELVO_DERIV_INLINE Isa::V magsqr_rz_bytes32(Isa::V m, const Regs& r) {
  const Isa::F y = Isa::mul_ps(Isa::cvt_ps(m), r.scale);
  return Isa::cvtt(Isa::min_ps(y, Isa::set1_ps(256.0f)));
}

// Mag's v (0..256) of the lanes.
KELVO_DERIV_INLINE Isa::V mag_bytes32(Isa::V m, const Regs& r) {
  const Isa::F y = Isa::mul_ps(Isa::sqrt_ps(Isa::cvt_ps(m)), r.scale);
  Isa::V v = Isa::cvtt(Isa::min_ps(y, Isa::set1_ps(256.0f)));
  for (int e = 0; e < r.exceptions; ++e) {
    const Isa::V hit = Isa::cmpeq32(m, Isa::set1_32(r.exception_m[e]));
    v = Isa::choose(hit, Isa::set1_32(r.exception_byte[e]), v);
  }
  if (r.mode == DerivMagMode::kRecheckNear) v = Isa::recheck_near(y, v, m, r.thresholds);
  return v;
}

// Mag at scale 1: the byte is min(255, floor(sqrt(m))) (the definition's
// double root of an integer m is never within rounding of an integer it does
// not equal), and so is min(255, trunc(sqrtf(m))): sqrtf is correctly
// rounded, and below 2^17 a float root within half an ulp (2^-16 near 361)
// of an integer k is k itself, while the root of k^2 - 1 lies 1/(2k) > 2^-10
// below k. The packs do the min. The whole range of m is run through these
// lanes and compared with the definition once per process before they are
// used (mag_unit_proven), so none of this is taken on trust.
KELVO_DERIV_INLINE Isa::V mag_unit_bytes32(Isa::V m) {
  return Isa::trunc_small(Isa::sqrt_ps(Isa::cvt_ps(m)));
}

// The magnitudes' v of int32 lanes of m: 0..361, which the packs saturate
// to the byte.
template <KelvoImgDeriv kind, bool unit>
KELVO_DERIV_INLINE Isa::V magnitude_bytes32(Isa::V m, const Regs& r) {
  if constexpr (kind == DerivMag) {
    if constexpr (unit) return mag_unit_bytes32(m);
    return mag_bytes32(m, r);
  } else {
    if (r.mode == DerivMagMode::kDouble) return Isa::magsqr_double(m, r.scale_d);
    return magsqr_rz_bytes32(m, r);
  }
}

// The kBytes bytes at p's offset.
template <KelvoImgDeriv kind, bool unit>
KELVO_DERIV_INLINE Isa::V chunk(const unsigned char* p, ptrdiff_t stride, const Regs& r) {
  if constexpr ((kind == DerivDx || kind == DerivDy) && unit) {
    // At a scale of +-1 the byte is 128 + q', saturated to 0..255: with the
    // bytes' top bits flipped (a - 128 as a signed byte), the saturating
    // signed difference is q' clamped to -128..127, and flipping its top bit
    // back adds 128.
    const ptrdiff_t off = kind == DerivDx ? 3 : stride;
    const Isa::V top = Isa::set1_8(0x80);
    const Isa::V a = Isa::xor8(Isa::load(p + off), top), b = Isa::xor8(Isa::load(p - off), top);
    return Isa::xor8(r.negate ? Isa::subs_s8(b, a) : Isa::subs_s8(a, b), top);
  } else if constexpr (kind == DerivLap && unit && Isa::kByteMadd) {
    // At a scale of +-1: 128 +- (4c - w - e - n - s), each 16-bit lane the
    // sum of three byte-pair products (at most 1020 + 128 in size), then
    // saturated to a byte by the pack.
    const Isa::V c = Isa::load(p), w = Isa::load(p - 3), e = Isa::load(p + 3);
    const Isa::V n = Isa::load(p - stride), s = Isa::load(p + stride);
    const Isa::V k128 = Isa::set1_8(128);
    const Isa::V lo = Isa::add16(
        Isa::add16(Isa::madd_u8s8(Isa::unpacklo8(c, w), r.lap_cw),
                   Isa::madd_u8s8(Isa::unpacklo8(e, n), r.lap_en)),
        Isa::madd_u8s8(Isa::unpacklo8(s, k128), r.lap_s));
    const Isa::V hi = Isa::add16(
        Isa::add16(Isa::madd_u8s8(Isa::unpackhi8(c, w), r.lap_cw),
                   Isa::madd_u8s8(Isa::unpackhi8(e, n), r.lap_en)),
        Isa::madd_u8s8(Isa::unpackhi8(s, k128), r.lap_s));
    return Isa::packus16(lo, hi);
  } else if constexpr (kind == DerivDx || kind == DerivDy) {
    const ptrdiff_t off = kind == DerivDx ? 3 : stride;
    const Isa::V a = Isa::load(p + off), b = Isa::load(p - off);
    const Isa::V ql = Isa::sub16(Isa::lo16(a), Isa::lo16(b));
    const Isa::V qh = Isa::sub16(Isa::hi16(a), Isa::hi16(b));
    return Isa::packus16(signed_bytes16(ql, r), signed_bytes16(qh, r));
  } else if constexpr (kind == DerivLap) {
    const Isa::V c = Isa::load(p), w = Isa::load(p - 3), e = Isa::load(p + 3);
    const Isa::V n = Isa::load(p - stride), s = Isa::load(p + stride);
    // 4 * 255 = 1020 and four neighbours of at most 255: within int16.
    const Isa::V sl = Isa::add16(Isa::add16(Isa::lo16(w), Isa::lo16(e)),
                                 Isa::add16(Isa::lo16(n), Isa::lo16(s)));
    const Isa::V sh = Isa::add16(Isa::add16(Isa::hi16(w), Isa::hi16(e)),
                                 Isa::add16(Isa::hi16(n), Isa::hi16(s)));
    const Isa::V ql = Isa::sub16(Isa::template slli16<2>(Isa::lo16(c)), sl);
    const Isa::V qh = Isa::sub16(Isa::template slli16<2>(Isa::hi16(c)), sh);
    return Isa::packus16(signed_bytes16(ql, r), signed_bytes16(qh, r));
  } else if constexpr (kind == DerivMagSqr && unit) {
    // At scale 1 the byte is min(255, dx^2 + dy^2): 255 as soon as |dx| or
    // |dy| reaches 16, so both are capped at 16 and squared in bytes.
    const Isa::V w = Isa::load(p - 3), e = Isa::load(p + 3);
    const Isa::V n = Isa::load(p - stride), s = Isa::load(p + stride);
    const Isa::V cap = Isa::set1_8(16);
    return Isa::small_squares(Isa::min_u8(Isa::absdiff_u8(e, w), cap),
                              Isa::min_u8(Isa::absdiff_u8(s, n), cap));
  } else {
    const Isa::V w = Isa::load(p - 3), e = Isa::load(p + 3);
    const Isa::V n = Isa::load(p - stride), s = Isa::load(p + stride);
    // (|dx|, |dy|) byte pairs, widened to 16-bit pairs whose madd is
    // dx^2 + dy^2 <= 130050 in int32.
    const Isa::V ax = Isa::absdiff_u8(e, w), ay = Isa::absdiff_u8(s, n);
    const Isa::V lo = Isa::unpacklo8(ax, ay), hi = Isa::unpackhi8(ax, ay);
    const Isa::V p0 = Isa::lo16(lo), p1 = Isa::hi16(lo), p2 = Isa::lo16(hi), p3 = Isa::hi16(hi);
    const Isa::V v0 = magnitude_bytes32<kind, unit>(Isa::madd16(p0, p0), r);
    const Isa::V v1 = magnitude_bytes32<kind, unit>(Isa::madd16(p1, p1), r);
    const Isa::V v2 = magnitude_bytes32<kind, unit>(Isa::madd16(p2, p2), r);
    const Isa::V v3 = magnitude_bytes32<kind, unit>(Isa::madd16(p3, p3), r);
    // v in 0..361: the signed packs give min(v, 255), the byte.
    return Isa::packus16(Isa::packs32(v0, v1), Isa::packs32(v2, v3));
  }
}

// Bytes i..i+kBytes-1 of a span; with blend, only those whose keep byte is
// set change (the grid bytes of a step above 1); with stream, d + i is
// aligned to kBytes and the bytes go around the cache.
template <KelvoImgDeriv kind, bool blend, bool unit, bool stream = false>
KELVO_DERIV_INLINE void put(const unsigned char* s, ptrdiff_t stride, unsigned char* d,
                            ptrdiff_t i, const Regs& r, Isa::V keep) {
  Isa::V v = chunk<kind, unit>(s + i, stride, r);
  if constexpr (blend) v = Isa::choose(keep, v, Isa::load(d + i));
  if constexpr (stream) {
    Isa::stream(d + i, v);
  } else {
    Isa::store(d + i, v);
  }
}

// One step of a span: kDerivStepBytes bytes from i, with a prefetch of the
// source row that comes from memory and, for stores through the cache, of
// the destination.
template <KelvoImgDeriv kind, bool blend, bool unit, bool stream>
KELVO_DERIV_INLINE void step(const unsigned char* s, ptrdiff_t stride, unsigned char* d,
                             ptrdiff_t i, const Regs& r, const Isa::V* keep, ptrdiff_t o,
                             ptrdiff_t period) {
  constexpr ptrdiff_t kB = Isa::kBytes, kPer = kDerivStepBytes / kB;
  // Only the row at the higher address is new to the cache, as rows_of walks
  // them (Dx reads only its centre row); the others were fetched for the
  // rows before.
  const ptrdiff_t up = stride < 0 ? -stride : stride;
  deriv_prefetch(s, i + kDerivPrefetchBytes + (kind == DerivDx ? 0 : up));
  if constexpr (!stream) deriv_prefetch(d, i + kDerivPrefetchBytes);
  const ptrdiff_t o_chunk = kB % period;
  for (ptrdiff_t c = 0; c < kPer; ++c) {
    put<kind, blend, unit, stream>(s, stride, d, i + c * kB, r, keep[o]);
    o = o + o_chunk >= period ? o + o_chunk - period : o + o_chunk;
  }
}

// Bytes 0..n-1 of a span (n >= kBytes) from the source bytes around s:
// kDerivStepBytes a step, then one more chunk at a time while a whole one is
// left, and the last chunk moved back to end at n (it rewrites a few bytes
// with the same values and reads nothing beyond the span's neighbours).
// With stream, the steps from a line boundary of d on store around the
// cache; the chunks before it and after the last step are stored as usual.
template <KelvoImgDeriv kind, bool blend, bool unit, bool stream>
KELVO_DERIV_INLINE void span(const unsigned char* s, ptrdiff_t stride, unsigned char* d,
                             ptrdiff_t n, const Regs& r, const Isa::V* keep, ptrdiff_t period) {
  constexpr ptrdiff_t kB = Isa::kBytes, kStep = kDerivStepBytes;
  ptrdiff_t i = 0, o = 0;  // o = i mod period
  if constexpr (stream) {
    static_assert(!blend, "a blend reads the destination");
    // The streamed lines start at a line boundary a whole chunk or more into
    // the span, so that the chunks before them end exactly there; and the
    // last chunk, moved back, must not reach into a streamed line either: a
    // cached store to a streamed line would fetch it back from memory.
    ptrdiff_t a = static_cast<ptrdiff_t>(-reinterpret_cast<uintptr_t>(d) & (kStep - 1));
    if (a < kB) a += kStep;
    if (a + kStep + kB <= n) {
      for (; i + kB <= a; i += kB) put<kind, false, unit>(s, stride, d, i, r, keep[0]);
      if (i < a) put<kind, false, unit>(s, stride, d, a - kB, r, keep[0]);
      for (i = a; i + kStep + kB <= n; i += kStep) {
        step<kind, false, unit, true>(s, stride, d, i, r, keep, 0, period);
      }
    }
  }
  const ptrdiff_t o_step = kStep % period;
  for (; i + kStep <= n; i += kStep) {
    step<kind, blend, unit, false>(s, stride, d, i, r, keep, o, period);
    o += o_step;
    if (o >= period) o -= period;
  }
  for (; i + kB <= n; i += kB) {
    put<kind, blend, unit>(s, stride, d, i, r, keep[o]);
    o = o + kB % period >= period ? o + kB % period - period : o + kB % period;
  }
  if (i < n) put<kind, blend, unit>(s, stride, d, n - kB, r, keep[(n - kB) % period]);
}

// Kept out of line so that no float operation of the rows moves across the
// caller's change of the rounding mode.
template <KelvoImgDeriv kind, bool unit>
__attribute__((noinline)) KELVO_DERIV_TARGET void rows_of(const DerivGrid& g,
                                                          const Regs& regs) {
  const Regs r = regs;  // a local copy stays in registers across the stores
  // keep[o]: which bytes of a chunk at span offset o (mod 3 * step) are grid
  // bytes, those of every step-th pixel.
  const ptrdiff_t period = 3 * g.step_x;
  Isa::V keep[3 * kDerivMaxBlendStep];
  if (g.step_x > 1) {
    deriv_keep_bytes(g.step_x, Isa::kBytes, reinterpret_cast<unsigned char*>(keep));
  }
  const ptrdiff_t n = ((g.cols - 1) * g.step_x + 1) * 3;
  // A destination far larger than the cache is written around it by the
  // forms that wait on memory (a few byte operations per byte: the unit
  // scales of Dx and Dy, and of Lap and MagSqr where bytes multiply-add):
  // the stores then need not fetch its lines first. The forms with more work
  // per byte measured a little slower with it.
  constexpr bool light =
      unit && kind != DerivMag && (Isa::kByteMadd || kind == DerivDx || kind == DerivDy);
  const bool stream =
      light && g.step_x == 1 && g.pass_bytes >= kStreamStoreBytes;
  // Rows toward higher addresses, as the hardware prefetchers expect: from
  // the last where the source's rows are stored top down (a negative stride).
  const bool reverse = g.src_stride < 0;
  for (ptrdiff_t k = 0; k < g.rows; ++k) {
    const ptrdiff_t j = reverse ? g.rows - 1 - k : k;
    const unsigned char* s =
        g.src + (g.src_row0 + j * g.step_y) * g.src_stride + g.src_col0 * 3;
    unsigned char* d = g.dst + (g.dst_row0 + j * g.step_y) * g.dst_stride + g.dst_col0 * 3;
    if (g.step_x > 1) {
      span<kind, true, unit, false>(s, g.src_stride, d, n, r, keep, period);
    } else if (stream) {
      span<kind, false, unit, true>(s, g.src_stride, d, n, r, keep, period);
    } else {
      span<kind, false, unit, false>(s, g.src_stride, d, n, r, keep, period);
    }
  }
  // Orders the streamed bytes before whatever the caller does next.
  if (stream) Isa::fence();
}

template <KelvoImgDeriv kind>
KELVO_DERIV_TARGET void rows(const DerivGrid& g, const Regs& r) {
  if (r.signed_unit || r.mag_unit) {
    rows_of<kind, true>(g, r);
  } else {
    rows_of<kind, false>(g, r);
  }
}

// True when mag_unit_bytes32 gives the definition's byte for every m of
// Mag at scale 1, checked once.
KELVO_DERIV_TARGET bool check_mag_unit() {
  alignas(32) int m[Isa::kBytes / 4];
  alignas(32) int v[Isa::kBytes / 4];
  for (int m0 = 0; m0 <= kDerivMaxMagSqr; m0 += Isa::kBytes / 4) {
    for (int i = 0; i < Isa::kBytes / 4; ++i) {
      m[i] = m0 + i <= kDerivMaxMagSqr ? m0 + i : kDerivMaxMagSqr;
    }
    Isa::store(reinterpret_cast<unsigned char*>(v),
               mag_unit_bytes32(Isa::load(reinterpret_cast<const unsigned char*>(m))));
    for (int i = 0; i < Isa::kBytes / 4; ++i) {
      // As the packs saturate.
      const int byte = v[i] < 0 ? 0 : v[i] > 255 ? 255 : v[i];
      if (byte != deriv_byte(DerivMag, m[i], 1.0f)) return false;
    }
  }
  return true;
}

bool mag_unit_proven() {
  static const bool proven = check_mag_unit();
  return proven;
}

// The form for the call in registers; false when there is none.
KELVO_DERIV_TARGET bool make_regs(KelvoImgDeriv kind, float scale, DerivForm* form, Regs* r) {
  const bool magnitude = kind == DerivMagSqr || kind == DerivMag;
  r->signed_unit = !magnitude && (scale == 1.0f || scale == -1.0f);
  r->mag_unit = scale == 1.0f && (kind == DerivMagSqr || (kind == DerivMag && mag_unit_proven()));
  if (r->signed_unit || (kind == DerivMag && r->mag_unit)) {
    *form = DerivForm{};  // the integer lanes need no form
    form->mode = DerivMagMode::kExceptions;
    form->negate = scale < 0.0f;
    form->n_max = deriv_q_max(kind);
  } else if (!prepare_deriv_form(kind, scale, form)) {
    return false;
  }
  r->negate = form->negate;
  r->clamp = form->n_max < deriv_q_max(kind);
  r->pre = form->shift != 0;
  r->post_shift = form->post != 0;
  const int sign = scale < 0.0f ? -1 : 1;
  r->lap_cw = Isa::set1_pair8(4 * sign, -sign);
  r->lap_en = Isa::set1_pair8(-sign, -sign);
  r->lap_s = Isa::set1_pair8(-sign, 1);
  r->n_max = Isa::set1_16(form->n_max);
  r->mul = Isa::set1_16(form->mul);
  r->shift = Isa::count(form->shift);
  r->post = Isa::count(form->post);
  r->scale = Isa::set1_ps(scale);
  r->scale_d = Isa::set1_pd(scale);
  r->mode = form->mode;
  r->thresholds = form->thresholds;
  r->exceptions = form->exceptions;
  r->exception_m = form->exception_m;
  r->exception_byte = form->exception_byte;
  return true;
}

// The kernel's entry: false (nothing written) when it has no exact form.
KELVO_DERIV_TARGET bool run_rows(const DerivGrid& g, const DerivMap& map) {
  // One whole chunk and a pixel to either side.
  constexpr ptrdiff_t kMinSpanPixels = Isa::kBytes / 3 + 1;
  const ptrdiff_t span_pixels = (g.cols - 1) * g.step_x + 1;
  if (g.step_x > kDerivMaxBlendStep || span_pixels < kMinSpanPixels) return false;
  DerivForm form;
  Regs r;
  if (!make_regs(map.kind, map.scale, &form, &r)) return false;
  const DerivRoundingScope rounding(r.mode == DerivMagMode::kRoundToZero);
  with_kind(map.kind, [&](auto k) { rows<decltype(k)::value>(g, r); });
  return true;
}

#ifdef KELVOIMG_TESTING
// Every q of the kind through the vector form: out[q - q_min]. At the unit
// scales the rows of Dx, Dy, Lap and MagSqr work from the source bytes rather
// than from q (the image tests cover those); here q goes through the 16-bit
// form of the signed kinds and MagSqr's float form.
template <KelvoImgDeriv kind>
__attribute__((noinline)) KELVO_DERIV_TARGET void map_all_of(const Regs& r,
                                                             unsigned char* out) {
  const int q_min = deriv_q_min(kind), q_max = deriv_q_max(kind);
  constexpr bool is_signed = kind == DerivDx || kind == DerivDy || kind == DerivLap;
  constexpr int lanes = is_signed ? Isa::kBytes / 2 : Isa::kBytes / 4;
  alignas(32) short q16[Isa::kBytes / 2];
  alignas(32) int q32[Isa::kBytes / 4];
  alignas(32) unsigned char bytes[Isa::kBytes];
  for (int q0 = q_min; q0 <= q_max; q0 += lanes) {
    for (int i = 0; i < lanes; ++i) {
      const int q = q0 + i <= q_max ? q0 + i : q_max;
      if constexpr (is_signed) q16[i] = static_cast<short>(q);
      else q32[i] = q;
    }
    // The same packs as the rows: each 128-bit half's lanes land in the
    // first bytes of that half.
    Isa::V v;
    if constexpr (is_signed) {
      const Isa::V t = signed_bytes16(Isa::load(reinterpret_cast<unsigned char*>(q16)), r);
      v = Isa::packus16(t, t);
    } else {
      const Isa::V m = Isa::load(reinterpret_cast<unsigned char*>(q32));
      const Isa::V t = kind == DerivMag && r.mag_unit ? magnitude_bytes32<kind, true>(m, r)
                                                      : magnitude_bytes32<kind, false>(m, r);
      const Isa::V w = Isa::packs32(t, t);
      v = Isa::packus16(w, w);
    }
    Isa::store(bytes, v);
    const int half = lanes * 16 / Isa::kBytes;  // lanes per 128-bit half
    for (int i = 0; i < lanes && q0 + i <= q_max; ++i) {
      out[q0 + i - q_min] = bytes[(i / half) * 16 + i % half];
    }
  }
}

KELVO_DERIV_TARGET bool map_all(KelvoImgDeriv kind, float scale, unsigned char* out) {
  DerivForm form;
  Regs r;
  if (!make_regs(kind, scale, &form, &r)) return false;
  const DerivRoundingScope rounding(r.mode == DerivMagMode::kRoundToZero);
  with_kind(kind, [&](auto k) { map_all_of<decltype(k)::value>(r, out); });
  return true;
}
#endif
