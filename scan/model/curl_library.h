#pragma once
// libcurl, loaded when the first download starts instead of with the program. It and the
// libraries it brings (TLS, Kerberos, LDAP, SSH, ...) took about a fifth of the start-up of every
// scan, and only the model's download uses it.

#include <curl/curl.h>

#include <string>

#include "common/expected.h"

namespace velunor::scan {

// The functions of libcurl that the download calls.
struct CurlLibrary {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
};

// The system's libcurl, loaded and set up (curl_global_init) on the first call and kept for the
// life of the process; the reason when it cannot be loaded. Safe to call from several threads.
Expected<const CurlLibrary *, std::string> curl_library();

// The library in `file` (a name the dynamic loader looks up), loaded and kept, without the set-up.
Expected<CurlLibrary, std::string> load_curl_library(const char *file);

} // namespace velunor::scan
