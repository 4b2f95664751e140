// Netpbm writer. Placeholder until IWrite is built.
#include <kelvoimg.h>

int KelvoImg::IWrite(const char*) { return Ierror("IWrite: not built yet"); }
