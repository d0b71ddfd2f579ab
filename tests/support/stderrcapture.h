#pragma once
// StderrCapture: what this process writes to stderr (fd 2) from its making
// until text() is read, kept in `file`; stderr is the terminal's again after.

#include <QFile>
#include <QString>

#include <cstdio>
#include <unistd.h>

class StderrCapture {
  public:
    explicit StderrCapture(const QString& file) : file_(file)
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        file_.open(QIODevice::WriteOnly | QIODevice::Truncate);
        ::dup2(file_.handle(), 2);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    QString text()
    {
        restore();
        QFile f(file_.fileName());
        f.open(QIODevice::ReadOnly);
        return QString::fromLocal8Bit(f.readAll());
    }

  private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        file_.close();
    }
    QFile file_;
    int saved_ = -1;
};
