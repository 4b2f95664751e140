// Per-pixel finite differences. Placeholder until the operators are built.
#include <kelvoimg.h>

#define KELVO_STUB_INT(name) \
  int KelvoImg::name(int, int) const { return 0; }
#define KELVO_STUB_FLOAT(name) \
  float KelvoImg::name(int, int) const { return 0.0f; }
KELVO_STUB_INT(RDx) KELVO_STUB_INT(GDx) KELVO_STUB_INT(BDx)
KELVO_STUB_INT(RDy) KELVO_STUB_INT(GDy) KELVO_STUB_INT(BDy)
KELVO_STUB_INT(RDxx) KELVO_STUB_INT(GDxx) KELVO_STUB_INT(BDxx)
KELVO_STUB_INT(RDxy) KELVO_STUB_INT(GDxy) KELVO_STUB_INT(BDxy)
KELVO_STUB_INT(RDyy) KELVO_STUB_INT(GDyy) KELVO_STUB_INT(BDyy)
KELVO_STUB_INT(RLap) KELVO_STUB_INT(GLap) KELVO_STUB_INT(BLap)
KELVO_STUB_FLOAT(RMag) KELVO_STUB_FLOAT(GMag) KELVO_STUB_FLOAT(BMag)
KELVO_STUB_FLOAT(RMagSqr) KELVO_STUB_FLOAT(GMagSqr) KELVO_STUB_FLOAT(BMagSqr)
