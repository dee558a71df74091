#pragma once

#include <QObject>

#include <functional>

class QWidget;

namespace platform::qt {

// Runs `work` once `widget` has been painted for the first time, after that paint has reached
// the screen: for start-up work that the first frame need not wait for. Never runs if the
// widget is destroyed first. Main thread only.
void runAfterFirstPaint(QWidget* widget, std::function<void()> work);

// As runAfterFirstPaint for a widget that is shown by the time the event loop first runs;
// for one that is not (a hidden start, a window that is never shown), `work` runs in that
// first turn of the loop instead of waiting for a paint that may never come. Main thread only.
void runAfterFirstFrame(QWidget* widget, std::function<void()> work);

} // namespace platform::qt
