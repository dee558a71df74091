// The start-up anchor: the least a Qt Widgets program does to put a window on screen,
// a QMainWindow holding one label.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle("Minimal window");
    window.setCentralWidget(new QLabel("A minimal Qt Widgets window"));
    window.resize(640, 400);
    window.show();
    return application.exec();
}
