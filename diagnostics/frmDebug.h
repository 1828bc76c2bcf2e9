// SPDX-License-Identifier: MIT
// The diagnostics window: eleven numbered rows of information labels, loaded
// with the console and kept hidden for in-house troubleshooting.
#ifndef TARVIK_FRMDEBUG_H
#define TARVIK_FRMDEBUG_H

#include <QWidget>

#include <array>

class QLabel;

class frmDebug : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRows = 11;

    explicit frmDebug(QWidget *parent = nullptr);

    // Shown modelessly with no owner, made invisible and moved to the top-left
    // corner of the screen. Nothing shows it again.
    void setUp();

    // The two label arrays, indexes 0 to 10.
    QLabel *Lbl_Number(int index) const { return m_numbers.at(index); }
    QLabel *Lbl_info(int index) const { return m_info.at(index); }

private:
    std::array<QLabel *, kRows> m_numbers{};
    std::array<QLabel *, kRows> m_info{};
};

#endif
