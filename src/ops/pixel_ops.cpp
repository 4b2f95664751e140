// The 24 per-pixel operators: one channel's unscaled integer finite
// differences at one pixel, from a single formula per kind.
#include <kelvoimg.h>

#include <cmath>

namespace {

enum class Op { kDx, kDy, kDxx, kDxy, kDyy, kLap, kMagSqr };

// One channel's values around storage (col, row). Neighbours outside the
// storage are read from the nearest stored pixel, so no read leaves it; inside
// the storage every value is the plain one.
class Neighbourhood {
 public:
  Neighbourhood(const unsigned char* data, int width, int height, long long col,
                long long row, int channel)
      : data_(data), width_(width), height_(height), col_(col), row_(row),
        channel_(channel) {}

  int at(int dc, int dr) const {
    const long long c = clamp(col_ + dc, width_);
    const long long r = clamp(row_ + dr, height_);
    return data_[(r * width_ + c) * 3 + channel_];
  }

 private:
  static long long clamp(long long v, int size) {
    return v < 0 ? 0 : v > size - 1 ? size - 1 : v;
  }
  const unsigned char* data_;
  int width_, height_;
  long long col_, row_;
  int channel_;
};

template <Op op>
int difference(const Neighbourhood& p) {
  if constexpr (op == Op::kDx) return p.at(1, 0) - p.at(-1, 0);
  if constexpr (op == Op::kDy) return p.at(0, 1) - p.at(0, -1);
  if constexpr (op == Op::kDxx) return 2 * p.at(0, 0) - p.at(1, 0) - p.at(-1, 0);
  if constexpr (op == Op::kDyy) return 2 * p.at(0, 0) - p.at(0, 1) - p.at(0, -1);
  if constexpr (op == Op::kDxy) {
    return p.at(1, 1) - p.at(1, -1) - p.at(-1, 1) + p.at(-1, -1);
  }
  if constexpr (op == Op::kLap) {
    return 4 * p.at(0, 0) - p.at(1, 0) - p.at(-1, 0) - p.at(0, 1) - p.at(0, -1);
  }
  if constexpr (op == Op::kMagSqr) {
    const int dx = difference<Op::kDx>(p), dy = difference<Op::kDy>(p);
    return dx * dx + dy * dy;  // at most 2 * 255^2 = 130050
  }
}

}  // namespace

// Each operator converts (x, y) once, in 64 bits so that no int input can
// overflow, and answers 0 on an image without storage.
#define KELVO_PIXEL_OP(name, channel, op, type, finish)                            \
  type KelvoImg::name(int x, int y) const {                                       \
    if (!data || width < 1 || height < 1) return 0;                               \
    const Neighbourhood p(data, width, height, static_cast<long long>(x) - origX, \
                          static_cast<long long>(y) - origY, channel);             \
    return finish(difference<op>(p));                                             \
  }
#define KELVO_AS_INT(v) (v)
// s is an integer of at most 17 bits, exact in float, and the float square
// root is correctly rounded.
#define KELVO_AS_FLOAT(v) static_cast<float>(v)
#define KELVO_AS_ROOT(v) std::sqrt(static_cast<float>(v))
#define KELVO_PIXEL_OPS(kind, op, type, finish)   \
  KELVO_PIXEL_OP(R##kind, 0, op, type, finish) \
  KELVO_PIXEL_OP(G##kind, 1, op, type, finish) \
  KELVO_PIXEL_OP(B##kind, 2, op, type, finish)

KELVO_PIXEL_OPS(Dx, Op::kDx, int, KELVO_AS_INT)
KELVO_PIXEL_OPS(Dy, Op::kDy, int, KELVO_AS_INT)
KELVO_PIXEL_OPS(Dxx, Op::kDxx, int, KELVO_AS_INT)
KELVO_PIXEL_OPS(Dxy, Op::kDxy, int, KELVO_AS_INT)
KELVO_PIXEL_OPS(Dyy, Op::kDyy, int, KELVO_AS_INT)
KELVO_PIXEL_OPS(Lap, Op::kLap, int, KELVO_AS_INT)
KELVO_PIXEL_OPS(MagSqr, Op::kMagSqr, float, KELVO_AS_FLOAT)
KELVO_PIXEL_OPS(Mag, Op::kMagSqr, float, KELVO_AS_ROOT)
