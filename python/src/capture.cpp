// Library calls from Python: the tool's redirection of the standard streams
// (tools/kelvoimg/library_call.cpp), taken under one process-wide lock with
// the GIL let go, since descriptors 1 and 2 belong to the whole process.
#include <mutex>

#include "common.h"
#include "library_call.h"

namespace kelvo {
namespace python {

py::object g_error;

int call_library(const std::function<int()>& call, std::string* report) {
  static std::mutex streams;
  py::gil_scoped_release release;
  std::lock_guard<std::mutex> lock(streams);
  return kelvo::cli::call_library(call, report);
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
