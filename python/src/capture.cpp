// Library calls from Python: each call's reports are taken on its own
// thread through the engine's report sink (engine/reports.h), with the GIL
// let go. No descriptor and no lock is shared with other
// threads, so calls on several threads, and children forked at any time,
// each get their own reports.
#include "common.h"
#include "reports.h"

namespace kelvo {
namespace python {

py::object g_error;

namespace {
bool g_verbose = false;  // read and set with the GIL held
}  // namespace

bool verbose() { return g_verbose; }
void set_verbose(bool on) { g_verbose = on; }

int call_library(const std::function<int()>& call, engine::Failure* report) {
  const bool verbose = g_verbose;
  py::gil_scoped_release release;
  return engine::call_library(call, verbose, report);
}

void raise_report(const engine::Failure& report) {
  PyErr_SetString(report.kind == engine::FailureKind::kOutOfMemory ? PyExc_MemoryError : g_error.ptr(),
                  report.reason.c_str());
  throw py::error_already_set();
}

}  // namespace python
}  // namespace kelvo
