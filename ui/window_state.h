/*
 * Holds the values the window shows and tells QML when they change. A write goes through a setter
 * that stores the value and emits the matching signal, on which bindings read the getter again.
 * The two row lists take another path: their model pointers stay constant, and changes inside them
 * are announced by the models themselves. User actions travel the opposite way, as signals that
 * carry at most one argument and store nothing here.
 */
#pragma once
// The window's public state as one object that QML binds to: a property for each value the
// program shows, and a signal for each user action the window reports. The program writes the
// properties through MainWindow; QML reads them, writes only selected_camera (when the user picks
// a camera) and emits the action signals.

#include "ui/row_models.h"

#include <QImage>
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace velunor::ui {

class WindowState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The window state is created by the program")

  Q_PROPERTY(
      QStringList camera_names READ camera_names WRITE set_camera_names NOTIFY camera_names_changed)
  Q_PROPERTY(int selected_camera READ selected_camera WRITE set_selected_camera NOTIFY
                 selected_camera_changed)
  Q_PROPERTY(
      QImage camera_frame READ camera_frame WRITE set_camera_frame NOTIFY camera_frame_changed)
  Q_PROPERTY(
      QString camera_status READ camera_status WRITE set_camera_status NOTIFY camera_status_changed)
  Q_PROPERTY(velunor::ui::DetectedCodeModel *camera_codes READ camera_codes CONSTANT)
  Q_PROPERTY(int camera_code_count READ camera_code_count WRITE set_camera_code_count NOTIFY
                 camera_code_count_changed)
  Q_PROPERTY(QString grid_status READ grid_status WRITE set_grid_status NOTIFY grid_status_changed)
  Q_PROPERTY(velunor::ui::SheetCellModel *grid_results READ grid_results CONSTANT)
  Q_PROPERTY(
      QString grid_sheet_id READ grid_sheet_id WRITE set_grid_sheet_id NOTIFY grid_sheet_id_changed)
  Q_PROPERTY(int grid_drug_count READ grid_drug_count WRITE set_grid_drug_count NOTIFY
                 grid_drug_count_changed)

public:
  explicit WindowState(QObject *parent = nullptr);

  const QStringList &camera_names() const { return camera_names_; }
  void set_camera_names(const QStringList &names);
  int selected_camera() const { return selected_camera_; }
  // Writing the current position again emits nothing. This matters because both QML and the
  // program write it: after a change from 0 to 1, a handler that writes 1 back ends the round
  // there.
  void set_selected_camera(int position);
  const QImage &camera_frame() const { return camera_frame_; }
  void set_camera_frame(const QImage &frame);
  const QString &camera_status() const { return camera_status_; }
  void set_camera_status(const QString &status);
  // The model is a member of this object, so the pointer is valid only as long as the state lives
  // and must not be deleted by the caller.
  DetectedCodeModel *camera_codes() { return &camera_codes_; }
  const DetectedCodeModel *camera_codes() const { return &camera_codes_; }
  int camera_code_count() const { return camera_code_count_; }
  void set_camera_code_count(int count);
  const QString &grid_status() const { return grid_status_; }
  void set_grid_status(const QString &status);
  SheetCellModel *grid_results() { return &grid_results_; }
  const SheetCellModel *grid_results() const { return &grid_results_; }
  const QString &grid_sheet_id() const { return grid_sheet_id_; }
  void set_grid_sheet_id(const QString &sheet_id);
  int grid_drug_count() const { return grid_drug_count_; }
  void set_grid_drug_count(int count);

signals:
  void camera_names_changed();
  void selected_camera_changed();
  void camera_frame_changed();
  void camera_status_changed();
  void camera_code_count_changed();
  void grid_status_changed();
  void grid_sheet_id_changed();
  void grid_drug_count_changed();

  // User actions, emitted by the window description.
  void tab_changed(int index);
  // Separate from selected_camera_changed, which also fires when the program itself moves the
  // selection.
  void camera_selected(int position);
  void start_camera_scan();
  void take_photo();
  void start_sheet_scan();
  void export_pdf();
  void copy_all();
  void copy_text(const QString &text);

private:
  // Starts with one placeholder entry, so position 0 has a text to show before any list is set.
  // Replacing the names leaves selected_camera_ untouched.
  QStringList camera_names_{QStringLiteral("No cameras found")};
  int selected_camera_ = 0;
  // A null image until the first frame is set.
  QImage camera_frame_;
  QString camera_status_{QStringLiteral("not-started")};
  DetectedCodeModel camera_codes_;
  // Set on its own, not derived from camera_codes_: replacing the rows does not change it.
  int camera_code_count_ = 0;
  QString grid_status_{QStringLiteral("not-started")};
  SheetCellModel grid_results_;
  QString grid_sheet_id_;
  int grid_drug_count_ = 0;
};

} // namespace velunor::ui
