// SPDX-License-Identifier: MIT
// PNG, SVG and CSV exports of the visible range.
#include "viewer/Export.h"

#include "viewer/ChartWidget.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QSvgGenerator>

namespace tarvik::view {

// Paints the chart into a PNG or SVG, or copies a byte range of the scan log to a CSV. Both image
// exports call the chart's own render at its current size, so they differ only in the paint
// device. Each function returns true on success; on failure it returns false with a message naming
// the path in error.
bool exportPng(ChartWidget &chart, const QString &path, QString &error)
{
    QImage image(chart.size(), QImage::Format_RGB32);
    {
        // The inner block destroys the painter, which ends painting before the image is saved.
        QPainter painter(&image);
        chart.render(painter, chart.size());
    }
    if (!image.save(path, "PNG")) {
        error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

bool exportSvg(ChartWidget &chart, const QString &path, QString &error)
{
    QSvgGenerator svg;
    svg.setFileName(path);
    svg.setSize(chart.size());
    svg.setViewBox(QRect(QPoint(0, 0), chart.size()));
    svg.setTitle(QStringLiteral("Tarvik scan"));
    QPainter painter;
    if (!painter.begin(&svg)) {
        error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    chart.render(painter, chart.size());
    // Ending the painter makes the generator write the document, so the size check below has to
    // come after it.
    if (!painter.end()) {
        error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    // The generator reports no write error of its own.
    if (QFile(path).size() == 0) {
        error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

bool exportCsv(const QString &source, const QString &columnLine, std::uint64_t begin, std::uint64_t end,
               const QString &path, QString &error)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly) || !in.seek(static_cast<qint64>(begin))) {
        error = QStringLiteral("cannot read %1").arg(source);
        return false;
    }
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    out.write(columnLine.toUtf8() + '\n');
    QByteArray piece;
    // An empty or reversed range gives 0 instead of wrapping round, and leaves just the column
    // line. A range of 2.5 MiB is copied as 1, 1 and 0.5 MiB.
    for (std::uint64_t left = end > begin ? end - begin : 0; left > 0;) {
        piece = in.read(static_cast<qint64>(std::min<std::uint64_t>(left, 1 << 20)));
        if (piece.isEmpty()) {
            error = QStringLiteral("%1 ended early").arg(source);
            out.cancelWriting();
            return false;
        }
        out.write(piece);
        left -= static_cast<std::uint64_t>(piece.size());
    }
    // The writes above go unchecked because commit fails if one of them did.
    if (!out.commit()) {
        error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

} // namespace tarvik::view
