/*
 * Turns each Qt message into a log entry: the handler picks the logger by category and the level
 * by message type.
 */
#include "app/gui/qt_log_bridge.h"

#include <QString>
#include <QtGlobal>

#include <cstring>
#include <string>

#include "common/logging.h"
#include "common/printable.h"

namespace velunor::app {

namespace {

void log_qt_message(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  const char *category = context.category;
  const std::string target = (category == nullptr || std::strcmp(category, "default") == 0)
                                 ? std::string("qt")
                                 : std::string(category);
  auto &lg = log::logger(target);
  // Passed below as an argument and not as the format, so braces in a Qt message stay plain text.
  const std::string text = printable(message.toStdString());
  switch (type) {
  case QtDebugMsg:
    lg.debug("{}", text);
    break;
  case QtInfoMsg:
    lg.info("{}", text);
    break;
  case QtWarningMsg:
    lg.warn("{}", text);
    break;
  case QtCriticalMsg:
  // Logged as an error; Qt itself ends the program after the handler returns.
  case QtFatalMsg:
    lg.error("{}", text);
    break;
  }
}

} // namespace

void route_qt_messages_to_log() { qInstallMessageHandler(log_qt_message); }

} // namespace velunor::app
