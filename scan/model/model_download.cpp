/*
 * Runs one HTTPS transfer through libcurl and passes the body on as it arrives. While easy_perform
 * runs, it calls on_header and on_body, which share one Transfer with download. The first body
 * call, or download itself when no body came, goes through respond, which checks the status and
 * calls on_response before any on_chunk. A callback that wants to stop stores its reason in the
 * Transfer and returns a wrong byte count; download then reports that reason rather than libcurl's
 * own error.
 */
#include "scan/model/model_download.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "common/printable.h"
#include "scan/model/curl_library.h"

namespace velunor::scan {

namespace {

// A long because easy_setopt is variadic and reads numeric options as long; an int would be passed
// with the wrong type. The 1L and 2L literals below follow the same rule.
constexpr long kMaxRedirects = 10;

struct Transfer {
  const CurlLibrary *curl = nullptr;
  CURL *easy = nullptr;
  DownloadReceiver *receiver = nullptr;
  // Set just before on_response is called, so the receiver hears of the response once. It later
  // separates a Body failure from a Request failure.
  bool responded = false;
  std::optional<DownloadFailure> failure;
  std::string status_line; // of the last response seen, e.g. "HTTP/1.1 404 Not Found"
  std::string location;    // its Location header, if any
};

long response_code(const Transfer &t) {
  long code = 0;
  t.curl->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

bool is_success(long code) { return code >= 200 && code < 300; }

// A negative length means the response announced none; 0 is a real length and is passed on as
// such.
std::optional<uint64_t> announced_length(const Transfer &t) {
  curl_off_t length = -1;
  if (t.curl->easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0)
    return std::nullopt;
  return static_cast<uint64_t>(length);
}

// "404 Not Found" from "HTTP/1.1 404 Not Found" (the code alone when there is no reason).
std::string status_of(const Transfer &t) {
  std::string_view line = t.status_line;
  if (auto space = line.find(' '); space != std::string_view::npos) {
    line.remove_prefix(space + 1);
    if (!line.empty())
      return std::string(line);
  }
  return std::to_string(response_code(t));
}

std::string status_failure_text(const Transfer &t) {
  // The handle owns this string, so it is copied into the message while the handle is still alive.
  const char *url = nullptr;
  t.curl->easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
  return printable(fmt::format("HTTP status {} for {}", status_of(t), url ? url : "?"));
}

// The final response is known: check its status and tell the receiver. False stops the transfer.
bool respond(Transfer &t) {
  if (!is_success(response_code(t))) {
    t.failure = DownloadFailure{DownloadFailure::Stage::Request, status_failure_text(t)};
    return false;
  }
  t.responded = true;
  if (auto refused = t.receiver->on_response(announced_length(t))) {
    t.failure = DownloadFailure{DownloadFailure::Stage::Response, std::move(*refused)};
    return false;
  }
  return true;
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto &t = *static_cast<Transfer *>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  constexpr std::string_view kLocation = "location:";
  // A status line opens a new header block, so the previous Location is dropped. After a 302
  // followed by a 200, the redirect's target no longer counts as the current one.
  if (line.starts_with("HTTP/")) {
    t.status_line = line;
    t.location.clear();
  } else if (line.size() > kLocation.size() &&
             std::equal(kLocation.begin(), kLocation.end(), line.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
             })) {
    line.remove_prefix(kLocation.size());
    while (!line.empty() && line.front() == ' ')
      line.remove_prefix(1);
    t.location = line;
  }
  return size * count;
}

// libcurl skips the bodies of redirects it follows, so the first call here belongs to the final
// response. With zero bytes, returning 0 would count as success, hence the 1 when respond fails.
size_t on_body(char *data, size_t size, size_t count, void *user) {
  auto &t = *static_cast<Transfer *>(user);
  const size_t bytes = size * count;
  // Returning anything but `bytes` stops the transfer with a write error.
  if (!t.responded && !respond(t))
    return bytes == 0 ? 1 : 0;
  if (bytes == 0)
    return 0;
  // The span points into libcurl's buffer and is valid only during this call; a receiver that
  // needs the bytes later must copy them.
  if (auto refused = t.receiver->on_chunk({reinterpret_cast<const uint8_t *>(data), bytes})) {
    t.failure = DownloadFailure{DownloadFailure::Stage::Chunk, std::move(*refused)};
    return 0;
  }
  return bytes;
}

} // namespace

Expected<void, DownloadFailure> download(const DownloadRequest &request,
                                         DownloadReceiver &receiver) {
  using Stage = DownloadFailure::Stage;
  const auto library = curl_library();
  if (!library)
    return unexpected(DownloadFailure{Stage::Request, library.error()});
  const CurlLibrary &curl = **library;
  // The handle is released on every return path through the loaded library's own cleanup function.
  std::unique_ptr<CURL, decltype(curl.easy_cleanup)> easy(curl.easy_init(), curl.easy_cleanup);
  if (!easy)
    return unexpected(DownloadFailure{Stage::Request, "could not start an HTTP transfer"});

  Transfer t;
  t.curl = &curl;
  t.easy = easy.get();
  t.receiver = &receiver;
  // Starts empty so that a failed transfer for which libcurl wrote no detail falls back to
  // easy_strerror.
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string ca_file = request.ca_file ? request.ca_file->string() : std::string();

  CURL *e = easy.get();
  curl.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  // Signals are left on: libcurl then keeps SIGPIPE from a dropped TLS connection away from the
  // process while it works (its name resolver runs in a thread and needs no alarm signal).
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty())
    curl.easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  curl.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes_per_second);
  curl.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
  curl.easy_setopt(e, CURLOPT_USERAGENT, "velunor-scan");
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl.easy_perform(e);
  // Checked before the result code, because a stop requested by a callback also makes easy_perform
  // fail, with a write error that hides the real reason.
  if (t.failure)
    return unexpected(std::move(*t.failure));
  if (rc != CURLE_OK) {
    std::string text = printable(*error_text ? error_text : curl.easy_strerror(rc));
    // Still the redirect's code when its target was refused, e.g. 302. A request whose own URL is
    // not HTTPS has no response, so the code is 0 and libcurl's text stays.
    const long code = response_code(t);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400 && !t.location.empty())
      text = printable(fmt::format("redirect to {} refused: only HTTPS is allowed", t.location));
    // A success status was received before the body broke off: the response is there, only
    // its body failed.
    if (!t.responded && is_success(code) && !respond(t))
      return unexpected(std::move(*t.failure));
    // A 200 that breaks off halfway through its body is a Body failure; a host that cannot be
    // reached leaves code 0 and is a Request failure.
    return unexpected(DownloadFailure{t.responded ? Stage::Body : Stage::Request, text});
  }
  // on_body may never have run, so the status is checked here: a 404 without a body still fails,
  // and a 200 still reaches on_response.
  if (!t.responded && !respond(t)) // an empty body
    return unexpected(std::move(*t.failure));
  return {};
}

} // namespace velunor::scan
