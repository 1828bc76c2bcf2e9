// The start-up reference: the least a Qt Widgets program with one window of
// the console's client size (340 x 405 pixels) does before it is on screen.
// With --text the window also shows one line of text, which brings in the
// font machinery every window with words in it pays for.
#include <QApplication>
#include <QLabel>
#include <QWidget>

#include <cstring>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral(" minimal"));
    window.resize(340, 405);
    if (argc > 1 && !std::strcmp(argv[1], "--text")) {
        auto *label = new QLabel(QStringLiteral("click the  Run  button to start . . ."), &window);
        label->move(12, 24);
    }
    window.show();
    return QApplication::exec();
}
