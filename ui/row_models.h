#pragma once
// List models behind the window's two row lists. Setting a new list replaces every row; rows that
// exist before and after are updated in place, so a list view keeps its rows and scroll position
// and only the rows beyond the new length go away.

#include "ui/window_rows.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>
#include <vector>

namespace velunor::ui {

// What both models share: the row count as a property that QML can watch, and the replacement.
class RowListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY count_changed)

public:
  using QAbstractListModel::QAbstractListModel;
  virtual int count() const = 0;
  int rowCount(const QModelIndex &parent = {}) const override;

signals:
  void count_changed();

protected:
  template <class Row> void replace_rows(std::vector<Row> &current, std::vector<Row> next);
};

class DetectedCodeModel : public RowListModel {
  Q_OBJECT
  QML_ANONYMOUS

public:
  enum Role { CodeRole = Qt::UserRole + 1, NameRole, CountRole };

  explicit DetectedCodeModel(QObject *parent = nullptr);

  QVariant data(const QModelIndex &index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const override { return static_cast<int>(rows_.size()); }
  const std::vector<DetectedCodeRow> &rows() const { return rows_; }
  void replace(std::vector<DetectedCodeRow> rows);

private:
  std::vector<DetectedCodeRow> rows_;
};

class SheetCellModel : public RowListModel {
  Q_OBJECT
  QML_ANONYMOUS

public:
  enum Role { NumberRole = Qt::UserRole + 1, CodeRole, DescriptionRole, StatusRole };

  explicit SheetCellModel(QObject *parent = nullptr);

  QVariant data(const QModelIndex &index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const override { return static_cast<int>(rows_.size()); }
  const std::vector<SheetCellRow> &rows() const { return rows_; }
  void replace(std::vector<SheetCellRow> rows);

private:
  std::vector<SheetCellRow> rows_;
};

} // namespace velunor::ui
