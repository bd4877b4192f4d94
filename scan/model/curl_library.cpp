#include "scan/model/curl_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "scan/model/dl_error.h"

namespace velunor::scan {

namespace {

// The name under which libcurl's package installs the library the headers belong to.
constexpr const char *kCurlFile = "libcurl.so.4";

// The function `name` of the library into `slot`; the first name not found goes to `missing`.
template <class Function>
void bind(void *handle, const char *name, Function &slot, std::string &missing) {
  slot = reinterpret_cast<Function>(::dlsym(handle, name));
  if (slot == nullptr && missing.empty())
    missing = name;
}

} // namespace

Expected<CurlLibrary, std::string> load_curl_library(const char *file) {
  ::dlerror();
  // Never closed: libcurl's global set-up must outlive every transfer.
  void *handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr)
    return unexpected(fmt::format("libcurl could not be loaded: {}", dl_error(file)));
  CurlLibrary lib;
  std::string missing;
  bind(handle, "curl_global_init", lib.global_init, missing);
  bind(handle, "curl_easy_init", lib.easy_init, missing);
  bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  bind(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  bind(handle, "curl_easy_perform", lib.easy_perform, missing);
  bind(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  if (!missing.empty())
    return unexpected(fmt::format("libcurl could not be loaded: {} has no {}", file, missing));
  return lib;
}

Expected<const CurlLibrary *, std::string> curl_library() {
  static const Expected<CurlLibrary, std::string> loaded =
      []() -> Expected<CurlLibrary, std::string> {
    auto library = load_curl_library(kCurlFile);
    if (library && library->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return unexpected(std::string("libcurl could not be set up"));
    return library;
  }();
  if (!loaded)
    return unexpected(loaded.error());
  return &*loaded;
}

} // namespace velunor::scan
