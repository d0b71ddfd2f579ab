#pragma once
// PlayerWindow: the real corvane binary on a PrivateDesktop, driven as a
// user drives it: clicks on its buttons and menu, a path typed into its
// open-file dialog.

#include "support/desktop.h"

#include <QProcess>
#include <QTest>

class PlayerWindow {
public:
    static constexpr int kClientHeight = 71;  // the window's area below its menu bar

    explicit PlayerWindow(const PrivateDesktop& desktop) : desktop_(desktop) {}
    ~PlayerWindow() { kill(); }

    // Starts the program (the build tree's, or `program`) against the sound
    // server `pulseServer` and waits for its window.
    bool launch(const QString& pulseServer, const QString& program = CORVANE_BINARY_DIR "/corvane")
    {
        auto env = desktop_.environment();
        env.insert("PULSE_SERVER", pulseServer);
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, {});
        window_ = desktop_.waitWindow("Corvane");
        return !window_.isEmpty();
    }
    void kill()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QProcess& process() { return process_; }
    const QString& window() const { return window_; }

    // A push button's centre, relative to the window's inside (the client
    // area lies below the menu bar).
    void clickButton(int left)
    {
        const auto g = desktop_.geometry(window_);
        desktop_.clickAt(window_, left + 36, g.height - kClientHeight + 40 + 12);
    }
    void clickPlay() { clickButton(8); }
    void clickLoad() { clickButton(88); }
    void clickPause() { clickButton(168); }
    void clickStop() { clickButton(248); }
    void openFileMenu() { desktop_.clickAt(window_, 15, 9); }
    // The close box of the title bar that IceWM's default theme draws: at the
    // right end of the frame, 9 pixels above the window's inside.
    void clickCloseBox()
    {
        const auto g = desktop_.geometry(window_);
        desktop_.xdotool({"mousemove", "--sync", QString::number(g.x + g.width - 11), QString::number(g.y - 9)});
        desktop_.xdotool({"click", "1"});
    }

    // Types `file` into the open-file dialog and presses Return; true once
    // the dialog has gone and the window takes clicks again.
    bool choose(const QString& file)
    {
        if (desktop_.waitWindow("Open/Save").isEmpty())
            return false;
        desktop_.xdotool({"type", "--delay", "5", file});
        desktop_.xdotool({"key", "Return"});
        for (int waited = 0; waited < 15000 && !desktop_.findWindow("Open/Save").isEmpty(); waited += 50)
            QTest::qWait(50);
        return desktop_.findWindow("Open/Save").isEmpty();
    }
    // Load through the button.
    bool load(const QString& file)
    {
        clickLoad();
        return choose(file);
    }

private:
    const PrivateDesktop& desktop_;
    QProcess process_;
    QString window_;
};
