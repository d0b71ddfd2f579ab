#pragma once
// Files dropped on the window. A drag that carries a file on this computer
// is taken (the cursor says so) and, once dropped, plays through the intake
// as if chosen with Load; when it carries several, the first plays and a
// stderr line says that Corvane plays one file at a time. Anything else (a
// folder, a web address, text) is refused by the drag cursor, and nothing
// happens when it is let go. GUI thread only.

#include <QList>
#include <QString>
#include <QUrl>

class QWidget;

namespace corvane {

class FileIntake;

// The local files among `urls`, in order, leaving out folders.
QStringList droppableFiles(const QList<QUrl>& urls);

// Makes `window` take drops. The intake must outlive the window.
void acceptDroppedFiles(QWidget* window, FileIntake& intake);

} // namespace corvane
