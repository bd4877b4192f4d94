/*
 * Looks picture formats up in one table, which gives both their display name and the extensions
 * that select them, and recognises content by the signature at its start. The extension only picks
 * a format; the signature test is a separate step, made for a format already chosen.
 */
#include "scan/picture/picture_format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace velunor::scan {

namespace {

struct FormatInfo {
  PictureFormat format;
  std::string_view name;
  std::array<std::string_view, 4> extensions; // empty entries unused
};

constexpr std::array<FormatInfo, 7> kFormats = {{
    {PictureFormat::Png, "PNG", {"png"}},
    {PictureFormat::Jpeg, "JPEG", {"jpg", "jpeg", "jpe", "jfif"}},
    {PictureFormat::Bmp, "BMP", {"bmp", "dib"}},
    {PictureFormat::Gif, "GIF", {"gif"}},
    {PictureFormat::Tiff, "TIFF", {"tif", "tiff"}},
    {PictureFormat::WebP, "WebP", {"webp"}},
    {PictureFormat::Pnm, "PNM", {"pbm", "pgm", "ppm", "pnm"}},
}};

} // namespace

std::string_view picture_format_name(PictureFormat format) {
  for (const FormatInfo &info : kFormats)
    if (info.format == format)
      return info.name;
  return "unknown";
}

std::optional<PictureFormat> picture_format_from_extension(std::string_view extension) {
  std::string lower(extension);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An empty string would match the unused empty entries of the table and so come out as PNG, the
  // first row that has them.
  if (lower.empty())
    return std::nullopt;
  for (const FormatInfo &info : kFormats)
    if (std::find(info.extensions.begin(), info.extensions.end(), lower) != info.extensions.end())
      return info.format;
  return std::nullopt;
}

bool picture_content_matches(PictureFormat format, std::string_view head) {
  using namespace std::string_view_literals;
  switch (format) {
  case PictureFormat::Png:
    return head.starts_with("\x89PNG\r\n\x1a\n"sv);
  case PictureFormat::Jpeg:
    return head.starts_with("\xff\xd8\xff"sv);
  case PictureFormat::Bmp:
    return head.starts_with("BM"sv);
  case PictureFormat::Gif:
    return head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv);
  case PictureFormat::Tiff:
    // The sv suffix counts the zero byte as part of the literal; read as a plain C string, "MM\0*"
    // would end after two characters.
    return head.starts_with("II*\0"sv) || head.starts_with("MM\0*"sv);
  case PictureFormat::WebP:
    // The size test guards substr(8, 4), which throws when the data is shorter than 8 bytes. Bytes
    // 4 to 7, the RIFF size, are not compared.
    return head.size() >= 12 && head.starts_with("RIFF"sv) && head.substr(8, 4) == "WEBP"sv;
  case PictureFormat::Pnm:
    return head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6';
  }
  return false;
}

} // namespace velunor::scan
