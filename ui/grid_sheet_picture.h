#pragma once
// The Grid Scan screen's picture: a CameraFrame whose picture is cut to a rectangle with
// rounded corners (the corners of the element), so a picture that fills the element does not
// poke out of the rounded panel behind it.

#include "ui/camera_frame.h"

#include <QtQml/qqmlregistration.h>

namespace velunor::ui {

class GridSheetPicture : public CameraFrame {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      qreal corner_radius READ corner_radius WRITE set_corner_radius NOTIFY corner_radius_changed)

public:
  explicit GridSheetPicture(QQuickItem *parent = nullptr);

  qreal corner_radius() const { return corner_radius_; }
  void set_corner_radius(qreal radius);

  void paint(QPainter *painter) override;

signals:
  void corner_radius_changed();

private:
  qreal corner_radius_ = 0;
};

} // namespace velunor::ui
