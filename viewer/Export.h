// SPDX-License-Identifier: MIT
// The visible range written out: the charts as PNG or SVG (Qt's own SVG
// generator), and the scan log's own lines for the range as CSV.
#ifndef TARVIK_VIEWER_EXPORT_H
#define TARVIK_VIEWER_EXPORT_H

#include <QString>
#include <cstdint>

namespace tarvik::view {

class ChartWidget;

bool exportPng(ChartWidget &chart, const QString &path, QString &error);
bool exportSvg(ChartWidget &chart, const QString &path, QString &error);
// The column line, then the bytes [begin, end) of the scan log source: the
// visible records' lines and the notes among them. Copies in pieces, so a
// whole run's range needs no more memory than a small one.
bool exportCsv(const QString &source, const QString &columnLine, std::uint64_t begin, std::uint64_t end,
               const QString &path, QString &error);

} // namespace tarvik::view

#endif
