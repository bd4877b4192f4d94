#pragma once
// A picture element for QML that shows a QImage (QML's Image cannot take one), scaled to fit
// inside the element with its aspect ratio kept and centred; the bands left over are not
// painted, so whatever lies below shows through. Its natural size is the picture's size, and
// an empty picture (width 0) paints nothing.

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace velunor::ui {

class CameraFrame : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QImage image READ image WRITE set_image NOTIFY image_changed)
  Q_PROPERTY(int image_width READ image_width NOTIFY image_changed)
  Q_PROPERTY(int image_height READ image_height NOTIFY image_changed)

public:
  explicit CameraFrame(QQuickItem *parent = nullptr);

  const QImage &image() const { return image_; }
  void set_image(const QImage &image);
  int image_width() const { return image_.width(); }
  int image_height() const { return image_.height(); }

  // Where a picture of the given size lands inside an element of the given size.
  static QRectF fitted_rect(QSizeF picture, QSizeF element);

  void paint(QPainter *painter) override;

signals:
  void image_changed();

private:
  QImage image_;
};

} // namespace velunor::ui
