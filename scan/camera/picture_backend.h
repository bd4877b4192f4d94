#pragma once
// A camera made of pictures held in memory: one device, "Picture Camera" with index 0, that
// streams its pictures as they are (RGB24 at the first picture's size). One picture shows all
// the time; several take turns, each for `turn`.

#include <chrono>
#include <memory>
#include <vector>

#include "scan/camera/camera_backend.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

inline constexpr const char *kPictureCameraName = "Picture Camera";
inline constexpr std::chrono::seconds kPictureCameraTurn{3};

// A backend with one device serving the pictures (at least one).
std::shared_ptr<CameraBackend>
make_picture_camera_backend(std::vector<RgbImage> pictures,
                            std::chrono::milliseconds turn = kPictureCameraTurn);

} // namespace velunor::scan
