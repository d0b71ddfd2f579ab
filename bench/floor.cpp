// bench-floor: the least a Qt Widgets program with a window and a menu bar
// costs. The player's start-up, idle and memory figures are compared with it.

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Floor"));
    QMenu* file = window.menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(QStringLiteral("&Load"));
    file->addAction(QStringLiteral("E&xit"), &app, &QApplication::quit);
    auto* client = new QWidget;
    client->setFixedSize(327, 71);
    window.setCentralWidget(client);
    window.show();
    return app.exec();
}
