#pragma once
// "Take Photo": the captured frame is saved, at the camera's full resolution and without any
// overlay, to a file chosen in a save dialog. The file name's extension decides the format
// (compared without regard to letter case): "png" gives PNG, "jpg" and "jpeg" give JPEG at
// quality 75; "bmp", "tif", "tiff" and "webp" are written too; any other extension is an error.
// Outcome in the log (target velunor_scan::gui): "📷 Photo saved to: {}" or
// "Failed to save photo: {}". A cancelled dialog does nothing.

#include <filesystem>
#include <string>

#include "app/gui/background_runner.h"
#include "app/gui/save_dialog.h"
#include "common/expected.h"
#include "scan/core/rgb_image.h"

namespace velunor::app {

inline constexpr int kPhotoJpegQuality = 75;

// "Save Photo", filters "PNG Image" (png) and "JPEG Image" (jpg, jpeg), default "photo.png".
SaveDialogRequest photo_dialog_request();

// Encodes the frame in the format of the path's extension and writes it atomically.
Expected<void, std::string> write_photo(const scan::RgbImage &frame,
                                        const std::filesystem::path &path);

// write_photo with the outcome logged.
void write_photo_and_log(const scan::RgbImage &frame, const std::filesystem::path &path);

// The handler's part after the capture (UI thread): opens the dialog and, once a file is chosen,
// writes the frame through `run_in_background`. Returns at once.
void save_photo(scan::RgbImage frame, SaveDialog &dialog,
                const BackgroundRunner &run_in_background);

} // namespace velunor::app
