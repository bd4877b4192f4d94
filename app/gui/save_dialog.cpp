/*
 * Shows a save dialog that does not block and reports its outcome through a callback. A request
 * from another thread is queued to the application's thread, where the dialog is built and its
 * signals are connected. Choosing a file and cancelling both lead to one shared callback, which is
 * used up by the first of them.
 */
#include "app/gui/save_dialog.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMetaObject>
#include <QStringList>
#include <QThread>

#include "common/logging.h"

namespace velunor::app {

namespace {

// The name "JPEG Image" with jpg and jpeg gives "JPEG Image (*.jpg *.jpeg)", the form in which Qt
// reads the patterns.
QString filter_text(const FileFilter &filter) {
  QStringList patterns;
  for (const auto &extension : filter.extensions)
    patterns << QStringLiteral("*.") + QString::fromStdString(extension);
  return QString::fromStdString(filter.name) + QStringLiteral(" (") + patterns.join(' ') +
         QStringLiteral(")");
}

void open_dialog(const SaveDialogRequest &request, SaveDialogDone done) {
  auto *dialog = new QFileDialog(nullptr, QString::fromStdString(request.title));
  // The dialog has no parent to delete it, so it deletes itself when it closes.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::NonModal);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);

  QStringList filters;
  // A name typed without an extension gets the one of the selected filter.
  QStringList suffixes;
  for (const auto &filter : request.filters) {
    filters << filter_text(filter);
    suffixes << (filter.extensions.empty() ? QString()
                                           : QString::fromStdString(filter.extensions.front()));
  }
  if (!filters.isEmpty()) {
    dialog->setNameFilters(filters);
    dialog->setDefaultSuffix(suffixes.front());
    QObject::connect(dialog, &QFileDialog::filterSelected, dialog,
                     [dialog, filters, suffixes](const QString &selected) {
                       // Both lists are filled in the same order, so the position of the chosen
                       // filter also finds its suffix.
                       const auto index = filters.indexOf(selected);
                       if (index >= 0)
                         dialog->setDefaultSuffix(suffixes[index]);
                     });
  }
  if (request.start_folder)
    dialog->setDirectory(
        QFile::decodeName(QByteArray::fromStdString(request.start_folder->native())));
  dialog->selectFile(QString::fromStdString(request.default_name));

  // Both connections copy the finish closure; the shared pointer makes the copies use the same
  // callback.
  auto shared_done = std::make_shared<SaveDialogDone>(std::move(done));
  auto finish = [shared_done](std::optional<std::filesystem::path> chosen) {
    if (!*shared_done)
      return;
    // Taken out and cleared before the call, so a further signal finds nothing to run, even while
    // the callback is still working.
    auto callback = std::move(*shared_done);
    *shared_done = nullptr;
    callback(std::move(chosen));
  };
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [finish](const QString &file) {
    finish(std::filesystem::path(QFile::encodeName(file).toStdString()));
  });
  QObject::connect(dialog, &QDialog::rejected, dialog, [finish] { finish(std::nullopt); });

  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

} // namespace

void QtSaveDialog::ask(const SaveDialogRequest &request, SaveDialogDone done) {
  auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
  if (!app) {
    log::logger(log::kGui).warn("Save dialog unavailable: the program runs without widgets");
    done(std::nullopt);
    return;
  }
  if (QThread::currentThread() != app->thread()) {
    // The request is copied because the caller's object may be gone when the queued call runs.
    QMetaObject::invokeMethod(
        app, [request, done = std::move(done)]() mutable { open_dialog(request, std::move(done)); },
        Qt::QueuedConnection);
    return;
  }
  open_dialog(request, std::move(done));
}

} // namespace velunor::app
