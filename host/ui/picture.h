#pragma once
// The picture of an image control: puts a picture into a label that shows it
// at its natural size. Fails with NoObject for a missing control and
// PictureFailed for an empty picture (the control keeps what it showed).
// On a scaled display the picture is enlarged by whole pixels, so pixel art
// stays sharp. GUI thread only.

#include "host/status.h"

#include <QtGlobal>

class QLabel;
class QPixmap;

namespace corvane::host {

Status setPicture(QLabel* image, const QPixmap& picture);

// `picture` enlarged by the whole factor nearest to devicePixelRatio without
// smoothing, carrying that ratio (so its size in layout pixels is unchanged).
QPixmap crisp(const QPixmap& picture, qreal devicePixelRatio);

} // namespace corvane::host
