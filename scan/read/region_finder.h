#pragma once
// Finds where barcodes may lie in a grey picture, without reading them: dark, finely structured
// patches (bars, Data Matrix cells) on lighter ground. Classical image processing on a reduced
// copy: black-hat, Otsu threshold, closing and opening, connected components filtered by size.
// Text and other print may give candidates too; the readers sort them out.

#include <cstdint>
#include <vector>

#include "scan/core/barcode_result.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

// Candidate regions in pixels of `gray`, without margin, sorted top to bottom, then left to
// right. Overlapping candidates of the two scales that were looked at are merged.
std::vector<PixelBox> find_code_regions(const GrayImage &gray);

} // namespace velunor::scan
