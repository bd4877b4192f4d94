#pragma once
// One HTTPS download with a streamed body (libcurl): the body is handed to a receiver chunk by
// chunk as the network delivers it, never held whole in memory.
//
// The transfer stays on HTTPS: certificates and host names are verified, and redirects (at most
// 10) to any other protocol are refused. A connection that cannot be made within the connect
// time-out, or a transfer slower than the low-speed limit for the low-speed time, fails; there
// is no limit on the total time (the file is large).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "common/expected.h"

namespace velunor::scan {

struct DownloadRequest {
  std::string url;
  // Trust only the certificates in this file instead of the system's store (loopback tests).
  std::optional<std::filesystem::path> ca_file;
  long connect_timeout_seconds = 30;
  long low_speed_bytes_per_second = 1024;
  long low_speed_seconds = 60;
};

// Receives the download. A returned text stops it and becomes its failure text.
class DownloadReceiver {
public:
  virtual ~DownloadReceiver() = default;
  // The final response (after redirects) has a success status. `length` is the body's size
  // when the response announced one.
  virtual std::optional<std::string> on_response(std::optional<uint64_t> length) = 0;
  virtual std::optional<std::string> on_chunk(std::span<const uint8_t> chunk) = 0;
};

struct DownloadFailure {
  enum class Stage {
    Request,  // no response, or a final status that is not a success (2xx)
    Response, // the receiver refused the response
    Body,     // the body could not be read to its end
    Chunk,    // the receiver refused a chunk
  };
  Stage stage;
  std::string text;
};

Expected<void, DownloadFailure> download(const DownloadRequest &request,
                                         DownloadReceiver &receiver);

} // namespace velunor::scan
