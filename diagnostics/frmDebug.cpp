// SPDX-License-Identifier: MIT
// Layout and set-up of the diagnostics window.
#include "diagnostics/frmDebug.h"

#include "twips/Twips.h"

#include <QLabel>

namespace {

struct Row {
    int numberLeft, numberTop;
    int infoLeft, infoTop;
};

// In twips, index 0 first.
constexpr Row kRowLayout[frmDebug::kRows] = {
    {240, 240, 450, 240},   {240, 630, 480, 660},   {240, 1050, 480, 1050}, {240, 1440, 480, 1440},
    {240, 1800, 480, 1800}, {240, 2190, 480, 2190}, {240, 2610, 480, 2610}, {240, 3000, 480, 3030},
    {240, 3420, 480, 3420}, {180, 3810, 480, 3810}, {210, 4230, 480, 4230},
};

constexpr int kNumberHeight = 225;
constexpr int kInfoWidth = 6495;
constexpr int kInfoHeight = 255;

int numberWidth(int index)
{
    if (index == 9)
        return 225; // "10"
    if (index == 10)
        return 195; // "11"
    return 135;
}

} // namespace

frmDebug::frmDebug(QWidget *parent)
    // No control box: a title bar without close, minimise or maximise buttons.
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("frmDebug"));
    setWindowTitle(QStringLiteral(" Used for in-house troubleshooting"));
    resize(Twips::size(7365, 4785));
    // Setting up must not take the focus from the console.
    setAttribute(Qt::WA_ShowWithoutActivating);

    for (int i = 0; i < kRows; ++i) {
        const Row &row = kRowLayout[i];
        auto *number = new QLabel(QString::number(i + 1), this);
        number->setObjectName(QStringLiteral("Lbl_Number"));
        number->setProperty("index", i);
        number->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        number->setGeometry(Twips::rect(row.numberLeft, row.numberTop, numberWidth(i), kNumberHeight));
        m_numbers[i] = number;

        auto *info = new QLabel(QStringLiteral("----"), this);
        info->setObjectName(QStringLiteral("Lbl_info"));
        info->setProperty("index", i);
        info->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        info->setGeometry(Twips::rect(row.infoLeft, row.infoTop, kInfoWidth, kInfoHeight));
        m_info[i] = info;
    }
}

void frmDebug::setUp()
{
    // Nobody ever sees it: what showing and hiding it again used to leave
    // behind is a native window with its caption, unmapped, at its place, and
    // creating that window is all it takes. Never mapping it spares the
    // start-up its map, first paint and unmap.
    move(Twips::point(10, 10));
    winId();
}
