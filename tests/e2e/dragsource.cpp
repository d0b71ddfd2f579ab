// corvane-dragsource: a second program for the end-to-end drop test. It
// shows a window titled "Drag source"; a press of the left button in it
// starts a drag of the URLs given on the command line (or, with none, of the
// text "just text"), and once the drag ends it prints the action the target
// took ("copy", "move", "link" or "ignore"), stays three seconds more (the
// target fetches the data after the drop) and exits.

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>

class Source final : public QWidget {
  public:
    explicit Source(QList<QUrl> urls) : urls_(std::move(urls))
    {
        setWindowTitle(QStringLiteral("Drag source"));
        setFixedSize(200, 120);
    }

  protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        auto* data = new QMimeData;
        if (urls_.isEmpty())
            data->setText(QStringLiteral("just text"));
        else
            data->setUrls(urls_);
        auto* drag = new QDrag(this);
        drag->setMimeData(data);
        const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
        const char* name = action == Qt::CopyAction   ? "copy"
                           : action == Qt::MoveAction ? "move"
                           : action == Qt::LinkAction ? "link"
                                                      : "ignore";
        std::printf("%s\n", name);
        std::fflush(stdout);
        // The target fetches the data after the drop: stay its owner a while.
        QTimer::singleShot(3000, qApp, &QApplication::quit);
    }

  private:
    QList<QUrl> urls_;
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (const QString& arg : QApplication::arguments().mid(1))
        urls << QUrl(arg);
    Source source(urls);
    source.move(100, 100);
    source.show();
    return app.exec();
}
