#pragma once
// Answering the real QMessageBox a step is about to show.

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <functional>

// Once a message box is up (it runs its own modal loop), hands it to `look`
// and then presses `key` on it. Call it before the step that shows the box.
inline void answerNextBox(Qt::Key key, std::function<void(QMessageBox*)> look = {})
{
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, key, look] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        if (look)
            look(box);
        QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, key);
    });
    poll->start();
}
