/*
 * Serves rows to list views by role and swaps in whole new lists. Both models hand their
 * replacement to one template, which edits the stored vector between the begin and end calls that
 * Qt requires around a change in row number. Views then fetch values through data(), which turns
 * the stored strings into QString on each request.
 */
#include "ui/row_models.h"

#include <algorithm>

namespace velunor::ui {
namespace {

QString text(const std::string &value) { return QString::fromStdString(value); }

} // namespace

int RowListModel::rowCount(const QModelIndex &parent) const {
  // The list is flat: a valid parent is itself a row, and rows have no children.
  return parent.isValid() ? 0 : count();
}

// Swaps in the new rows with the notifications a view needs: the removal at the end, the rows
// that stay changed in place, then the insertion at the end.
template <class Row>
void RowListModel::replace_rows(std::vector<Row> &current, std::vector<Row> next) {
  const int before = static_cast<int>(current.size());
  const int after = static_cast<int>(next.size());
  // Going from 2 rows to 5, rows 0 to 1 are updated and 2 to 4 inserted; going from 5 to 2, rows 2
  // to 4 are removed first and 0 to 1 updated.
  const int common = std::min(before, after);
  if (after < before) {
    beginRemoveRows({}, after, before - 1);
    current.resize(static_cast<std::size_t>(after));
    endRemoveRows();
  }
  for (int i = 0; i < common; ++i) {
    current[static_cast<std::size_t>(i)] = std::move(next[static_cast<std::size_t>(i)]);
  }
  // With no common rows, index(common - 1) would be an invalid index. Otherwise the whole range is
  // announced, even if the values are equal.
  if (common > 0) {
    emit dataChanged(index(0), index(common - 1));
  }
  if (after > before) {
    beginInsertRows({}, before, after - 1);
    for (int i = before; i < after; ++i) {
      current.push_back(std::move(next[static_cast<std::size_t>(i)]));
    }
    endInsertRows();
  }
  // Emitted last, so a handler that reads count() already sees the final rows.
  if (after != before) {
    emit count_changed();
  }
}

DetectedCodeModel::DetectedCodeModel(QObject *parent) : RowListModel(parent) {}

QVariant DetectedCodeModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
    return {};
  }
  const DetectedCodeRow &row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
  case CodeRole:
    return text(row.code);
  case NameRole:
    return text(row.name);
  case CountRole:
    return row.count;
  default:
    return {};
  }
}

QHash<int, QByteArray> DetectedCodeModel::roleNames() const {
  return {{CodeRole, "code"}, {NameRole, "name"}, {CountRole, "count"}};
}

void DetectedCodeModel::replace(std::vector<DetectedCodeRow> rows) {
  replace_rows(rows_, std::move(rows));
}

SheetCellModel::SheetCellModel(QObject *parent) : RowListModel(parent) {}

QVariant SheetCellModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
    return {};
  }
  const SheetCellRow &row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
  case NumberRole:
    return text(row.number);
  case CodeRole:
    return text(row.code);
  case DescriptionRole:
    return text(row.description);
  case StatusRole:
    return text(row.status);
  default:
    return {};
  }
}

QHash<int, QByteArray> SheetCellModel::roleNames() const {
  return {{NumberRole, "number"},
          {CodeRole, "code"},
          {DescriptionRole, "description"},
          {StatusRole, "status"}};
}

void SheetCellModel::replace(std::vector<SheetCellRow> rows) {
  replace_rows(rows_, std::move(rows));
}

} // namespace velunor::ui
