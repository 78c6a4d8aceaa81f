// The soft shadow below a card, painted by a sibling under it from a picture
// made once per card size. A QGraphicsDropShadowEffect on the card would render
// the whole card off screen and blur it again on every repaint that touches it
// or its shadow: a dashboard refresh would pay that each time a tile changes.
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPointer>
#include <cmath>

#include "ui/styles.h"
#include "ui/widgets.h"

namespace ovrin::ui::widgets {

namespace {

class CardShadow : public QWidget {
public:
    CardShadow(QWidget* card, qreal blur, qreal dy, QColor colour)
        : card_(card), blur_(blur), dy_(dy), colour_(colour), margin_(static_cast<int>(std::ceil(blur))) {
        setObjectName("cardShadow");
        // The application's rule for every QWidget would fill it with the page colour.
        setStyleSheet("#cardShadow { background: transparent; }");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        card->installEventFilter(this);
        follow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == card_) switch (event->type()) {
                case QEvent::ParentChange:
                case QEvent::Move:
                case QEvent::Resize:
                case QEvent::Show:
                case QEvent::Hide:
                case QEvent::ZOrderChange:
                    follow();
                    break;
                case QEvent::StyleChange:
                    picture_ = QImage();
                    update();
                    break;
                default:
                    break;
            }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        if (!card_) return;
        qreal dpr = devicePixelRatioF();
        if (picture_.isNull() || picture_size_ != card_->size() || picture_.devicePixelRatio() != dpr) draw(dpr);
        QPainter(this).drawImage(0, 0, picture_);
    }

private:
    // Under the card, in the card's parent, as large as the card and its shadow.
    void follow() {
        if (!card_) return;
        QWidget* parent = card_->parentWidget();
        if (parentWidget() != parent) {
            setParent(parent);
            if (!parent) return;
        }
        if (!parent) return;
        QRect area = card_->geometry().adjusted(-margin_, -margin_ + static_cast<int>(dy_), margin_,
                                                margin_ + static_cast<int>(dy_));
        area = area.united(card_->geometry());
        offset_ = card_->geometry().topLeft() - area.topLeft();
        setGeometry(area);
        setVisible(card_->isVisibleTo(parent));
        stackUnder(card_);
    }

    // The card's own background and border (its shape, rounded corners
    // included), blurred and shifted, with the card's area left clear.
    void draw(qreal dpr) {
        picture_size_ = card_->size();
        QImage shape(card_->size() * dpr, QImage::Format_ARGB32_Premultiplied);
        shape.setDevicePixelRatio(dpr);
        shape.fill(Qt::transparent);
        card_->render(&shape, QPoint(), QRegion(), QWidget::RenderFlags());

        QGraphicsScene scene;
        auto* item = scene.addPixmap(QPixmap::fromImage(shape));
        auto* effect = new QGraphicsDropShadowEffect;
        effect->setBlurRadius(blur_);
        effect->setOffset(0, dy_);
        effect->setColor(colour_);
        item->setGraphicsEffect(effect);

        picture_ = QImage(size() * dpr, QImage::Format_ARGB32_Premultiplied);
        picture_.setDevicePixelRatio(dpr);
        picture_.fill(Qt::transparent);
        QPainter p(&picture_);
        QRectF whole(QPointF(0, 0), QSizeF(size()));
        scene.render(&p, whole, whole.translated(-offset_));
        // The card paints its own area; what shows of the shadow is outside it.
        p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        p.drawImage(offset_, shape);
    }

    QPointer<QWidget> card_;
    qreal blur_, dy_;
    QColor colour_;
    int margin_;
    QPoint offset_;
    QSize picture_size_;
    QImage picture_;
};

}  // namespace

void add_shadow(QWidget* widget, qreal blur, qreal dy, int alpha) {
    QColor colour(styles::TEXT);
    colour.setAlpha(alpha);
    // Owned by the card, so it goes with it; its parent is the card's parent.
    auto* shadow = new CardShadow(widget, blur, dy, colour);
    QObject::connect(widget, &QObject::destroyed, shadow, &QObject::deleteLater);
}

}  // namespace ovrin::ui::widgets
