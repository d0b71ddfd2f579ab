#pragma once
// The headers that nearly every test includes, compiled once for all of
// them (tests/CMakeLists.txt: corvane_testpch).
#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
