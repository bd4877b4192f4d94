#pragma once

namespace velunor::app {

// Sends Qt's own messages (warnings of the platform plugin, QML errors, ...) through the
// program's log, with the message category as target ("qt" for the default category), so they
// take the same line form and filter as every other message.
void route_qt_messages_to_log();

} // namespace velunor::app
