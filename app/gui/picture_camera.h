#pragma once
// The picture camera (scan/camera/picture_backend.h) fed from files, for trying the window without
// a camera (e.g. under Xvfb):
//
//   VELUNOR_FAKE_CAMERA=/path/to/picture.png velunor-scan
//   VELUNOR_FAKE_CAMERA=/path/to/folder      velunor-scan   # its pictures in name order
//
// When the variable is set, the program lists one camera, "Picture Camera" with device index 0,
// instead of the machine's cameras. It streams the pictures as they are: one picture shows all
// the time; the pictures of a folder take turns, each for three seconds. Files whose extension
// names no readable picture format are skipped.

#include <filesystem>
#include <vector>

#include "app/core/app_error.h"
#include "common/expected.h"
#include "scan/camera/picture_backend.h"
#include "scan/core/rgb_image.h"

namespace velunor::app {

inline constexpr const char *kFakeCameraVariable = "VELUNOR_FAKE_CAMERA";

// The pictures of a file or of a folder (name order). Fails when none can be read.
Expected<std::vector<scan::RgbImage>, AppError>
load_camera_pictures(const std::filesystem::path &source);

// When VELUNOR_FAKE_CAMERA is set and not empty, installs the picture camera for every later
// camera listing and opening. Fails when the variable names no readable picture.
Expected<void, AppError> install_picture_camera_from_environment();

} // namespace velunor::app
