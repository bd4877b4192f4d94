#pragma once
// The dynamic loader's last error, for the libraries loaded at run time (ONNX Runtime, libcurl).

#include <dlfcn.h>

#include <string>

namespace velunor::scan {

// What dlerror() says of the last failed dlopen or dlsym, or `fallback` when it says nothing.
inline std::string dl_error(const char *fallback) {
  const char *text = ::dlerror();
  return text ? std::string(text) : std::string(fallback);
}

} // namespace velunor::scan
