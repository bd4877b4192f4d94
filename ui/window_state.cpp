#include "ui/window_state.h"

namespace velunor::ui {

WindowState::WindowState(QObject *parent) : QObject(parent) {}

void WindowState::set_camera_names(const QStringList &names) {
  // A new list is always announced: the combo boxes rebuild their entries from it.
  camera_names_ = names;
  emit camera_names_changed();
}

void WindowState::set_selected_camera(int position) {
  if (position == selected_camera_) {
    return;
  }
  selected_camera_ = position;
  emit selected_camera_changed();
}

void WindowState::set_camera_frame(const QImage &frame) {
  // Every frame is announced, also one of the same size: the picture must be redrawn.
  camera_frame_ = frame;
  emit camera_frame_changed();
}

void WindowState::set_camera_status(const QString &status) {
  if (status == camera_status_) {
    return;
  }
  camera_status_ = status;
  emit camera_status_changed();
}

void WindowState::set_camera_code_count(int count) {
  if (count == camera_code_count_) {
    return;
  }
  camera_code_count_ = count;
  emit camera_code_count_changed();
}

void WindowState::set_grid_status(const QString &status) {
  if (status == grid_status_) {
    return;
  }
  grid_status_ = status;
  emit grid_status_changed();
}

void WindowState::set_grid_sheet_id(const QString &sheet_id) {
  if (sheet_id == grid_sheet_id_) {
    return;
  }
  grid_sheet_id_ = sheet_id;
  emit grid_sheet_id_changed();
}

void WindowState::set_grid_drug_count(int count) {
  if (count == grid_drug_count_) {
    return;
  }
  grid_drug_count_ = count;
  emit grid_drug_count_changed();
}

} // namespace velunor::ui
