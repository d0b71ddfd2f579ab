/*
 * Lets a window take dropped files through an event filter. Drag and drop events go through the
 * same file test, so the cursor promises only what a drop would accept, and the first accepted
 * file goes to the intake.
 */
#include "app/dropopen.h"

#include "app/intake.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QWidget>

#include <cstdio>

namespace corvane {

namespace {

class DropFilter final : public QObject {
  public:
    // The window is the parent and so deletes the filter with itself.
    DropFilter(QWidget* window, FileIntake& intake) : QObject(window), intake_(intake) {}

    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (files(drag).isEmpty())
                drag->ignore();
            else
                drag->acceptProposedAction();
            // Returned for a refused drag as well, so the window's own handlers do not see the
            // event and change the answer.
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QStringList dropped = files(drop);
            if (dropped.isEmpty()) {
                drop->ignore();
                return true;
            }
            drop->acceptProposedAction();
            if (dropped.size() > 1)
                std::fprintf(stderr, "corvane: Corvane plays one file at a time; playing the first of the %d dropped\n",
                             int(dropped.size()));
            intake_.open(dropped.front());
            return true;
        }
        default:
            return false;
        }
    }

  private:
    static QStringList files(const QDropEvent* event)
    {
        const QMimeData* data = event->mimeData();
        return data && data->hasUrls() ? droppableFiles(data->urls()) : QStringList();
    }

    FileIntake& intake_;
};

} // namespace

QStringList droppableFiles(const QList<QUrl>& urls)
{
    QStringList out;
    for (const QUrl& url : urls) {
        // The encoded form keeps a "#" in a file name as "%23"; decoded, it would read as the
        // start of a fragment and the file would be refused.
        const LocalFile file = fileFromUri(url.toString(QUrl::FullyEncoded));
        // A file that does not exist passes, since isDir() is false for it.
        if (file.refusal.isEmpty() && !QFileInfo(file.path).isDir())
            out << file.path;
    }
    return out;
}

void acceptDroppedFiles(QWidget* window, FileIntake& intake)
{
    window->setAcceptDrops(true);
    window->installEventFilter(new DropFilter(window, intake));
}

} // namespace corvane
