#pragma once
// The two row records of the window's lists, as the program hands them over and reads them back.

#include <string>

namespace velunor::ui {

// One row of the Camera Scan code list.
struct DetectedCodeRow {
  std::string code; // the scanned code
  std::string name; // the product's trade name; empty when the lookup found nothing
  int count = 0;    // how many results of the scan carried this code

  bool operator==(const DetectedCodeRow &) const = default;
};

// One row of the Grid Scan result list; every field is text.
struct SheetCellRow {
  std::string number;      // position in the list, counted from 1
  std::string code;        // the scanned code
  std::string description; // the line shown on the card
  std::string status;      // "detected" from the controller; the card also knows "empty"

  bool operator==(const SheetCellRow &) const = default;
};

} // namespace velunor::ui
