// corvane-icontool: turns the program's pixel-art pictures (XPM) into the
// files the desktops want, at build time, so the build needs no image tool
// besides Qt.
//
//   corvane-icontool png IN.xpm OUT.png [N]    one picture as PNG, each pixel
//                                              made an N x N block (default 1)
//   corvane-icontool svg IN.xpm OUT.svg        one picture as SVG, its pixels
//                                              as squares of the same colours
//   corvane-icontool ico OUT.ico IN.xpm...     all pictures in one Windows icon
//
// Larger PNGs are the pixel art enlarged by whole factors without smoothing,
// so they keep its sharp edges. The SVG draws each run of same-coloured
// pixels in a row as one rectangle on the picture's own grid, with crisp
// edges: at any whole multiple of its size it renders as the enlarged PNG.
//
// The icon holds each picture as a 32-bit DIB with its alpha channel plus the
// 1-bit mask older readers use, in the order given.

#include <QByteArray>
#include <QColor>
#include <QDataStream>
#include <QImage>
#include <QList>
#include <QSaveFile>
#include <QString>

#include <cstdio>

namespace {

QImage load(const QString& path)
{
    QImage image(path, "XPM");
    if (image.isNull())
        std::fprintf(stderr, "corvane-icontool: cannot read %s\n", qPrintable(path));
    return image.convertToFormat(QImage::Format_ARGB32);
}

// BITMAPINFOHEADER, colour rows bottom-up as B, G, R, A, then the AND mask
// (1 = transparent), bottom-up, each row padded to 32 bits. The header gives
// twice the height because the two planes are stacked.
QByteArray dib(const QImage& image)
{
    const int w = image.width();
    const int h = image.height();
    const int maskStride = ((w + 31) / 32) * 4;
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint32(40) << qint32(w) << qint32(2 * h) << quint16(1) << quint16(32) << quint32(0)
      << quint32(w * h * 4 + maskStride * h) << qint32(0) << qint32(0) << quint32(0) << quint32(0);
    for (int y = h - 1; y >= 0; --y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            s << quint8(qBlue(line[x])) << quint8(qGreen(line[x])) << quint8(qRed(line[x])) << quint8(qAlpha(line[x]));
    }
    for (int y = h - 1; y >= 0; --y) {
        QByteArray row(maskStride, '\0');
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            if (qAlpha(line[x]) < 128)
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        s.writeRawData(row.constData(), int(row.size()));
    }
    return out;
}

QByteArray icon(const QList<QImage>& images)
{
    QList<QByteArray> bodies;
    for (const QImage& image : images)
        bodies.append(dib(image));
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint16(0) << quint16(1) << quint16(images.size());
    quint32 offset = 6 + 16 * quint32(images.size());
    for (qsizetype i = 0; i < images.size(); ++i) {
        const QImage& image = images[i];
        s << quint8(image.width() % 256) << quint8(image.height() % 256) << quint8(0) << quint8(0) << quint16(1)
          << quint16(32) << quint32(bodies[i].size()) << offset;
        offset += quint32(bodies[i].size());
    }
    for (const QByteArray& body : bodies)
        s.writeRawData(body.constData(), int(body.size()));
    return out;
}

// Each pixel as a factor x factor block. Done here rather than with
// QImage::scaled, which spreads large images over worker threads.
QImage enlarged(const QImage& image, int factor)
{
    QImage out(image.size() * factor, QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        const QRgb* from = reinterpret_cast<const QRgb*>(image.constScanLine(y / factor));
        QRgb* to = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            to[x] = from[x / factor];
    }
    return out;
}

QByteArray svg(const QImage& image)
{
    QByteArray out;
    const QByteArray w = QByteArray::number(image.width());
    const QByteArray h = QByteArray::number(image.height());
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + w + "\" height=\"" + h +
           "\" viewBox=\"0 0 " + w + " " + h + "\" shape-rendering=\"crispEdges\">\n";
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width();) {
            int end = x + 1;
            while (end < image.width() && line[end] == line[x])
                ++end;
            const QRgb c = line[x];
            if (qAlpha(c) != 0) {
                out += "  <rect x=\"" + QByteArray::number(x) + "\" y=\"" + QByteArray::number(y) + "\" width=\"" +
                       QByteArray::number(end - x) + "\" height=\"1\" fill=\"" +
                       QColor(c).name(QColor::HexRgb).toLatin1() + "\"";
                if (qAlpha(c) != 255)
                    out += " fill-opacity=\"" + QByteArray::number(qAlpha(c) / 255.0, 'g', 4) + "\"";
                out += "/>\n";
            }
            x = end;
        }
    }
    out += "</svg>\n";
    return out;
}

bool write(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    std::fprintf(stderr, "corvane-icontool: cannot write %s\n", qPrintable(path));
    return false;
}

int usage()
{
    std::fprintf(stderr, "usage: corvane-icontool png IN.xpm OUT.png [FACTOR]\n"
                         "       corvane-icontool svg IN.xpm OUT.svg\n"
                         "       corvane-icontool ico OUT.ico IN.xpm...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    const QString mode = QString::fromLocal8Bit(argv[1]);
    if (mode == QLatin1String("png") && (argc == 4 || argc == 5)) {
        const int factor = argc == 5 ? QByteArray(argv[4]).toInt() : 1;
        if (factor < 1 || factor > 64)
            return usage();
        QImage image = load(QString::fromLocal8Bit(argv[2]));
        if (image.isNull())
            return 1;
        if (factor > 1)
            image = enlarged(image, factor);
        return image.save(QString::fromLocal8Bit(argv[3]), "PNG") ? 0 : 1;
    }
    if (mode == QLatin1String("svg") && argc == 4) {
        const QImage image = load(QString::fromLocal8Bit(argv[2]));
        return !image.isNull() && write(QString::fromLocal8Bit(argv[3]), svg(image)) ? 0 : 1;
    }
    if (mode == QLatin1String("ico")) {
        QList<QImage> images;
        for (int i = 3; i < argc; ++i) {
            images.append(load(QString::fromLocal8Bit(argv[i])));
            if (images.last().isNull() || images.last().width() > 256 || images.last().height() > 256)
                return 1;
        }
        return write(QString::fromLocal8Bit(argv[2]), icon(images)) ? 0 : 1;
    }
    return usage();
}
