#pragma once
// A save dialog that answers every request with the next preset choice (none: cancelled) and
// records the requests.

#include <filesystem>
#include <optional>
#include <vector>

#include "app/gui/save_dialog.h"

namespace velunor::testing {

class FakeDialog : public app::SaveDialog {
public:
  std::vector<std::optional<std::filesystem::path>> answers;
  std::vector<app::SaveDialogRequest> requests;

  void ask(const app::SaveDialogRequest &request, app::SaveDialogDone done) override {
    requests.push_back(request);
    std::optional<std::filesystem::path> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.erase(answers.begin());
    }
    done(answer);
  }
};

} // namespace velunor::testing
