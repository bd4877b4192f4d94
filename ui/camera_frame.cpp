/*
 * Keeps one image and paints it into a rectangle worked out afresh from the element's current size
 * on each paint, so a resize leaves nothing stored to update.
 */
#include "ui/camera_frame.h"

#include <QPainter>
#include <algorithm>

namespace velunor::ui {

CameraFrame::CameraFrame(QQuickItem *parent) : QQuickPaintedItem(parent) {
  setFillColor(Qt::transparent);
  setAntialiasing(false);
}

void CameraFrame::set_image(const QImage &image) {
  // Every new frame is a new value even when its size is the same: always repaint.
  image_ = image;
  setImplicitSize(image_.width(), image_.height());
  emit image_changed();
  update();
}

QRectF CameraFrame::fitted_rect(QSizeF picture, QSizeF element) {
  if (picture.width() <= 0 || picture.height() <= 0 || element.width() <= 0 ||
      element.height() <= 0) {
    return {};
  }
  // The smaller ratio keeps both sides inside: a 640x480 picture in an 800x480 element gets
  // min(1.25, 1) = 1 and lands at x = 80, y = 0.
  const double scale =
      std::min(element.width() / picture.width(), element.height() / picture.height());
  const QSizeF size(picture.width() * scale, picture.height() * scale);
  return {QPointF((element.width() - size.width()) / 2, (element.height() - size.height()) / 2),
          size};
}

void CameraFrame::paint(QPainter *painter) {
  const QRectF target = fitted_rect(image_.size(), size());
  if (target.isEmpty()) {
    return;
  }
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter->drawImage(target, image_);
}

} // namespace velunor::ui
