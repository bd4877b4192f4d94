/*
 * Holds the process-wide choice of camera backend behind a mutex. Callers receive a shared
 * pointer, so a replaced backend lives on while someone holds it.
 */
#include "scan/camera/camera_backend.h"

#include <mutex>

#include "scan/camera/v4l2_backend.h"

namespace velunor::scan {

namespace {

std::mutex backend_mutex;
std::shared_ptr<CameraBackend> installed_backend; // null: the V4L2 backend

std::shared_ptr<CameraBackend> installed() {
  std::lock_guard lock(backend_mutex);
  return installed_backend;
}

// After the swap the parameter holds the former backend, possibly null, and is returned to the
// caller.
std::shared_ptr<CameraBackend> swap_installed(std::shared_ptr<CameraBackend> backend) {
  std::lock_guard lock(backend_mutex);
  installed_backend.swap(backend);
  return backend;
}

} // namespace

std::shared_ptr<CameraBackend> camera_backend() {
  if (auto backend = installed())
    return backend;
  // Created on first use and then kept, so later calls share one V4L2 backend.
  static const std::shared_ptr<CameraBackend> v4l2 = std::make_shared<V4l2Backend>();
  return v4l2;
}

void set_camera_backend(std::shared_ptr<CameraBackend> backend) {
  swap_installed(std::move(backend));
}

ScopedCameraBackend::ScopedCameraBackend(std::shared_ptr<CameraBackend> backend)
    : previous_(swap_installed(std::move(backend))) {}

// Nested scopes must end in reverse order, as each restores what it found.
ScopedCameraBackend::~ScopedCameraBackend() { swap_installed(std::move(previous_)); }

} // namespace velunor::scan
