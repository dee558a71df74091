#pragma once

#include "platform/Alert.h"

#include <QDialog>

class QWidget;

namespace platform::qt {

// The dialog of an alert. Every text is shown as plain text, never as markup, with bidi
// controls as markers, and a long text scrolls inside a box of bounded height, so the dialog
// always fits its screen: the output view, in its fixed-width font, unwrapped, scrolled to the
// end. The buttons stand in the alert's order; the first is the default, and Escape answers as
// the second would, or as the only one.
class AlertDialog final : public QDialog {
    Q_OBJECT

public:
    // NB: the alert must outlive the dialog and stay as it is: a long text is shown from the
    // alert's own bytes, not from a copy. Main thread only.
    explicit AlertDialog(const Alert& alert, QWidget* parent = nullptr);

    // The answer so far: the clicked button's, or the Escape answer. Main thread only.
    ModalResponse response() const { return m_response; }

    // The response Escape gives for these buttons. Any thread.
    static ModalResponse escapeResponse(std::size_t buttonCount);

private:
    ModalResponse m_response;
};

} // namespace platform::qt
