// SPDX-License-Identifier: MIT
// The viewer's window: the charts, the controls above them (window, layout,
// time base, value range, Live, export) and the status line below.
#ifndef TARVIK_VIEWER_VIEWERWINDOW_H
#define TARVIK_VIEWER_VIEWERWINDOW_H

#include "ChartWidget.h"
#include "Note.h"
#include "ScanLoader.h"
#include "ScanStore.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace tarvik::view {

class ViewerWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit ViewerWindow(QWidget *parent = nullptr);
    ~ViewerWindow() override;

    // Follows the newest scan log in folder, or opens file (following it
    // while it grows).
    void follow(const QString &folder);
    void open(const QString &file);
    // How the reader splits a file it opens (0: its defaults).
    void setChunking(unsigned threads, std::size_t chunkBytes)
    {
        threads_ = threads;
        chunkBytes_ = chunkBytes;
    }

    ChartWidget &chart() { return *chart_; }
    ScanStore &store() { return store_; }
    const std::vector<Note> &notes() const { return notes_; }
    QString statusText() const;

    // Export of the visible range; false with error set when it failed.
    bool exportTo(const QString &path, QString &error);

public slots:
    void takeUpdate();

private:
    void buildControls();
    void updateStatus();
    void chooseExport();
    void startLoader(const QString &path, bool folder);

    ScanStore store_;
    std::vector<Note> notes_;
    ChartWidget *chart_;
    std::unique_ptr<ScanLoader> loader_;
    unsigned threads_ = 0;
    std::size_t chunkBytes_ = 0;
    QString file_;
    QString columnLine_;
    QString state_;
    QString error_;
    std::uint64_t gaps_ = 0;
    std::uint64_t rejected_ = 0;
    double progress_ = 1;
    // Records per second, over the last second or so.
    QElapsedTimer clock_;
    qint64 rateAt_ = 0;
    std::uint64_t rateRecords_ = 0;
    double rate_ = 0;

    QComboBox *window_ = nullptr;
    QComboBox *layout_ = nullptr;
    QComboBox *timeBase_ = nullptr;
    QCheckBox *autoscale_ = nullptr;
    QDoubleSpinBox *low_ = nullptr;
    QDoubleSpinBox *high_ = nullptr;
    QPushButton *live_ = nullptr;
    QLabel *status_ = nullptr;
    QLabel *readout_ = nullptr;
};

} // namespace tarvik::view

#endif
