#include "ui/qr_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QHelpEvent>
#include <QTableView>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>

#include "ui/dashboard_clients.h"
#include "ui/icons.h"
#include "ui/styles.h"
#include "ui/text.h"

namespace ovrin::ui {

namespace {

namespace qr = tandrel::qr;

// Interface pixels per module the view asks for, and the bounds of its side:
// a small code is not blown up, a large one stays inside a laptop's screen.
constexpr int PREFERRED_MODULE_PX = 4;
constexpr int MIN_SIDE = 264;
constexpr int MAX_SIDE = 464;

int modules_with_margin(const qr::QrCode& code) { return code.size() + 2 * qr::IMAGE_MARGIN; }

QLabel* wrapped(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    return label;
}

}  // namespace

QrView::QrView(qr::QrCode code, QWidget* parent) : QWidget(parent), code_(std::move(code)) {
    int side = sizeHint().width();
    setFixedSize(side, side);
}

QSize QrView::sizeHint() const {
    int side = std::clamp(modules_with_margin(code_) * PREFERRED_MODULE_PX, MIN_SIDE, MAX_SIDE);
    return {side, side};
}

void QrView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    const int modules = modules_with_margin(code_);
    // Whole device pixels per module: the ratio of what is painted on, which
    // is the screen's, or an image's when the dialog is rendered into one.
    const qreal ratio = painter.device()->devicePixelRatioF();
    const int available = static_cast<int>(std::floor(std::min(width(), height()) * ratio));
    const int module_px = std::max(1, available / modules);

    QImage image(modules, modules, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    for (int y = 0; y < modules; ++y)
        for (int x = 0; x < modules; ++x)
            if (code_.dark(x - qr::IMAGE_MARGIN, y - qr::IMAGE_MARGIN)) image.setPixel(x, y, qRgb(0, 0, 0));
    const int side_px = modules * module_px;
    QImage scaled = image.scaled(side_px, side_px, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    scaled.setDevicePixelRatio(ratio);
    // The top-left corner on a whole device pixel too.
    const int left_px = (static_cast<int>(std::floor(width() * ratio)) - side_px) / 2;
    const int top_px = (static_cast<int>(std::floor(height() * ratio)) - side_px) / 2;
    painter.drawImage(QPointF(left_px / ratio, top_px / ratio), scaled);
}

QrDialog::QrDialog(const QString& client_name, const std::string& configuration, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(tr_text("qr.window_title", {{"name", client_name.toStdString()}}));
    setModal(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    auto* card = new QFrame(this);
    card->setObjectName("card");
    outer->addWidget(card);
    auto* col = new QVBoxLayout(card);
    col->setContentsMargins(22, 18, 22, 18);
    col->setSpacing(10);

    auto* head = new QHBoxLayout();
    head->setSpacing(8);
    head->addWidget(icons::icon_label("qr-code", styles::PRIMARY, 18, card));
    // The name comes from the server's files: plain text, never markup.
    auto* title = new QLabel(tr_text("qr.title", {{"name", client_name.toStdString()}}), card);
    title->setObjectName("cardTitle");
    title->setTextFormat(Qt::PlainText);
    head->addWidget(title, 1);
    col->addLayout(head);

    std::optional<qr::QrCode> code;
    try {
        code = qr::encode(configuration);
    } catch (const qr::QrError&) {
    }
    if (code) {
        col->addWidget(wrapped(tr_text("qr.hint"), "subtitle", card));
        view_ = new QrView(std::move(*code), card);
        col->addSpacing(4);
        col->addWidget(view_, 0, Qt::AlignHCenter);
        col->addSpacing(4);
    } else {
        col->addWidget(wrapped(tr_text("qr.too_long"), "error", card));
    }

    auto* warning = new QFrame(card);
    warning->setObjectName("keyWarning");
    auto* row = new QHBoxLayout(warning);
    row->setContentsMargins(12, 9, 12, 9);
    row->setSpacing(10);
    row->addWidget(icons::icon_label("exclamation-triangle-fill", styles::AMBER, 16, warning), 0, Qt::AlignTop);
    warning_ = wrapped(tr_text("qr.warning"), "keyWarningText", warning);
    row->addWidget(warning_, 1);
    col->addWidget(warning);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    close_ = new QPushButton(tr_text("qr.close"), card);
    close_->setCursor(Qt::PointingHandCursor);
    close_->setDefault(true);
    buttons->addWidget(close_);
    col->addLayout(buttons);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);

    // As wide as the code and its margins, and as high as the texts wrapped
    // at that width need: a box layout alone would squeeze the code under them.
    ensurePolished();  // the stylesheet's fonts decide how the texts wrap
    int width = (view_ ? view_->sizeHint().width() : MIN_SIDE) + 44 + 32;
    int height = heightForWidth(width);
    setFixedSize(width, height > 0 ? height : sizeHint().height());
}

QDialog* open_client_qr(QWidget* parent, const QString& name, const ClientConfigSource& config_of) {
    QDialog* dialog = nullptr;
    try {
        // A few small files are read: quick enough for the window thread.
        dialog = new QrDialog(name, config_of(name.toStdString()), parent);
    } catch (const std::exception& e) {
        auto* box = new QMessageBox(QMessageBox::Warning, tr_text("qr.window_title", {{"name", name.toStdString()}}),
                                    QString::fromStdString(e.what()), QMessageBox::Ok, parent);
        box->setObjectName("qrError");
        box->setTextFormat(Qt::PlainText);  // the name and the reason come from files
        dialog = box;
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    return dialog;
}

namespace {

// Says, over a client's row, how to get its QR code (in the language of the moment).
class RowHint : public QObject {
public:
    RowHint(QTableView* table, std::function<bool(const QModelIndex&)> is_client)
        : QObject(table), table_(table), is_client_(std::move(is_client)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip) return QObject::eventFilter(watched, event);
        auto* help = static_cast<QHelpEvent*>(event);
        if (is_client_(table_->indexAt(help->pos()))) QToolTip::showText(help->globalPos(), tr_text("main.client_qr_tip"));
        else QToolTip::hideText();
        return true;
    }

private:
    QTableView* table_;
    std::function<bool(const QModelIndex&)> is_client_;
};

}  // namespace

void offer_client_qr(QTableView* table, const ClientsModel* model, ClientConfigSource config_of) {
    auto client_at = [model](const QModelIndex& index) -> std::optional<QString> {
        if (!index.isValid() || index.row() >= static_cast<int>(model->rows().size())) return std::nullopt;  // the spare row
        return QString::fromStdString(model->rows()[static_cast<size_t>(index.row())].name);
    };
    table->viewport()->installEventFilter(
        new RowHint(table, [client_at](const QModelIndex& index) { return client_at(index).has_value(); }));
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(table, &QWidget::customContextMenuRequested, table, [table, client_at, config_of](QPoint pos) {
        std::optional<QString> name = client_at(table->indexAt(pos));
        if (!name) return;
        auto* menu = new QMenu(table);
        menu->setObjectName("clientMenu");
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* show = menu->addAction(icons::icon("qr-code", styles::TEXT, 16), tr_text("main.client_qr"));
        QObject::connect(show, &QAction::triggered, table,
                         [table, name, config_of] { open_client_qr(table->window(), *name, config_of); });
        menu->popup(table->viewport()->mapToGlobal(pos));
    });
    QObject::connect(table, &QAbstractItemView::doubleClicked, table, [table, client_at, config_of](const QModelIndex& i) {
        if (std::optional<QString> name = client_at(i)) open_client_qr(table->window(), *name, config_of);
    });
}

}  // namespace ovrin::ui
