/*
 * Feeds client rows to a Qt table, adding a blank row whenever there is at least one client.
 * set_rows compares the new list with the stored one and tells the views what changed; data then
 * answers from the stored rows and from texts and icons prepared beforehand. rowCount, data and
 * flags all read the same vector, so it may be replaced only together with the matching model
 * signals.
 */
#include "ui/dashboard_clients.h"

#include <QColor>
#include <QPainter>

#include "ui/icons.h"
#include "ui/styles.h"
#include "ui/text.h"

namespace ovrin::ui {

namespace {

constexpr char CONNECTED_TEXT[] = "#15803d";     // dark green
constexpr char DISCONNECTED_TEXT[] = "#6b7280";  // grey

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

bool never_seen(const std::string& last_seen) { return last_seen.empty() || last_seen == "never" || last_seen == "-"; }

// The icons are made once here, so data only hands out ready ones. Calling retranslate fills the
// texts before a view can ask for them.
ClientsModel::ClientsModel(QObject* parent)
    : QAbstractTableModel(parent),
      laptop_(icons::icon("laptop-fill", "#0ea2bd", 16)),
      on_(icons::icon("check-circle-fill", "#16a34a", 16)),
      off_(icons::icon("circle-fill", "#c9d1da", 16)),
      address_(icons::icon("diagram-3-fill", styles::MUTED, 16)),
      clock_(icons::icon("clock-history", styles::MUTED, 16)) {
    retranslate();
}

int ClientsModel::spacer_row() const { return rows_.empty() ? -1 : static_cast<int>(rows_.size()); }

// The model is flat, so a valid parent has no children. Three clients give 4 rows, with the blank
// one at index 3; no clients give 0 rows.
int ClientsModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return rows_.empty() ? 0 : static_cast<int>(rows_.size()) + 1;
}

int ClientsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMNS; }

void ClientsModel::set_rows(const std::vector<integration::ClientRow>& rows) {
    const int before = rowCount();
    const int after = rows.empty() ? 0 : static_cast<int>(rows.size()) + 1;
    // Rows that show something else now: a client that changed, or a row that
    // was the spare one and now holds a client (or the other way round).
    int first = -1, last = -1;
    const int common = std::min(before, after);
    for (int i = 0; i < common; ++i) {
        bool was_client = i < static_cast<int>(rows_.size());
        bool is_client = i < static_cast<int>(rows.size());
        // Going from 2 clients to 3, common is 3 and row 2 turns from blank to client, so it is
        // reported as changed while row 3 is inserted as the new blank.
        if (was_client == is_client && (!is_client || rows_[i] == rows[i])) continue;
        if (first < 0) first = i;
        last = i;
    }
    // The vector is replaced between the begin and end calls, as Qt requires: rowCount must give
    // the old count before and the new one after.
    if (after > before) {
        beginInsertRows({}, before, after - 1);
        rows_ = rows;
        endInsertRows();
    } else if (after < before) {
        beginRemoveRows({}, after, before - 1);
        rows_ = rows;
        endRemoveRows();
    } else {
        rows_ = rows;
    }
    // One range runs from the first to the last difference, unchanged rows between them included.
    // It goes out after the replacement because views read data again on this signal.
    if (first >= 0) emit dataChanged(index(first, 0), index(last, COLUMNS - 1));
}

void ClientsModel::retranslate() {
    const char* keys[COLUMNS] = {"main.col_name", "main.col_state", "main.col_ip", "main.col_last"};
    for (int c = 0; c < COLUMNS; ++c) headers_[c] = tr_text(keys[c]);
    connected_ = tr_text("main.client_connected");
    disconnected_ = tr_text("main.client_disconnected");
    never_ = tr_text("common.never");
    emit headerDataChanged(Qt::Horizontal, 0, COLUMNS - 1);
    if (!rows_.empty()) emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, COLUMNS - 1));
}

QVariant ClientsModel::data(const QModelIndex& index, int role) const {
    // The blank row lies past the vector's end, so it must leave here before rows_ is indexed.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const integration::ClientRow& row = rows_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            switch (index.column()) {
                case NAME: return qs(row.name);
                case STATE: return row.connected ? connected_ : disconnected_;
                case ADDRESS: return qs(row.virtual_ip);
                case LAST_SEEN: return never_seen(row.last_seen) ? never_ : qs(row.last_seen);
            }
            break;
        case Qt::DecorationRole:
            switch (index.column()) {
                case NAME: return laptop_;
                case STATE: return row.connected ? on_ : off_;
                case ADDRESS: return address_;
                case LAST_SEEN: return clock_;
            }
            break;
        case Qt::ForegroundRole:
            if (index.column() == STATE) return QColor(row.connected ? CONNECTED_TEXT : DISCONNECTED_TEXT);
            break;
    }
    return {};
}

QVariant ClientsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= COLUMNS) return {};
    if (role == Qt::DisplayRole) return headers_[section];
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

Qt::ItemFlags ClientsModel::flags(const QModelIndex& index) const {
    // Without flags the blank row can be neither selected nor made current.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void SpacerDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex&) const {
    painter->fillRect(option.rect, QColor(styles::CARD));
}

}  // namespace ovrin::ui
