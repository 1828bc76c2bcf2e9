// SPDX-License-Identifier: MIT
// The viewer's window: the charts, the controls above them (window, layout,
// time base, value range, Live, export) and the status line below.
#ifndef TARVIK_VIEWER_VIEWERWINDOW_H
#define TARVIK_VIEWER_VIEWERWINDOW_H

#include "viewer/ChartWidget.h"
#include "viewer/Note.h"
#include "viewer/ScanLoader.h"
#include "viewer/ScanStore.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QTimer>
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
    // The same with a loader already reading file, started before the
    // window so that reading and the window's start overlap.
    void open(const QString &file, std::unique_ptr<ScanLoader> started);
    // How the reader splits a file it opens (0: its defaults).
    void setChunking(unsigned threads, std::size_t chunkBytes)
    {
        m_threads = threads;
        m_chunkBytes = chunkBytes;
    }

    // The visible window: 10, 60 or 600 seconds, or 0 for the whole run.
    static bool isWindowChoice(double seconds);
    void setWindowChoice(double seconds);

    ChartWidget &chart() { return *m_chart; }
    ScanStore &store() { return m_store; }
    const std::vector<Note> &notes() const { return m_notes; }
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

    ScanStore m_store;
    std::vector<Note> m_notes;
    ChartWidget *m_chart;
    std::unique_ptr<ScanLoader> m_loader;
    unsigned m_threads = 0;
    std::size_t m_chunkBytes = 0;
    QString m_file;
    QString m_columnLine;
    QString m_state;
    QString m_error;
    std::uint64_t m_gaps = 0;
    std::uint64_t m_rejected = 0;
    double m_progress = 1;
    // Records per second, over the last second or so.
    QElapsedTimer m_clock;
    // The reader's updates are taken at most once a frame, every m_frameMs.
    static constexpr qint64 kFrameMs = 40;
    static constexpr qint64 kSlowFrameMs = 100;
    static constexpr double kFrameRecords = 8;
    static constexpr qint64 kFrameSlackMs = 5;
    qint64 m_frameMs = kFrameMs;
    qint64 m_lastTake = -kSlowFrameMs;
    QTimer m_takeTimer;
    // The status line's last text, and how soon a changed record count
    // alone is shown (the window's one-second tick shows it too).
    qint64 m_statusAt = 0;
    static constexpr qint64 kStatusMs = 500;
    qint64 m_rateAt = 0;
    std::uint64_t m_rateRecords = 0;
    double m_rate = 0;

    QComboBox *m_window = nullptr;
    QComboBox *m_layout = nullptr;
    QComboBox *m_timeBase = nullptr;
    QCheckBox *m_autoscale = nullptr;
    QDoubleSpinBox *m_low = nullptr;
    QDoubleSpinBox *m_high = nullptr;
    QPushButton *m_live = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_readout = nullptr;
};

} // namespace tarvik::view

#endif
