#include "ui/grid_sheet_picture.h"

#include <QPainter>
#include <QPainterPath>

namespace velunor::ui {

GridSheetPicture::GridSheetPicture(QQuickItem *parent) : CameraFrame(parent) {}

void GridSheetPicture::set_corner_radius(qreal radius) {
  if (radius == corner_radius_) {
    return;
  }
  corner_radius_ = radius;
  emit corner_radius_changed();
  update();
}

void GridSheetPicture::paint(QPainter *painter) {
  const QImage &picture = image();
  const QRectF target = fitted_rect(picture.size(), size());
  if (target.isEmpty()) {
    return;
  }
  if (corner_radius_ <= 0) {
    CameraFrame::paint(painter);
    return;
  }
  // Fill the part of the rounded element that the picture covers with the picture itself as
  // the brush: the rounded edges come out antialiased, which a clip region would not give.
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(QPointF(0, 0), size()), corner_radius_, corner_radius_);
  QPainterPath covered;
  covered.addRect(target);
  QBrush brush(picture);
  brush.setTransform(
      QTransform::fromTranslate(target.x(), target.y())
          .scale(target.width() / picture.width(), target.height() / picture.height()));
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter->setPen(Qt::NoPen);
  painter->setBrush(brush);
  painter->drawPath(rounded.intersected(covered));
}

} // namespace velunor::ui
