/*
 * Puts a picture into a label, first enlarging it by a whole factor to suit the label's display.
 */
#include "host/ui/picture.h"

#include <QLabel>
#include <QPixmap>
#include <algorithm>
#include <cmath>

namespace corvane::host {

Status setPicture(QLabel* image, const QPixmap& picture)
{
    if (!image)
        return Status::NoObject;
    if (picture.isNull())
        return Status::PictureFailed;
    image->setPixmap(crisp(picture, image->devicePixelRatioF()));
    return Status::Ok;
}

QPixmap crisp(const QPixmap& picture, qreal devicePixelRatio)
{
    // A ratio of 1.5 rounds to 2, while 1.25 rounds to 1 and leaves the picture as it is.
    const int factor = std::max(1, int(std::lround(devicePixelRatio)));
    if (factor == 1 || picture.isNull())
        return picture;
    // Pixel art: each pixel becomes a factor x factor block, never blurred.
    QPixmap doubled = picture.scaled(picture.size() * factor, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    doubled.setDevicePixelRatio(factor);
    return doubled;
}

} // namespace corvane::host
