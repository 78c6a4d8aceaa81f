/*
 * Hands a message back untouched when its UTF-8 bytes need no escaping, and builds an escaped copy
 * only otherwise.
 */
#include "ui/activity_text.h"

#include "base/text.h"

namespace ovrin::ui {

QString activity_text(const QString& message) {
    const QByteArray utf8 = message.toUtf8();
    const std::string_view text(utf8.constData(), static_cast<size_t>(utf8.size()));
    if (base::is_log_safe(text)) return message;
    return QString::fromStdString(base::log_safe(text));
}

}  // namespace ovrin::ui
