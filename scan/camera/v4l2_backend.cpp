/*
 * Finds and drives cameras through the Linux V4L2 interface. The backend scans the device
 * directory for videoN nodes and opens one as a V4l2Device, set to the best format it offers. The
 * device then runs in a fixed order: the format is set while idle, start() maps and queues the
 * driver's buffers, grab() takes filled buffers and copies out the newest, and stop() gives the
 * buffers back. System calls go through V4l2System, whose errno is read right after a failure,
 * before another call can change it.
 */
#include "scan/camera/v4l2_backend.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "scan/camera/camera.h"

namespace velunor::scan {

namespace {

// Passes calls straight to the kernel. open and ioctl are repeated when a signal interrupts them,
// so callers do not see EINTR from these two.
class KernelSystem final : public V4l2System {
public:
  int open(const std::filesystem::path &path, int flags) override {
    int fd;
    do
      fd = ::open(path.c_str(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
  }
  // Not repeated on EINTR: Linux has released the descriptor by then, and its number may already
  // belong to another file.
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void *argument) override {
    int result;
    do
      result = ::ioctl(fd, request, argument);
    while (result < 0 && errno == EINTR);
    return result;
  }
  // EINTR is left to the caller, which has to work out the remaining time before it waits again.
  int poll(int fd, short events, int timeout_ms, short &revents) override {
    pollfd entry{fd, events, 0};
    const int result = ::poll(&entry, 1, timeout_ms);
    revents = entry.revents;
    return result;
  }
  void *mmap(std::size_t length, int fd, off_t offset) override {
    // MAP_SHARED makes the driver's own buffer memory visible; a private mapping is not meant for
    // this.
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  }
  int munmap(void *address, std::size_t length) override { return ::munmap(address, length); }
};

std::string system_text(int error) { return std::strerror(error); }

std::string failed(std::string_view call, const std::string &path, int error) {
  return fmt::format("{} failed on {}: {}", call, path, system_text(error));
}

std::optional<PixelFormat> pixel_format_of(uint32_t fourcc) {
  switch (fourcc) {
  // Drivers use either code for JPEG-compressed frames, and both lead to the same decoder. The way
  // back is therefore ambiguous, which is why the device remembers the code its driver uses.
  case V4L2_PIX_FMT_MJPEG:
  case V4L2_PIX_FMT_JPEG:
    return PixelFormat::Mjpeg;
  case V4L2_PIX_FMT_YUYV:
    return PixelFormat::Yuyv;
  case V4L2_PIX_FMT_NV12:
    return PixelFormat::Nv12;
  case V4L2_PIX_FMT_RGB24:
    return PixelFormat::Rgb24;
  case V4L2_PIX_FMT_BGR24:
    return PixelFormat::Bgr24;
  default:
    return std::nullopt;
  }
}

std::string fourcc_text(uint32_t fourcc) {
  std::string text;
  // The first character sits in the lowest byte, so V4L2_PIX_FMT_YUYV reads "YUYV". Bytes that are
  // not printable ASCII become '?', which keeps error texts readable.
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = static_cast<char>((fourcc >> shift) & 0xff);
    text += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return text;
}

uint32_t rate_of(const v4l2_fract &interval) {
  // An interval without a numerator has no usable rate; 0 stands for unknown and avoids a division
  // by zero.
  if (interval.numerator == 0)
    return 0;
  // A rate is the inverse of the interval, rounded to nearest: 1001/30000 s gives (30000 + 500) /
  // 1001 = 30.
  return static_cast<uint32_t>((uint64_t{interval.denominator} + interval.numerator / 2) /
                               interval.numerator);
}

// A descriptor that closes itself.
class Descriptor {
public:
  // Takes over the descriptor. The shared pointer keeps the system alive until the descriptor has
  // been closed through it.
  Descriptor(std::shared_ptr<V4l2System> system, int fd) : system_(std::move(system)), fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      system_->close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }
  V4l2System &system() const { return *system_; }

private:
  std::shared_ptr<V4l2System> system_;
  int fd_;
};

uint32_t node_capabilities(const v4l2_capability &caps) {
  // `capabilities` describes the whole physical device, which may have several nodes;
  // `device_caps`, when the driver fills it in, describes just this node.
  return (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
}

std::string card_name(const v4l2_capability &caps) {
  const auto *card = reinterpret_cast<const char *>(caps.card);
  // The length is bounded by the array, so a name that fills it without a terminating zero is
  // still read correctly.
  return std::string(card, strnlen(card, sizeof caps.card));
}

// The frame rates the driver offers for one size, or {0} when it does not say.
std::vector<uint32_t> frame_rates(V4l2System &sys, int fd, uint32_t fourcc, uint32_t width,
                                  uint32_t height) {
  std::vector<uint32_t> rates;
  // The driver numbers its entries from 0; the first index it refuses ends the list.
  for (uint32_t i = 0;; ++i) {
    v4l2_frmivalenum interval{};
    interval.index = i;
    interval.pixel_format = fourcc;
    interval.width = width;
    interval.height = height;
    if (sys.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0)
      break;
    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      rates.push_back(rate_of(interval.discrete));
      continue;
    }
    // A range: its fastest and its slowest rate.
    rates.push_back(rate_of(interval.stepwise.min));
    // stepwise.min is the shortest interval and so the fastest rate. A range from 1/60 s to 1/5 s
    // yields 60 and 5; when both ends round to the same rate it is listed once.
    if (rate_of(interval.stepwise.max) != rates.back())
      rates.push_back(rate_of(interval.stepwise.max));
    break;
  }
  // The 0 keeps a size in the format list even when its rates are unknown, because the caller adds
  // one entry per rate.
  if (rates.empty())
    rates.push_back(0);
  return rates;
}

// The frame sizes the driver offers for one pixel format.
std::vector<std::pair<uint32_t, uint32_t>> frame_sizes(V4l2System &sys, int fd, uint32_t fourcc) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (uint32_t i = 0;; ++i) {
    v4l2_frmsizeenum size{};
    size.index = i;
    size.pixel_format = fourcc;
    if (sys.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0)
      break;
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      sizes.emplace_back(size.discrete.width, size.discrete.height);
      continue;
    }
    // A range: its largest and its smallest size.
    sizes.emplace_back(size.stepwise.max_width, size.stepwise.max_height);
    // A range whose ends are equal is listed as a single size.
    if (size.stepwise.min_width != size.stepwise.max_width ||
        size.stepwise.min_height != size.stepwise.max_height)
      sizes.emplace_back(size.stepwise.min_width, size.stepwise.min_height);
    // A range is described completely by its first entry, so there is nothing more to ask for.
    break;
  }
  if (sizes.empty()) {
    // The driver does not list sizes: ask what it makes of a very large request.
    v4l2_format probe{};
    probe.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    probe.fmt.pix.width = 16384;
    probe.fmt.pix.height = 16384;
    probe.fmt.pix.pixelformat = fourcc;
    probe.fmt.pix.field = V4L2_FIELD_ANY;
    // VIDIOC_TRY_FMT leaves the device's settings alone and writes back the nearest format the
    // driver can do. It may also swap the pixel format, and a size found for another layout must
    // not be listed under this one.
    if (sys.ioctl(fd, VIDIOC_TRY_FMT, &probe) == 0 && probe.fmt.pix.pixelformat == fourcc &&
        probe.fmt.pix.width > 0 && probe.fmt.pix.height > 0)
      sizes.emplace_back(probe.fmt.pix.width, probe.fmt.pix.height);
  }
  return sizes;
}

struct FormatList {
  std::vector<CameraFormat> formats;
  uint32_t jpeg_fourcc = V4L2_PIX_FMT_MJPEG; // how this driver names its JPEG frames
};

DeviceResult<FormatList> enumerate_formats(V4l2System &sys, int fd, const std::string &path) {
  FormatList list;
  bool has_mjpeg = false;
  for (uint32_t i = 0;; ++i) {
    v4l2_fmtdesc desc{};
    desc.index = i;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (sys.ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) {
      // EINVAL is the regular end of the list, and at index 0 it means an empty one. Another error
      // after the first entry also ends the list, keeping what was found; only at index 0 does it
      // fail the call.
      if (errno == EINVAL || i > 0)
        break;
      return velunor::unexpected(failed("VIDIOC_ENUM_FMT", path, errno));
    }
    const auto pixel = pixel_format_of(desc.pixelformat);
    // Layouts that cannot be converted to RGB are passed over, so the result may be empty without
    // being an error.
    if (!pixel)
      continue;
    if (*pixel == PixelFormat::Mjpeg) {
      if (has_mjpeg)
        continue; // a driver naming its JPEG frames both ways lists them once
      has_mjpeg = true;
      // Requests for JPEG frames have to use the code under which these sizes were listed.
      list.jpeg_fourcc = desc.pixelformat;
    }
    for (const auto &[width, height] : frame_sizes(sys, fd, desc.pixelformat))
      for (uint32_t rate : frame_rates(sys, fd, desc.pixelformat, width, height))
        list.formats.push_back({width, height, rate, *pixel});
  }
  return list;
}

struct MappedBuffer {
  void *address = nullptr;
  std::size_t length = 0;
};

// One open capture node. `streaming_` separates two states: formats change only while it is false,
// and frames can be taken only while it is true. `buffers_` is filled by start() and emptied by
// release_buffers(), and its positions match the driver's buffer indices.
class V4l2Device final : public CameraDevice {
public:
  V4l2Device(std::shared_ptr<V4l2System> system, int fd, std::string path, V4l2Options options)
      : fd_(std::move(system), fd), path_(std::move(path)), options_(std::move(options)) {}

  ~V4l2Device() override {
    // The descriptor is a member and closes only after this body, so the stream can still be
    // stopped and its buffers released through it.
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      sys().ioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
    }
    release_buffers();
  }

  DeviceResult<std::vector<CameraFormat>> formats() override {
    auto list = enumerate_formats(sys(), fd_.get(), path_);
    if (!list)
      return velunor::unexpected(list.error());
    // Kept for fourcc_of(), so that a later request names JPEG frames the way this driver does.
    jpeg_fourcc_ = list->jpeg_fourcc;
    return std::move(list->formats);
  }

  DeviceResult<void> set_format(const CameraFormat &wanted) override {
    // Callers of the interface get exactly the size and layout they asked for or an error; open()
    // uses the lenient form instead.
    return request_format(wanted, true);
  }

  // Asks the driver for a format. With `exact`, a driver that adjusts the request (another size
  // or layout) counts as a refusal; either way the device keeps what the driver chose.
  DeviceResult<void> request_format(const CameraFormat &wanted, bool exact) {
    // V4L2 drivers refuse a new format while buffers are allocated, so this is reported before the
    // driver is asked.
    if (streaming_)
      return velunor::unexpected(
          fmt::format("cannot change the format of {} while it streams", path_));
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = wanted.width;
    format.fmt.pix.height = wanted.height;
    format.fmt.pix.pixelformat = fourcc_of(wanted.pixel_format);
    format.fmt.pix.field = V4L2_FIELD_ANY;
    if (sys().ioctl(fd_.get(), VIDIOC_S_FMT, &format) != 0)
      return velunor::unexpected(failed("VIDIOC_S_FMT", path_, errno));
    // VIDIOC_S_FMT writes the driver's actual choice into `format`, so that is what gets recorded,
    // not the request.
    if (auto taken = take_format(format); !taken)
      return taken;
    // A rate of 0 means unknown, so the driver keeps the one it has.
    if (wanted.frame_rate > 0)
      set_frame_rate(wanted.frame_rate);
    // The frame rate is left out of the comparison; another rate does not count as a refusal.
    if (exact && (current_.width != wanted.width || current_.height != wanted.height ||
                  current_.pixel_format != wanted.pixel_format))
      return velunor::unexpected(
          fmt::format("{} chose {}x{} {} instead of {}x{} {}", path_, current_.width,
                      current_.height, pixel_format_name(current_.pixel_format), wanted.width,
                      wanted.height, pixel_format_name(wanted.pixel_format)));
    return {};
  }

  CameraFormat current_format() const override { return current_; }

  DeviceResult<void> start() override {
    // Starting twice is no error and leaves the running stream alone.
    if (streaming_)
      return {};
    // Streams in the format the driver really holds now.
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (sys().ioctl(fd_.get(), VIDIOC_G_FMT, &format) != 0)
      return velunor::unexpected(failed("VIDIOC_G_FMT", path_, errno));
    // This also refreshes the row stride that copy_out() attaches to frames.
    if (auto taken = take_format(format); !taken)
      return taken;

    v4l2_requestbuffers request{};
    request.count = options_.buffer_count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (sys().ioctl(fd_.get(), VIDIOC_REQBUFS, &request) != 0)
      return velunor::unexpected(failed("VIDIOC_REQBUFS", path_, errno));
    // Set as soon as the driver has allocated, so that each failure from here on gives the buffers
    // back.
    buffers_requested_ = true;
    if (request.count == 0) {
      release_buffers();
      return velunor::unexpected(fmt::format("{} gave no stream buffers", path_));
    }
    // The driver writes the number it really allocated into `request.count`, which may differ from
    // the number asked for.
    for (uint32_t i = 0; i < request.count; ++i) {
      v4l2_buffer buffer = make_buffer(i);
      if (sys().ioctl(fd_.get(), VIDIOC_QUERYBUF, &buffer) != 0)
        return abandon_start(failed("VIDIOC_QUERYBUF", path_, errno));
      void *address = sys().mmap(buffer.length, fd_.get(), buffer.m.offset);
      if (address == MAP_FAILED)
        return abandon_start(failed("mmap", path_, errno));
      // Appended in index order, so buffers_[i] is the mapping of driver buffer i. A failure
      // halfway leaves just the finished mappings here, and those are what abandon_start() unmaps.
      buffers_.push_back({address, buffer.length});
    }
    // The driver can only fill buffers that are queued, so all of them are handed over before the
    // stream is switched on.
    for (uint32_t i = 0; i < buffers_.size(); ++i) {
      v4l2_buffer buffer = make_buffer(i);
      if (sys().ioctl(fd_.get(), VIDIOC_QBUF, &buffer) != 0)
        return abandon_start(failed("VIDIOC_QBUF", path_, errno));
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (sys().ioctl(fd_.get(), VIDIOC_STREAMON, &type) != 0)
      return abandon_start(failed("VIDIOC_STREAMON", path_, errno));
    // Set last, so a failed start leaves the device idle and start() can be called again.
    streaming_ = true;
    return {};
  }

  DeviceResult<void> stop() override {
    std::optional<std::string> error;
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // A failure is only remembered: the buffers are released all the same, and the error is
      // returned at the end.
      if (sys().ioctl(fd_.get(), VIDIOC_STREAMOFF, &type) != 0)
        error = failed("VIDIOC_STREAMOFF", path_, errno);
      streaming_ = false;
    }
    // Without this the driver keeps the buffers tied to this descriptor, and opening the same
    // camera again (a switch to the camera already shown) fails with "Device or resource busy".
    release_buffers();
    if (error)
      return velunor::unexpected(*error);
    return {};
  }

  DeviceResult<RawFrame> grab() override {
    if (!streaming_)
      return velunor::unexpected(fmt::format("{} is not streaming", path_));
    // Fixed once for the whole call, so damaged frames and interrupted waits do not extend the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + options_.frame_timeout;
    std::optional<v4l2_buffer> newest;
    bool first_round = true;
    while (true) {
      uint32_t taken = 0;
      if (auto drained = take_ready_frames(newest, taken); !drained)
        return drained.error_result();
      // When every buffer was full the driver had nowhere to put new frames: what it holds may
      // be old, so wait for a fresh one instead.
      if (first_round && newest && taken >= buffers_.size()) {
        if (auto back = requeue(*newest); !back)
          return back.error_result();
        newest.reset();
      }
      // Later rounds follow a wait within this call, so their frames are fresh and are accepted
      // however many were taken.
      first_round = false;
      if (newest)
        break;
      if (auto waited = wait_for_frame(deadline); !waited)
        return waited.error_result();
    }
    return copy_out(*newest);
  }

private:
  // The result of a small step: success, or the text of its failure.
  struct Step {
    std::optional<std::string> error;
    explicit operator bool() const { return !error; }
    Unexpected<std::string> error_result() const { return velunor::unexpected(*error); }
  };

  // Takes every frame that is ready and keeps only the newest in `newest`; the others go back at
  // once. `taken` counts the buffers taken, damaged ones included.
  Step take_ready_frames(std::optional<v4l2_buffer> &newest, uint32_t &taken) {
    while (true) {
      // The index is only a placeholder; VIDIOC_DQBUF fills in which buffer it hands out.
      v4l2_buffer buffer = make_buffer(0);
      if (sys().ioctl(fd_.get(), VIDIOC_DQBUF, &buffer) != 0) {
        // The descriptor is opened with O_NONBLOCK, so this means that no further frame is ready,
        // not that something failed.
        if (errno == EAGAIN)
          return {};
        // Saved first, because putting the held buffer back makes another call that may change
        // errno.
        const int error = errno;
        if (newest)
          requeue(*newest);
        return {failed("VIDIOC_DQBUF", path_, error)};
      }
      ++taken;
      // Checked before the index is used to look up a mapping in copy_out().
      if (buffer.index >= buffers_.size())
        return {fmt::format("{} returned unknown stream buffer {}", path_, buffer.index)};
      // A frame marked as damaged or without data is skipped, but its buffer goes back at once so
      // the driver does not run short.
      if ((buffer.flags & V4L2_BUF_FLAG_ERROR) || buffer.bytesused == 0) {
        if (auto back = requeue(buffer); !back)
          return back;
        continue;
      }
      // The older frame is given back before it is replaced, so at most one good buffer is held at
      // a time.
      if (newest)
        if (auto back = requeue(*newest); !back)
          return back;
      newest = buffer;
    }
  }

  // Waits until the device has a frame ready (or a signal interrupts the wait), at most until
  // `deadline`.
  Step wait_for_frame(std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms and not an early timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return {timeout_text()};
    short revents = 0;
    const int ready = sys().poll(fd_.get(), POLLIN, static_cast<int>(left.count()), revents);
    if (ready < 0) {
      // Reported as success: grab() looks for frames again and, finding none, waits for the time
      // still left.
      if (errno == EINTR)
        return {};
      return {failed("poll", path_, errno)};
    }
    if (ready == 0)
      return {timeout_text()};
    // When POLLIN is set as well, a frame may still be ready, so it is read before the error
    // counts.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) && !(revents & POLLIN))
      return {fmt::format("{} stopped delivering frames", path_)};
    return {};
  }

  // The frame of a taken buffer, copied out; the buffer goes back to the driver.
  DeviceResult<RawFrame> copy_out(const v4l2_buffer &taken) {
    const MappedBuffer &mapped = buffers_[taken.index];
    // Never reads past the mapping, even if the driver reports more bytes than the buffer holds.
    const std::size_t used = std::min<std::size_t>(taken.bytesused, mapped.length);
    RawFrame frame;
    frame.format = current_.pixel_format;
    frame.width = current_.width;
    frame.height = current_.height;
    // Compressed data has no rows, so it carries no stride.
    frame.stride = current_.pixel_format == PixelFormat::Mjpeg ? 0 : bytes_per_line_;
    const auto *bytes = static_cast<const uint8_t *>(mapped.address);
    // Copied before the buffer is queued again, because from then on the driver may overwrite it.
    frame.data.assign(bytes, bytes + used);
    // If the buffer cannot be returned, the copied frame is dropped and the error is reported
    // instead.
    if (auto back = requeue(taken); !back)
      return back.error_result();
    return frame;
  }

  V4l2System &sys() const { return fd_.system(); }

  uint32_t fourcc_of(PixelFormat format) const {
    switch (format) {
    case PixelFormat::Mjpeg:
      // The code learned from this driver, or V4L2_PIX_FMT_MJPEG until one is known.
      return jpeg_fourcc_;
    case PixelFormat::Yuyv:
      return V4L2_PIX_FMT_YUYV;
    case PixelFormat::Nv12:
      return V4L2_PIX_FMT_NV12;
    case PixelFormat::Rgb24:
      return V4L2_PIX_FMT_RGB24;
    case PixelFormat::Bgr24:
      return V4L2_PIX_FMT_BGR24;
    }
    return 0;
  }

  // The type and memory kind have to match those of VIDIOC_REQBUFS, so the buffer calls all start
  // from here.
  v4l2_buffer make_buffer(uint32_t index) const {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    return buffer;
  }

  // Records the format the driver reports; fails when it is not one we can convert.
  DeviceResult<void> take_format(const v4l2_format &format) {
    const auto pixel = pixel_format_of(format.fmt.pix.pixelformat);
    // Leaves before a member is touched, so an unsupported format keeps the previously recorded
    // one.
    if (!pixel)
      return velunor::unexpected(fmt::format("{} delivers the unsupported pixel format {}", path_,
                                             fourcc_text(format.fmt.pix.pixelformat)));
    // The driver may answer with its other JPEG code, and the next request then uses that one.
    if (*pixel == PixelFormat::Mjpeg)
      jpeg_fourcc_ = format.fmt.pix.pixelformat;
    current_.width = format.fmt.pix.width;
    current_.height = format.fmt.pix.height;
    current_.pixel_format = *pixel;
    // The driver may pad its rows, so the stride is taken from its answer and not worked out from
    // the width.
    bytes_per_line_ = format.fmt.pix.bytesperline;
    return {};
  }

  // Asks for a frame rate; drivers that cannot set one keep theirs, which is no failure.
  void set_frame_rate(uint32_t rate) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Reading the parameters first shows whether the rate can be set at all, and keeps the other
    // fields as the driver has them.
    if (sys().ioctl(fd_.get(), VIDIOC_G_PARM, &parm) != 0 ||
        !(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME))
      return;
    // V4L2 takes the time per frame, the inverse of the rate: 30 frames per second is 1/30 s.
    parm.parm.capture.timeperframe = {1, rate};
    // The driver writes back the interval it settled on, so the recorded rate may differ from the
    // one requested.
    if (sys().ioctl(fd_.get(), VIDIOC_S_PARM, &parm) == 0)
      current_.frame_rate = rate_of(parm.parm.capture.timeperframe);
  }

  // Taken by value, because the driver may write into the structure and the caller's copy should
  // stay as it was.
  Step requeue(v4l2_buffer buffer) {
    if (sys().ioctl(fd_.get(), VIDIOC_QBUF, &buffer) != 0)
      return {failed("VIDIOC_QBUF", path_, errno)};
    return {};
  }

  std::string timeout_text() const {
    return fmt::format("no frame from {} within {} ms", path_, options_.frame_timeout.count());
  }

  // The text is built by the caller before this runs, so the calls made while releasing cannot
  // change the errno it reports.
  DeviceResult<void> abandon_start(std::string error) {
    release_buffers();
    return velunor::unexpected(std::move(error));
  }

  // Unmaps the stream buffers and hands them back to the driver.
  void release_buffers() {
    // Unmapped first, since a driver may refuse to free buffers that are still mapped.
    for (const MappedBuffer &buffer : buffers_)
      sys().munmap(buffer.address, buffer.length);
    buffers_.clear();
    // Together with the cleared list this makes a second call do nothing, so stop() followed by
    // the destructor is fine.
    if (buffers_requested_) {
      v4l2_requestbuffers request{};
      // A count of 0 tells the driver to free its buffers.
      request.count = 0;
      request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      request.memory = V4L2_MEMORY_MMAP;
      sys().ioctl(fd_.get(), VIDIOC_REQBUFS, &request);
      buffers_requested_ = false;
    }
  }

  Descriptor fd_;
  std::string path_;
  V4l2Options options_;
  CameraFormat current_;
  uint32_t bytes_per_line_ = 0;
  uint32_t jpeg_fourcc_ = V4L2_PIX_FMT_MJPEG;
  std::vector<MappedBuffer> buffers_;
  // Kept apart from `buffers_`, because the driver can hold buffers before the first one has been
  // mapped.
  bool buffers_requested_ = false;
  bool streaming_ = false;
};

// The N of a node named videoN, or none for any other name.
std::optional<uint32_t> node_index(std::string_view name) {
  constexpr std::string_view prefix = "video";
  if (!name.starts_with(prefix) || name.size() == prefix.size())
    return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  // from_chars alone would stop quietly at the first other character; this turns away names such
  // as "video1a".
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // A number too large for 32 bits, as in video4294967296, is reported as an error and counts as
  // no index.
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return index;
}

} // namespace

std::shared_ptr<V4l2System> kernel_v4l2_system() {
  // Created on the first call and shared by later callers; the initialisation of a local static is
  // thread-safe.
  static const std::shared_ptr<V4l2System> system = std::make_shared<KernelSystem>();
  return system;
}

V4l2Backend::V4l2Backend() : V4l2Backend(V4l2Options{}) {}

V4l2Backend::V4l2Backend(V4l2Options options, std::shared_ptr<V4l2System> system)
    : options_(std::move(options)), system_(std::move(system)) {}

std::optional<std::vector<CameraDeviceInfo>> V4l2Backend::list_devices() {
  std::error_code error;
  std::filesystem::directory_iterator entries(options_.device_dir, error);
  // No list at all means the directory could not be opened, while an empty list means it holds no
  // usable camera.
  if (error)
    return std::nullopt;
  std::vector<uint32_t> indices;
  for (const auto &entry : entries)
    if (auto index = node_index(entry.path().filename().string()))
      indices.push_back(*index);
  // Directory entries come in no particular order; sorting gives callers a stable one.
  std::sort(indices.begin(), indices.end());

  std::vector<CameraDeviceInfo> devices;
  for (uint32_t index : indices) {
    const std::string path = (options_.device_dir / fmt::format("video{}", index)).string();
    const int fd = system_->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // A node that cannot be opened is left out, so it does not hide the other cameras.
    if (fd < 0)
      continue;
    // Closes the node at the end of each round, including those cut short below.
    Descriptor node(system_, fd);
    v4l2_capability caps{};
    if (system_->ioctl(fd, VIDIOC_QUERYCAP, &caps) != 0)
      continue;
    // One camera may have further nodes, for instance for metadata, that do not deliver pictures.
    if (!(node_capabilities(caps) & V4L2_CAP_VIDEO_CAPTURE))
      continue;
    auto formats = enumerate_formats(*system_, fd, path);
    // A camera without a convertible format is not listed, as open() would turn it down too.
    if (!formats || formats->formats.empty())
      continue;
    devices.push_back({index, card_name(caps)});
  }
  return devices;
}

DeviceResult<std::unique_ptr<CameraDevice>> V4l2Backend::open(uint32_t index) {
  const std::string path = (options_.device_dir / fmt::format("video{}", index)).string();
  // O_NONBLOCK is what lets grab() empty the queue without blocking and keep to its own timeout;
  // O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = system_->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return velunor::unexpected(fmt::format("cannot open {}: {}", path, system_text(errno)));
  // From here on the device owns the descriptor, so the error returns below close it without
  // further steps.
  auto device = std::make_unique<V4l2Device>(system_, fd, path, options_);

  v4l2_capability caps{};
  if (system_->ioctl(fd, VIDIOC_QUERYCAP, &caps) != 0)
    return velunor::unexpected(failed("VIDIOC_QUERYCAP", path, errno));
  const uint32_t node_caps = node_capabilities(caps);
  if (!(node_caps & V4L2_CAP_VIDEO_CAPTURE))
    return velunor::unexpected(fmt::format("{} does not capture video", path));
  // Frames are taken only through mapped stream buffers, so a node that offers nothing but read()
  // cannot be used.
  if (!(node_caps & V4L2_CAP_STREAMING))
    return velunor::unexpected(fmt::format("{} does not support streaming", path));

  // Opened at the largest size the device offers; the driver may round it to one it can make.
  auto formats = device->formats();
  if (!formats)
    return velunor::unexpected(formats.error());
  const auto best = choose_best_format(*formats);
  if (!best)
    return velunor::unexpected(fmt::format(
        "{} offers none of the frame formats MJPEG, YUYV, NV12, RGB24 and BGR24", path));
  // Not exact, because a listed size may come from a range or a probe, and the driver's nearest
  // match is good enough to open with.
  if (auto set = device->request_format(*best, false); !set)
    return velunor::unexpected(set.error());
  return std::unique_ptr<CameraDevice>(std::move(device));
}

} // namespace velunor::scan
