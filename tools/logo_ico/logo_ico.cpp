// logo_ico LOGO.SVG OUT.ico
//
// Draws the logo's cloud centred on square canvases of the usual icon sizes
// and writes them as one .ico file with PNG images (read by Windows since
// Vista and by Qt everywhere). assets/logo.ico is made with it; run it again
// after changing logo.svg.
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>
#include <cstdio>
#include <vector>

namespace {

// The part of logo.svg the program shows: its cloud.
const QRectF CLOUD(55, 106, 530, 274);
const int SIZES[] = {16, 24, 32, 48, 64, 128, 256};

QByteArray png_of(QSvgRenderer& logo, int size) {
    QImage canvas(size, size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    const double height = size * CLOUD.height() / CLOUD.width();
    logo.render(&painter, QRectF(0, (size - height) / 2, size, height));
    painter.end();
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    canvas.save(&out, "PNG");
    return png;
}

template <class T>
void put(QByteArray& to, T value) {
    T le = qToLittleEndian(value);
    to.append(reinterpret_cast<const char*>(&le), sizeof le);
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: logo_ico LOGO.SVG OUT.ico\n");
        return 2;
    }
    QSvgRenderer logo{QString::fromLocal8Bit(argv[1])};
    if (!logo.isValid()) {
        std::fprintf(stderr, "logo_ico: cannot read %s\n", argv[1]);
        return 1;
    }
    logo.setViewBox(CLOUD);

    std::vector<QByteArray> images;
    for (int size : SIZES) images.push_back(png_of(logo, size));
    // ICONDIR, then one ICONDIRENTRY per image, then the images.
    QByteArray ico;
    put<quint16>(ico, 0);
    put<quint16>(ico, 1);
    put<quint16>(ico, static_cast<quint16>(images.size()));
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        quint8 side = SIZES[i] >= 256 ? 0 : static_cast<quint8>(SIZES[i]);  // 0 stands for 256
        put<quint8>(ico, side);
        put<quint8>(ico, side);
        put<quint8>(ico, 0);   // no palette
        put<quint8>(ico, 0);   // reserved
        put<quint16>(ico, 1);  // colour planes
        put<quint16>(ico, 32); // bits per pixel
        put<quint32>(ico, static_cast<quint32>(images[i].size()));
        put<quint32>(ico, offset);
        offset += static_cast<quint32>(images[i].size());
    }
    for (const QByteArray& image : images) ico.append(image);

    QFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::WriteOnly) || file.write(ico) != ico.size()) {
        std::fprintf(stderr, "logo_ico: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
