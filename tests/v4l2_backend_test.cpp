// The V4L2 backend against a simulated driver: listing, format enumeration, streaming with the
// newest frame, time limits and the release of stream buffers.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>

#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include "scan/camera/camera.h"
#include "scan/camera/v4l2_backend.h"
#include "support/paths.h"

using namespace velunor::scan;

namespace {

// Spacing of the offsets that QUERYBUF hands out and mmap turns back into a buffer index: buffer 3
// gets 12288, and 12288 / 4096 is 3 again. The offset is just a token, so buffers may be larger
// than this.
constexpr uint32_t kPage = 4096;

// One simulated device node with the state a driver keeps.
struct SimNode {
  // The first size and the first format also serve as the fallback when S_FMT is asked for
  // something not listed. Rates are frames per second and apply to all sizes of the format.
  struct Format {
    uint32_t fourcc;
    std::vector<std::pair<uint32_t, uint32_t>> sizes; // stepwise: {max, min}
    std::vector<uint32_t> rates;
    bool stepwise = false;
  };
  std::string card;
  uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::vector<Format> formats;
  uint32_t row_padding = 0; // bytes after each row of raw formats

  // The format last set through S_FMT. REQBUFS sizes the buffers from it, so it has to be set
  // first.
  v4l2_pix_format current{};
  // -1 means nobody holds buffers. REQBUFS sets it; freeing the buffers or closing that descriptor
  // resets it.
  int owner = -1; // the descriptor holding the stream buffers
  // mmap hands out addresses inside these vectors, so they are valid until the buffers are
  // released.
  std::vector<std::vector<uint8_t>> memory;
  std::deque<uint32_t> incoming; // queued for the next frames
  std::deque<uint32_t> done;     // filled, ready to dequeue
  // Flags and byte counts are kept by buffer index from the filling of a frame until DQBUF reports
  // them.
  std::map<uint32_t, uint32_t> done_flags;
  std::map<uint32_t, uint32_t> done_bytes;
  bool streaming = false;
  // Counts frames over the node's whole life, starting at 1; stopping or reopening the stream
  // doesn't reset it.
  uint32_t sequence = 0;
  bool frame_while_polling = true; // a frame arrives while poll waits
  // Holds frame sequence numbers, not buffer indexes.
  std::set<uint32_t> broken_frames;
  // When not zero, DQBUF fails with this error even if a frame is waiting.
  int dqbuf_errno = 0;
  // Grows only when the address still belongs to a buffer, so unmapping after the buffers were
  // freed isn't counted.
  int munmaps = 0;
  std::vector<v4l2_pix_format> set_formats;
};

// Stands in for the kernel behind the backend's system calls. Each descriptor leads to a path and
// from there to a node, whose buffers travel from incoming (QBUF) through fill() to done and out
// again (DQBUF). No thread runs: frames appear solely when a test calls deliver() or the backend
// polls, which keeps frame numbers predictable.
class SimDriver final : public V4l2System {
public:
  // A map keeps references to its elements valid while others are added, so tests can hold on to a
  // SimNode & after adding more nodes.
  std::map<std::string, SimNode> nodes;

  SimNode &node(const std::string &path) { return nodes.at(path); }

  // The driver fills `count` queued buffers with frames: pixel bytes hold the frame's sequence
  // number, row padding holds 0xEE.
  void deliver(const std::string &path, int count) {
    // Stops early once no buffer is queued, as a driver with nowhere to put a frame: with four
    // buffers queued, asking for ten frames yields four.
    SimNode &n = node(path);
    for (int i = 0; i < count && !n.incoming.empty(); ++i)
      fill(n);
  }

  // A path without a simulated node fails like a missing device, even if a file of that name
  // exists. Descriptors count up from 100 and are never reused, so using one after close() throws
  // from fds_.at() instead of reaching another node.
  int open(const std::filesystem::path &path, int) override {
    if (!nodes.count(path.string())) {
      errno = ENOENT;
      return -1;
    }
    const int fd = next_fd_++;
    fds_[fd] = path.string();
    return fd;
  }

  // Buffers are freed only if this descriptor owns them; closing a handle that was refused as busy
  // leaves the other one's stream running.
  int close(int fd) override {
    SimNode &n = node(fds_.at(fd));
    if (n.owner == fd)
      release(n);
    fds_.erase(fd);
    ++closes;
    return 0;
  }

  // Never sleeps: the time limit is ignored and 0, the time-out result, comes back at once. At
  // most one frame is made per call, and only if none is waiting, so frames delivered earlier are
  // seen first.
  int poll(int fd, short, int, short &revents) override {
    SimNode &n = node(fds_.at(fd));
    revents = 0;
    if (n.done.empty() && n.streaming && n.frame_while_polling && !n.incoming.empty())
      fill(n);
    if (n.done.empty())
      return 0;
    revents = POLLIN;
    return 1;
  }

  void *mmap(std::size_t, int fd, off_t offset) override {
    SimNode &n = node(fds_.at(fd));
    const auto index = static_cast<uint32_t>(offset / kPage);
    if (index >= n.memory.size()) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return n.memory[index].data();
  }

  // Runs through all nodes because the call carries no descriptor. An unknown address still
  // succeeds but leaves the counters alone.
  int munmap(void *address, std::size_t) override {
    for (auto &[path, n] : nodes)
      for (auto &buffer : n.memory)
        if (buffer.data() == address)
          ++n.munmaps;
    return 0;
  }

  // handle() returns an errno value or 0; this turns it into the -1 and errno convention of the
  // real call.
  int ioctl(int fd, unsigned long request, void *argument) override {
    SimNode &n = node(fds_.at(fd));
    const int error = handle(fd, n, request, argument);
    if (error == 0)
      return 0;
    errno = error;
    return -1;
  }

  int closes = 0;

private:
  static bool raw(uint32_t fourcc) { return fourcc != V4L2_PIX_FMT_MJPEG; }

  // Anything not named here counts as three bytes, which fits RGB24 and BGR24.
  static uint32_t bytes_per_pixel(uint32_t fourcc) {
    return fourcc == V4L2_PIX_FMT_YUYV ? 2 : fourcc == V4L2_PIX_FMT_GREY ? 1 : 3;
  }

  // Puts the next frame into the buffer queued longest. For the 4×2 RGB24 camera with 5 bytes of
  // padding a row is 17 bytes and the buffer 34: bytes 0 to 11 and 17 to 28 get the frame number.
  void fill(SimNode &n) {
    const uint32_t index = n.incoming.front();
    n.incoming.pop_front();
    const uint8_t seq = static_cast<uint8_t>(++n.sequence);
    auto &buffer = n.memory[index];
    // The whole buffer is marked first and the rows are then written over it, so 0xEE survives
    // just in the padding, where a reader that ignores bytesperline would pick it up.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    const uint32_t row = n.current.width * bytes_per_pixel(n.current.pixelformat);
    for (uint32_t y = 0; y < n.current.height; ++y)
      std::fill_n(buffer.begin() + y * n.current.bytesperline, row, seq);
    n.done_flags[index] = n.broken_frames.count(n.sequence) ? V4L2_BUF_FLAG_ERROR : 0;
    n.done_bytes[index] = n.current.sizeimage;
    n.done.push_back(index);
  }

  // Gives the device free for another descriptor. The format, the frame counter and the munmap
  // count stay.
  static void release(SimNode &n) {
    n.streaming = false;
    n.memory.clear();
    n.incoming.clear();
    n.done.clear();
    n.owner = -1;
  }

  const SimNode::Format *find_format(const SimNode &n, uint32_t fourcc) {
    for (const auto &format : n.formats)
      if (format.fourcc == fourcc)
        return &format;
    return nullptr;
  }

  // Returns 0 or the errno value of the failure. Queries are answered for any descriptor, while
  // setting the format and the buffer and stream requests are refused when another descriptor owns
  // the buffers.
  int handle(int fd, SimNode &n, unsigned long request, void *argument) {
    const bool busy = n.owner != -1 && n.owner != fd;
    switch (request) {
    case VIDIOC_QUERYCAP: {
      auto *caps = static_cast<v4l2_capability *>(argument);
      // Zeroing first terminates shorter names. A name of 32 bytes fills the field and leaves no
      // terminator, so the reader has to limit the length itself.
      std::memset(caps, 0, sizeof *caps);
      std::memcpy(caps->card, n.card.data(), std::min(n.card.size(), sizeof caps->card));
      // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in and describes this
      // very node.
      caps->capabilities = n.caps | V4L2_CAP_DEVICE_CAPS;
      caps->device_caps = n.caps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto *desc = static_cast<v4l2_fmtdesc *>(argument);
      // EINVAL past the last entry is how V4L2 ends an enumeration; sizes and intervals below end
      // the same way.
      if (desc->index >= n.formats.size())
        return EINVAL;
      desc->pixelformat = n.formats[desc->index].fourcc;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto *size = static_cast<v4l2_frmsizeenum *>(argument);
      const auto *format = find_format(n, size->pixel_format);
      if (!format)
        return EINVAL;
      if (format->stepwise) {
        // A stepwise range is a single answer at index 0. The fields are minimum, maximum and
        // step, first for width and then for height, while sizes holds the maximum first: {1280,
        // 720}, {160, 120} becomes 160, 1280, 16, 120, 720, 16.
        if (size->index > 0)
          return EINVAL;
        size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
        size->stepwise = {format->sizes[1].first,  format->sizes[0].first,  16,
                          format->sizes[1].second, format->sizes[0].second, 16};
        return 0;
      }
      if (size->index >= format->sizes.size())
        return EINVAL;
      size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      size->discrete = {format->sizes[size->index].first, format->sizes[size->index].second};
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto *interval = static_cast<v4l2_frmivalenum *>(argument);
      const auto *format = find_format(n, interval->pixel_format);
      if (!format || interval->index >= format->rates.size())
        return EINVAL;
      interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      // V4L2 gives the time per frame, so 30 frames per second is the fraction 1/30. The requested
      // size isn't looked at.
      interval->discrete = {1, format->rates[interval->index]};
      return 0;
    }
    // Acts as a driver without this request; the backend has to manage with S_FMT.
    case VIDIOC_TRY_FMT:
      return ENOTTY;
    case VIDIOC_S_FMT: {
      if (busy)
        return EBUSY;
      auto &pix = static_cast<v4l2_format *>(argument)->fmt.pix;
      const auto *format = find_format(n, pix.pixelformat);
      if (!format)
        format = &n.formats.front();
      // An unlisted size or pixel format is replaced, not refused, as V4L2 drivers do. The caller
      // learns what it got from the format written back.
      auto size = format->sizes.front();
      for (const auto &candidate : format->sizes)
        if (candidate.first == pix.width && candidate.second == pix.height)
          size = candidate;
      n.current = {};
      n.current.pixelformat = format->fourcc;
      n.current.width = size.first;
      n.current.height = size.second;
      // Compressed frames have no fixed row length, hence 0. Their sizeimage is one byte per
      // pixel, 921600 for 1280×720.
      n.current.bytesperline =
          raw(format->fourcc) ? size.first * bytes_per_pixel(format->fourcc) + n.row_padding : 0;
      n.current.sizeimage =
          raw(format->fourcc) ? n.current.bytesperline * size.second : size.first * size.second;
      pix = n.current;
      n.set_formats.push_back(n.current);
      return 0;
    }
    case VIDIOC_G_FMT:
      static_cast<v4l2_format *>(argument)->fmt.pix = n.current;
      return 0;
    case VIDIOC_G_PARM:
      // Announces that the frame rate can be set; S_PARM then accepts any rate without changing
      // anything.
      static_cast<v4l2_streamparm *>(argument)->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      return 0;
    case VIDIOC_S_PARM:
      return 0;
    case VIDIOC_REQBUFS: {
      if (busy)
        return EBUSY;
      auto *request_buffers = static_cast<v4l2_requestbuffers *>(argument);
      // A count of 0 frees the buffers, and with them the ownership of the device.
      if (request_buffers->count == 0) {
        release(n);
        return 0;
      }
      // Existing buffers have to be freed with a count of 0 before new ones are requested, even by
      // their owner.
      if (!n.memory.empty())
        return EBUSY;
      n.memory.assign(request_buffers->count, std::vector<uint8_t>(n.current.sizeimage));
      n.owner = fd;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto *buffer = static_cast<v4l2_buffer *>(argument);
      if (busy || buffer->index >= n.memory.size())
        return EINVAL;
      buffer->length = n.current.sizeimage;
      buffer->m.offset = buffer->index * kPage;
      return 0;
    }
    case VIDIOC_QBUF: {
      auto *buffer = static_cast<v4l2_buffer *>(argument);
      if (busy || buffer->index >= n.memory.size())
        return EINVAL;
      n.incoming.push_back(buffer->index);
      return 0;
    }
    case VIDIOC_DQBUF: {
      if (busy)
        return EINVAL;
      // The forced error comes before the check for an empty queue, so it doesn't matter whether a
      // frame is waiting.
      if (n.dqbuf_errno)
        return n.dqbuf_errno;
      if (n.done.empty())
        return EAGAIN;
      auto *buffer = static_cast<v4l2_buffer *>(argument);
      buffer->index = n.done.front();
      n.done.pop_front();
      buffer->flags = n.done_flags[buffer->index];
      buffer->bytesused = n.done_bytes[buffer->index];
      return 0;
    }
    case VIDIOC_STREAMON:
      if (busy || n.memory.empty())
        return EINVAL;
      n.streaming = true;
      return 0;
    case VIDIOC_STREAMOFF:
      if (busy)
        return EINVAL;
      // Both queues are emptied, but memory and owner stay: the device remains busy for others
      // until REQBUFS with count 0 or close().
      n.streaming = false;
      n.incoming.clear();
      n.done.clear();
      return 0;
    default:
      return ENOTTY;
    }
  }

  int next_fd_ = 100;
  std::map<int, std::string> fds_;
};

// Gives each test an empty device folder and a driver without nodes. The backend gets the folder,
// while the driver answers for paths in it, so a file and a simulated node can also exist without
// each other.
class V4l2BackendTest : public ::testing::Test {
protected:
  // A node file in the device folder and its simulated driver.
  SimNode &add_node(const std::string &name, SimNode node) {
    std::ofstream(dir_.path() / name).put('\n');
    const std::string path = (dir_.path() / name).string();
    driver_->nodes[path] = std::move(node);
    return driver_->nodes[path];
  }
  std::string path(const std::string &name) const { return (dir_.path() / name).string(); }
  // Reads timeout_ at the time of the call, so a test has to change it before opening the camera.
  // The last option, 4, is the number of stream buffers the tests count. All backends of a test
  // share the one driver.
  std::shared_ptr<V4l2Backend> backend() const {
    return std::make_shared<V4l2Backend>(V4l2Options{dir_.path(), timeout_, 4}, driver_);
  }
  // A 4×2 RGB24 camera whose rows carry 5 bytes of padding.
  SimNode rgb_camera() const {
    SimNode node;
    node.card = "Document Camera";
    node.formats = {{V4L2_PIX_FMT_RGB24, {{4, 2}}, {30}}};
    node.row_padding = 5;
    return node;
  }

  velunor::testing::TempDir dir_;
  std::shared_ptr<SimDriver> driver_ = std::make_shared<SimDriver>();
  std::chrono::milliseconds timeout_{3000};
};

// A failed ASSERT leaves this helper, not the calling test. The comparison wants exactly 24 equal
// bytes, so a single 0xEE from the row padding fails it.
void expect_frame_number(const ScanResult<RgbImage> &frame, uint8_t number) {
  ASSERT_TRUE(frame) << frame.error().to_string();
  ASSERT_EQ(frame->width, 4u);
  ASSERT_EQ(frame->height, 2u);
  EXPECT_EQ(frame->pixels, std::vector<uint8_t>(4 * 2 * 3, number));
}

} // namespace

TEST_F(V4l2BackendTest, ListsCaptureNodesWithConvertibleFormatsByCardName) {
  SimNode webcam;
  webcam.card = "HD Webcam: HD Webcam";
  webcam.formats = {{V4L2_PIX_FMT_MJPEG, {{1280, 720}}, {30}}};
  add_node("video0", webcam);
  SimNode metadata = webcam; // the metadata node a UVC camera adds under the same name
  metadata.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  add_node("video1", metadata);
  SimNode infrared;
  infrared.card = "IR Camera";
  infrared.formats = {{V4L2_PIX_FMT_GREY, {{640, 360}}, {15}}};
  add_node("video2", infrared);
  SimNode document;
  document.card = std::string(32, 'D'); // a card name filling the whole field, no terminator
  document.formats = {{V4L2_PIX_FMT_YUYV, {{2592, 1944}}, {5}}};
  add_node("video10", document);
  std::ofstream(dir_.path() / "video3").put('\n'); // a node that cannot be opened
  for (const char *other : {"video", "videoX", "video1a", "media0"})
    std::ofstream(dir_.path() / other).put('\n');

  const auto devices = backend()->list_devices();
  ASSERT_TRUE(devices);
  // The metadata node lacks the capture capability and the infrared camera offers just grey, so
  // neither is listed.
  EXPECT_EQ(*devices, (std::vector<CameraDeviceInfo>{{0, "HD Webcam: HD Webcam"},
                                                     {10, std::string(32, 'D')}}));
  // The four are video0, video1, video2 and video10; opening video3 fails, which leaves nothing to
  // close.
  EXPECT_EQ(driver_->closes, 4); // every node opened for the query is closed again
}

TEST_F(V4l2BackendTest, FormatsListEverySizeAndRateOfEachConvertibleFormat) {
  SimNode node;
  node.card = "Webcam";
  node.formats = {{V4L2_PIX_FMT_MJPEG, {{640, 480}, {1920, 1080}}, {30, 15}},
                  {V4L2_PIX_FMT_GREY, {{640, 480}}, {30}},
                  {V4L2_PIX_FMT_YUYV, {{1280, 720}, {160, 120}}, {10}, true}};
  add_node("video0", node);
  auto device = backend()->open(0);
  ASSERT_TRUE(device) << device.error();
  const auto formats = (*device)->formats();
  ASSERT_TRUE(formats) << formats.error();
  using F = CameraFormat;
  // The order is the driver's: format, then size, then rate. Grey is left out, and the stepwise
  // range appears as its two ends, largest first.
  EXPECT_EQ(*formats, (std::vector<F>{{640, 480, 30, PixelFormat::Mjpeg},
                                      {640, 480, 15, PixelFormat::Mjpeg},
                                      {1920, 1080, 30, PixelFormat::Mjpeg},
                                      {1920, 1080, 15, PixelFormat::Mjpeg},
                                      {1280, 720, 10, PixelFormat::Yuyv},
                                      {160, 120, 10, PixelFormat::Yuyv}}));
  // Opened at the largest size.
  EXPECT_EQ((*device)->current_format().width, 1920u);
  EXPECT_EQ((*device)->current_format().pixel_format, PixelFormat::Mjpeg);
}

TEST_F(V4l2BackendTest, NodesThatCannotServeAreRefusedAtOpening) {
  SimNode grey;
  grey.card = "IR Camera";
  grey.formats = {{V4L2_PIX_FMT_GREY, {{640, 360}}, {15}}};
  add_node("video0", grey);
  SimNode no_streaming = rgb_camera();
  no_streaming.caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
  add_node("video1", no_streaming);
  SimNode metadata = rgb_camera();
  metadata.caps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  add_node("video2", metadata);

  struct Case {
    uint32_t index;
    std::string text;
  } cases[] = {
      {0, path("video0") + " offers none of the frame formats MJPEG, YUYV, NV12, RGB24 and BGR24"},
      {1, path("video1") + " does not support streaming"},
      {2, path("video2") + " does not capture video"},
      {7, "cannot open " + path("video7") + ": No such file or directory"},
  };
  // Going through open_camera checks the text as callers of the public interface get it.
  for (const Case &c : cases) {
    auto camera = open_camera(backend(), c.index);
    ASSERT_FALSE(camera);
    EXPECT_EQ(camera.error(), ScanError::camera(c.text));
  }
  // The three existing nodes are closed again after the refusal; index 7 was never opened.
  EXPECT_EQ(driver_->closes, 3);
}

TEST_F(V4l2BackendTest, CaptureReturnsTheNewestFrameAndGivesTheOthersBack) {
  SimNode &node = add_node("video0", rgb_camera());
  auto camera = open_camera(backend(), 0);
  ASSERT_TRUE(camera) << camera.error().to_string();
  ASSERT_TRUE(start_camera(*camera));
  // Starting queues all four buffers, so the driver can fill four frames before one is fetched.
  EXPECT_EQ(node.incoming.size(), 4u);

  driver_->deliver(path("video0"), 2); // frames 1 and 2 wait
  // Frame 1 is older and is dropped in favour of frame 2.
  expect_frame_number(capture_frame(*camera), 2);
  EXPECT_EQ(node.incoming.size(), 4u); // both buffers are back with the driver
  driver_->deliver(path("video0"), 1);
  expect_frame_number(capture_frame(*camera), 3);
  // Nothing waiting: the next frame is awaited.
  expect_frame_number(capture_frame(*camera), 4);
}

TEST_F(V4l2BackendTest, AFullQueueIsOldSoAFreshFrameIsAwaited) {
  SimNode &node = add_node("video0", rgb_camera());
  auto camera = open_camera(backend(), 0);
  ASSERT_TRUE(camera);
  ASSERT_TRUE(start_camera(*camera));
  // Every buffer filled long ago; the driver had nowhere to put newer frames.
  driver_->deliver(path("video0"), 4);
  // With all four buffers filled, even frame 4 may be stale, so the result is 5, made during poll.
  // While a buffer is still free, as in the test before, the newest waiting frame is taken.
  expect_frame_number(capture_frame(*camera), 5);
  EXPECT_EQ(node.incoming.size(), 4u);
}

TEST_F(V4l2BackendTest, DamagedFramesAreSkipped) {
  SimNode &node = add_node("video0", rgb_camera());
  node.broken_frames = {2};
  auto camera = open_camera(backend(), 0);
  ASSERT_TRUE(camera);
  ASSERT_TRUE(start_camera(*camera));
  driver_->deliver(path("video0"), 2);
  // Frame 2 is newer but carries the error flag, so the intact frame 1 is returned instead of
  // waiting for a third. Both buffers go back to the driver.
  expect_frame_number(capture_frame(*camera), 1);
  EXPECT_EQ(node.incoming.size(), 4u);
}

TEST_F(V4l2BackendTest, AStalledCameraFailsAfterTheTimeLimit) {
  SimNode &node = add_node("video0", rgb_camera());
  // No frame is delivered and none appears during poll, so the stream runs without ever producing
  // one.
  node.frame_while_polling = false;
  timeout_ = std::chrono::milliseconds(250);
  auto camera = open_camera(backend(), 0);
  ASSERT_TRUE(camera);
  ASSERT_TRUE(start_camera(*camera));
  const auto frame = capture_frame(*camera);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().to_string(),
            "Camera error: no frame from " + path("video0") + " within 250 ms");
}

TEST_F(V4l2BackendTest, DeviceErrorsCarryTheSystemText) {
  SimNode &node = add_node("video0", rgb_camera());
  auto camera = open_camera(backend(), 0);
  ASSERT_TRUE(camera);
  // Capturing before the start is an error of its own, and the camera can still be started
  // afterwards.
  const auto not_started = capture_frame(*camera);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().to_string(),
            "Camera error: " + path("video0") + " is not streaming");
  ASSERT_TRUE(start_camera(*camera));
  node.dqbuf_errno = ENODEV; // unplugged
  const auto frame = capture_frame(*camera);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().to_string(),
            "Camera error: VIDIOC_DQBUF failed on " + path("video0") + ": No such device");
}

TEST_F(V4l2BackendTest, StopReleasesTheBuffersSoTheSameCameraOpensAgain) {
  SimNode &node = add_node("video0", rgb_camera());
  auto first = open_camera(backend(), 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(start_camera(*first));

  // While the first handle streams, the device is busy for anyone else.
  auto blocked = open_camera(backend(), 0);
  ASSERT_FALSE(blocked);
  // The refusal comes from S_FMT, the first request that checks the owner. Closing the refused
  // handle doesn't disturb the first one's buffers.
  EXPECT_EQ(blocked.error().to_string(),
            "Camera error: VIDIOC_S_FMT failed on " + path("video0") + ": Device or resource busy");

  ASSERT_TRUE(stop_camera(*first));
  EXPECT_EQ(node.owner, -1);
  // Four counted calls also show the order: the buffers were unmapped while the driver still held
  // them, before they were freed.
  EXPECT_EQ(node.munmaps, 4);
  auto second = open_camera(backend(), 0); // the first handle is still open
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_TRUE(start_camera(*second)) << "stopped stream still holds the device";
  // Number 1 is right although this is the second stream: the first one never got a frame, and the
  // counter runs on across streams.
  expect_frame_number(capture_frame(*second), 1);
  // Stopping twice is harmless.
  EXPECT_TRUE(stop_camera(*second));
  EXPECT_TRUE(stop_camera(*second));
}

TEST_F(V4l2BackendTest, ReleasingAStreamingCameraFreesTheDevice) {
  SimNode &node = add_node("video0", rgb_camera());
  {
    // The camera goes out of scope without stop_camera(), so its destruction alone has to end the
    // stream, unmap the four buffers and close the descriptor.
    auto camera = open_camera(backend(), 0);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(start_camera(*camera));
    EXPECT_TRUE(node.streaming);
  }
  EXPECT_FALSE(node.streaming);
  EXPECT_EQ(node.owner, -1);
  EXPECT_EQ(node.munmaps, 4);
  EXPECT_EQ(driver_->closes, 1);
}
