// The dashboard's clients table: one row per local client (name, state,
// address, last seen) in the agent controller's order, and one spare row after
// the last client. The visible height of the list is seldom a whole number of
// rows, so without that spare row the last client would never scroll fully
// into view; it is empty, cannot be selected, and its own painter draws it
// as plain card white instead of an alternate grey row.
//
// A refresh changes only the rows that changed, so a table of hundreds of
// clients costs little every few seconds and keeps its selection.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QStyledItemDelegate>
#include <vector>

#include "integration/agent.h"

class QTableView;

namespace ovrin::ui {

class ClientsModel : public QAbstractTableModel {
public:
    enum Column { NAME = 0, STATE = 1, ADDRESS = 2, LAST_SEEN = 3, COLUMNS = 4 };

    explicit ClientsModel(QObject* parent = nullptr);

    // The controller's rows, in its order.
    void set_rows(const std::vector<integration::ClientRow>& rows);
    const std::vector<integration::ClientRow>& rows() const { return rows_; }
    // The spare row's index: right after the last client; -1 without clients.
    int spacer_row() const;
    // Column headers and state texts in the current language.
    void retranslate();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<integration::ClientRow> rows_;
    QString headers_[COLUMNS];
    QString connected_, disconnected_, never_;
    QIcon laptop_, on_, off_, address_, clock_;
};

// Paints the spare row's cells as plain card white.
class SpacerDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The last-seen text of a row: "never", "-" and empty read as never.
bool never_seen(const std::string& last_seen);

}  // namespace ovrin::ui
