// Library calls from Python: each call's reports are taken on its own
// thread through the library's report sink (tools/kelvoimg/library_call.cpp),
// with the GIL let go. No descriptor and no lock is shared with other
// threads, so calls on several threads, and children forked at any time,
// each get their own reports.
#include "common.h"
#include "library_call.h"

namespace kelvo {
namespace python {

py::object g_error;

int call_library(const std::function<int()>& call, std::string* report) {
  const bool verbose = kelvo::cli::verbose();  // read with the GIL held
  py::gil_scoped_release release;
  return kelvo::cli::call_library(call, report, verbose);
}

void raise_report(const std::string& report) {
  if (report.find("cannot allocate") != std::string::npos ||
      report.find("cannot copy storage") != std::string::npos) {
    PyErr_SetString(PyExc_MemoryError, report.c_str());
  } else {
    PyErr_SetString(g_error.ptr(), report.c_str());
  }
  throw py::error_already_set();
}

}  // namespace python
}  // namespace kelvo
