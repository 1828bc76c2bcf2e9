// SPDX-License-Identifier: MIT
// The start-up reference: the least a Qt Widgets program with one window of
// the console's client size (340 x 405 pixels) and one push button does
// before it is on screen. The button's text brings in the font machinery
// that any window with words in it pays for.
#include <QApplication>
#include <QPushButton>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral(" minimal"));
    window.resize(340, 405);
    auto *button = new QPushButton(QStringLiteral("EXIT"), &window);
    button->setGeometry(246, 372, 79, 21);
    window.show();
    return QApplication::exec();
}
