#include "platform/qt/FirstPaint.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace platform::qt {

namespace {

constexpr int kLongestWait = 1000;

// Sees the widget's first paint and leaves: the work is queued, so it runs once the frame that
// paint belongs to has been put on screen.
class FirstPaintWatch final : public QObject {
public:
    FirstPaintWatch(QWidget* widget, std::function<void()> work)
        : QObject(widget)
        , m_work(std::move(work))
    {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, watched, std::move(m_work));
            deleteLater();
        }
        return false;
    }

private:
    std::function<void()> m_work;
};

// Sees the first paint, or at the loop's first turn a widget that is not shown, whichever
// comes first; the work runs once.
class FirstFrameWatch final : public QObject {
public:
    FirstFrameWatch(QWidget* widget, std::function<void()> work)
        : QObject(widget)
        , m_widget(widget)
        , m_work(std::move(work))
    {
        widget->installEventFilter(this);
        QTimer::singleShot(0, this, [this] {
            if (!m_widget->isVisible())
                finish();
        });
        // A window shown where it is never drawn (minimised at once, a compositor that holds
        // it back) must not keep the work back for good.
        QTimer::singleShot(kLongestWait, this, [this] { finish(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            QTimer::singleShot(0, this, [this] { finish(); });
        return QObject::eventFilter(watched, event);
    }

private:
    void finish()
    {
        if (!m_work)
            return;
        m_widget->removeEventFilter(this);
        std::function<void()> work = std::move(m_work);
        m_work = nullptr;
        deleteLater();
        work();
    }

    QWidget* m_widget;
    std::function<void()> m_work;
};

} // namespace

void runAfterFirstFrame(QWidget* widget, std::function<void()> work)
{
    new FirstFrameWatch(widget, std::move(work));
}

void runAfterFirstPaint(QWidget* widget, std::function<void()> work)
{
    new FirstPaintWatch(widget, std::move(work));
}

} // namespace platform::qt
