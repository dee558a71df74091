// The end-to-end anchor for a plain Qt text view: a QPlainTextEdit, read-only with a fixed-width
// font as the launcher's view started, that shows its standard input as it comes (reads of up
// to 64 KiB on a socket notifier, UTF-8 carried over between reads), kept scrolled to the end.
// Run as: node flood-server.js ... | plaintext_viewer
#include <QApplication>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTextCursor>

#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QPlainTextEdit view;
    view.setWindowTitle("Plain text viewer");
    view.setReadOnly(true);
    view.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view.resize(900, 600);
    view.show();

    QStringDecoder decoder(QStringDecoder::Utf8);
    QSocketNotifier notifier(0, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        static char buffer[64 * 1024];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) {
            notifier.setEnabled(false);
            return;
        }
        QTextCursor cursor(view.document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(decoder.decode(QByteArrayView(buffer, n)));
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
    });
    return application.exec();
}
