// The picture camera's pictures: a folder's readable pictures in name order, and when none can
// be read, an error that names each file that failed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/gui/picture_camera.h"
#include "scan/picture/picture_codec.h"
#include "support/paths.h"

namespace fs = std::filesystem;
namespace vt = velunor::testing;
using velunor::app::load_camera_pictures;
using velunor::scan::RgbImage;

namespace {

// The width is the mark by which a test recognises a picture after loading. The function returns
// void because ASSERT_TRUE needs that; a failed encoding leaves only this helper, not the calling
// test.
void write_png(const fs::path &path, uint32_t width) {
  const auto bytes =
      velunor::scan::encode_picture(RgbImage(width, 4), velunor::scan::PictureFormat::Png);
  ASSERT_TRUE(bytes) << bytes.error();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // folder is loaded.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes->data()),
             static_cast<std::streamsize>(bytes->size()));
}

} // namespace

TEST(PictureCamera, FolderGivesItsReadablePicturesInNameOrder) {
  vt::TempDir dir;
  // Written before a.png, so that widths 5 then 7 below come from sorting by name, not from the
  // order of creation.
  write_png(dir.path() / "b.png", 7);
  write_png(dir.path() / "a.png", 5);
  std::ofstream(dir.path() / "c.png") << "not a picture";
  const auto pictures = load_camera_pictures(dir.path());
  ASSERT_TRUE(pictures) << pictures.error().message;
  // Fatal, since the indexing below needs both elements.
  ASSERT_EQ(pictures->size(), 2u);
  EXPECT_EQ((*pictures)[0].width, 5u);
  EXPECT_EQ((*pictures)[1].width, 7u);
}

TEST(PictureCamera, NoReadablePictureIsAnErrorNamingEachFile) {
  vt::TempDir dir;
  std::ofstream(dir.path() / "a.png") << "not a picture";
  // A directory despite its extension: it adds no cause, so only a.png is named below.
  fs::create_directory(dir.path() / "b.png");
  const auto pictures = load_camera_pictures(dir.path());
  ASSERT_FALSE(pictures);
  EXPECT_EQ(pictures.error().message,
            "no picture for the picture camera in " + dir.path().string());
  EXPECT_EQ(pictures.error().causes,
            std::vector<std::string>{"Cannot read image " + (dir.path() / "a.png").string()});

  // A path that does not exist is itself named as the cause.
  const auto missing = load_camera_pictures(dir.path() / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().causes,
            std::vector<std::string>{"Cannot read image " + (dir.path() / "missing.png").string()});
}
