// Netpbm reader. Placeholder until ILoad is built.
#include <kelvoimg.h>

int KelvoImg::ILoad(const char*) { return Ierror("ILoad: not built yet"); }
