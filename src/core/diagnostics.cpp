// Failure reports and the class's coordinate checks.
#include <cstdio>

#include <kelvoimg.h>

int KelvoImg::Ierror(const char* message) const {
  std::fflush(stdout);
  std::fprintf(stderr, "Ierror: %s\n", message ? message : "");
  return -1;
}

int KelvoImg::Icheck(int, int) const { return 1; }

// The window test, in 64 bits so that an origin near the int limits cannot
// overflow the sums.
int KelvoImg::IcheckValid(int x, int y) const {
  const long long first_x = static_cast<long long>(origX) + minX;
  const long long last_x = static_cast<long long>(origX) + maxX;
  const long long first_y = static_cast<long long>(origY) + minY;
  const long long last_y = static_cast<long long>(origY) + maxY;
  if (x >= first_x && x <= last_x && y >= first_y && y <= last_y) return 1;
  Ierror("IcheckValid: out of the box....");
  return 0;
}

int KelvoImg::IcheckAll(int x, int y) const {
  if (!IcheckValid(x, y)) return 0;
  const long long column = static_cast<long long>(x) - origX;
  const long long row = static_cast<long long>(y) - origY;
  if (column >= 0 && column < width && row >= 0 && row < height) return 1;
  Ierror("IcheckAll: don't do that: range error");
  return 0;
}
