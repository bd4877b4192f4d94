#pragma once
// The picture file formats the program reads and writes, told apart by a file name's extension
// and checked against the first bytes of the content.

#include <optional>
#include <string_view>

namespace velunor::scan {

enum class PictureFormat { Png, Jpeg, Bmp, Gif, Tiff, WebP, Pnm };

// "PNG", "JPEG", "BMP", "GIF", "TIFF", "WebP", "PNM".
std::string_view picture_format_name(PictureFormat format);

// The format an extension names (without the dot, any letter case): png; jpg, jpeg, jpe, jfif;
// bmp, dib; gif; tif, tiff; webp; pbm, pgm, ppm, pnm. None for any other extension.
std::optional<PictureFormat> picture_format_from_extension(std::string_view extension);

// Whether the content begins as a file of that format does.
bool picture_content_matches(PictureFormat format, std::string_view head);

} // namespace velunor::scan
