// The activity log's text: each entry stays one line however it came. Lines
// carry values from outside (client names, backend and relay messages), so what
// would end a line, hide characters or reorder the text is shown escaped, as
// our log files show it.
#pragma once

#include <QString>

namespace ovrin::ui {

// `message` with line breaks, control characters and bidirectional controls
// escaped; ordinary text, Spanish and other scripts included, unchanged.
QString activity_text(const QString& message);

}  // namespace ovrin::ui
