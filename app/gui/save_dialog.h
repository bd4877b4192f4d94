#pragma once
// The save-file dialog behind a small interface, so that the photo and report exports can be
// driven by tests with a chosen path. The real one is Qt's QFileDialog: it is shown on the UI
// thread without blocking the window, and each request gets its own independent dialog.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velunor::app {

struct FileFilter {
  std::string name;                    // "PNG Image"
  std::vector<std::string> extensions; // without the dot: "png"
};

struct SaveDialogRequest {
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_name;                          // file name offered at first
  std::optional<std::filesystem::path> start_folder; // none: the dialog's own default
};

// Called once with the chosen path, or with nothing when the dialog was cancelled.
using SaveDialogDone = std::function<void(std::optional<std::filesystem::path>)>;

class SaveDialog {
public:
  virtual ~SaveDialog() = default;
  // Opens the dialog and returns without waiting for the user.
  virtual void ask(const SaveDialogRequest &request, SaveDialogDone done) = 0;
};

// QFileDialog without an owner window. Needs a QApplication (widgets); without one the request
// ends as cancelled and a warning is logged. Calls from another thread are moved to the UI thread;
// `done` runs on the UI thread.
class QtSaveDialog final : public SaveDialog {
public:
  void ask(const SaveDialogRequest &request, SaveDialogDone done) override;
};

} // namespace velunor::app
