#pragma once

#include <QObject>

#include <functional>
#include <initializer_list>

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

// Puts `widgets`, in this order, right after `frame` in its window's keyboard order: where
// they would stand had they been made with it. A widget made later goes to the order's end,
// behind every control made since. Main thread only.
void keepInTabOrderOf(QWidget* frame, std::initializer_list<QWidget*> widgets);

} // namespace platform::qt
