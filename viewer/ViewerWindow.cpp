// SPDX-License-Identifier: MIT
// The viewer's window.
#include "viewer/ViewerWindow.h"

#include "viewer/Export.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace tarvik::view {

namespace {

// Ties the reading thread to the chart: a ScanLoader posts takeUpdate to the GUI thread, which
// moves the waiting update into the store and notes and then tells the chart to draw. takeUpdate
// also sets the pace, spacing frames by how fast records arrive and passing that interval back to
// the loader. The controls act on the chart directly, and exports use its visible range. A loader
// is stopped before it is replaced or the window goes, since its callback holds the window's
// pointer.
struct WindowChoice {
    const char *label;
    double seconds;
};
// The whole run must stay last, because both open() overloads select the last entry by its index.
// The first entry, shown at the start, equals the 10 s that ViewRange begins with.
const WindowChoice kWindows[] = {{"10 s", 10}, {"1 min", 60}, {"10 min", 600}, {"Whole run", ViewRange::kWholeRun}};

} // namespace

ViewerWindow::ViewerWindow(QWidget *parent) : QMainWindow(parent), m_chart(new ChartWidget(m_store))
{
    setWindowTitle(QStringLiteral("Tarvik Scan Viewer"));
    m_chart->setNotes(&m_notes);
    buildControls();
    m_clock.start();
    // Fires once for each update that takeUpdate puts off, and is started again only there.
    m_takeTimer.setSingleShot(true);
    connect(&m_takeTimer, &QTimer::timeout, this, &ViewerWindow::takeUpdate);
    // Keeps the status line current between updates: a record count held back for kStatusMs
    // appears, and the rate falls to 0 when a running file stops growing.
    auto *tick = new QTimer(this);
    connect(tick, &QTimer::timeout, this, &ViewerWindow::updateStatus);
    tick->start(1000);
    resize(960, 640);
}

ViewerWindow::~ViewerWindow()
{
    // The reader posts to this window: it stops first.
    if (m_loader)
        m_loader->stop();
}

// Compares exactly, so only the very numbers in kWindows pass: 60 does, 61 does not.
bool ViewerWindow::isWindowChoice(double seconds)
{
    return std::any_of(std::begin(kWindows), std::end(kWindows),
                       [&](const WindowChoice &choice) { return choice.seconds == seconds; });
}

// Goes through the combo box, so the control and the chart change together; a width not on offer
// is ignored.
void ViewerWindow::setWindowChoice(double seconds)
{
    const int index = m_window->findData(seconds);
    if (index >= 0)
        m_window->setCurrentIndex(index);
}

void ViewerWindow::buildControls()
{
    auto *central = new QWidget;
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(4, 4, 4, 0);
    auto *row = new QHBoxLayout;
    column->addLayout(row);
    column->addWidget(m_chart, 1);

    m_window = new QComboBox;
    for (const WindowChoice &choice : kWindows)
        m_window->addItem(QString::fromLatin1(choice.label), choice.seconds);
    // Connected after the items are in, because adding the first one already changes the current
    // index and would call the chart. The same order is kept for the two boxes below.
    connect(m_window, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_chart->setWindow(m_window->itemData(index).toDouble()); });
    m_layout = new QComboBox;
    m_layout->addItems({QStringLiteral("Stacked"), QStringLiteral("Overlaid")});
    connect(m_layout, &QComboBox::currentIndexChanged, this, [this](int index) { m_chart->setOverlay(index == 1); });
    m_timeBase = new QComboBox;
    m_timeBase->addItems({QStringLiteral("instrument_ms"), QStringLiteral("received")});
    connect(m_timeBase, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_chart->setTimeBase(index == 1 ? ReceivedTime : InstrumentTime); });
    m_autoscale = new QCheckBox(QStringLiteral("Autoscale"));
    m_autoscale->setChecked(true);
    m_low = new QDoubleSpinBox;
    m_high = new QDoubleSpinBox;
    for (QDoubleSpinBox *box : {m_low, m_high}) {
        // The range must be set before the values: a spin box clips to its range, which starts at
        // 0 by default, so -5 would become 0.
        box->setRange(-1e6, 1e6);
        box->setDecimals(3);
        box->setSuffix(QStringLiteral(" V"));
        box->setEnabled(false);
    }
    m_low->setValue(-5);
    m_high->setValue(5);
    // Serves the checkbox and both spin boxes. With autoscale on, the chart gets the range 0, 0 in
    // place of limits; the boxes keep their numbers, which apply again once it is switched off.
    const auto applyRange = [this] {
        m_low->setEnabled(!m_autoscale->isChecked());
        m_high->setEnabled(!m_autoscale->isChecked());
        if (m_autoscale->isChecked())
            m_chart->setValueRange(0, 0);
        else
            m_chart->setValueRange(m_low->value(), m_high->value());
    };
    connect(m_autoscale, &QCheckBox::toggled, this, applyRange);
    connect(m_low, &QDoubleSpinBox::valueChanged, this, applyRange);
    connect(m_high, &QDoubleSpinBox::valueChanged, this, applyRange);
    m_live = new QPushButton(QStringLiteral("Live"));
    m_live->setEnabled(false);
    connect(m_live, &QPushButton::clicked, m_chart, &ChartWidget::goLive);
    // The button works only while the chart is paused, and the chart itself says when that is, so
    // panning or zooming needs no code here.
    connect(m_chart, &ChartWidget::pausedChanged, m_live, &QPushButton::setEnabled);
    auto *exportButton = new QPushButton(QStringLiteral("Export…"));
    connect(exportButton, &QPushButton::clicked, this, &ViewerWindow::chooseExport);

    row->addWidget(new QLabel(QStringLiteral("Window")));
    row->addWidget(m_window);
    row->addWidget(m_layout);
    row->addWidget(new QLabel(QStringLiteral("Time")));
    row->addWidget(m_timeBase);
    row->addWidget(m_autoscale);
    row->addWidget(m_low);
    row->addWidget(m_high);
    row->addStretch(1);
    row->addWidget(m_live);
    row->addWidget(exportButton);
    setCentralWidget(central);

    m_status = new QLabel;
    statusBar()->addWidget(m_status, 1);
    // A line of its own under the charts: beside the status line, one of
    // the two would be cut off.
    m_readout = new QLabel(QStringLiteral(" "));
    m_readout->setObjectName(QStringLiteral("lblReadout"));
    column->addWidget(m_readout);
    connect(m_chart, &ChartWidget::readout, m_readout, &QLabel::setText);
    updateStatus();
}

// Replaces whatever is being read. The store keeps the old records until the new loader's first
// update with reset set arrives.
void ViewerWindow::startLoader(const QString &path, bool folder)
{
    if (m_loader)
        m_loader->stop();
    // The callback runs on the reading thread, so it only queues takeUpdate by name for the GUI
    // thread; a direct call would change the store while the chart may be drawing from it.
    m_loader =
        std::make_unique<ScanLoader>([this] { QMetaObject::invokeMethod(this, "takeUpdate", Qt::QueuedConnection); });
    // Zero means not set, here and for the chunk size, and leaves the loader's own default. Both
    // are set before start(), as the reading thread takes them from there.
    if (m_threads != 0u)
        m_loader->setThreads(m_threads);
    if (m_chunkBytes != 0u)
        m_loader->setChunkBytes(m_chunkBytes);
    m_loader->start(path, folder);
}

void ViewerWindow::follow(const QString &folder)
{
    // The folder stands in as the file's name until the first update says which log in it is being
    // read.
    m_file = folder;
    startLoader(folder, true);
}

void ViewerWindow::open(const QString &file)
{
    m_file = file;
    // A file is most often a finished run: all of it first.
    m_window->setCurrentIndex(static_cast<int>(std::size(kWindows)) - 1);
    startLoader(file, false);
}

// Takes over a loader that is already reading, so start() is not called here. Whatever it read
// before this waits in its pending update.
void ViewerWindow::open(const QString &file, std::unique_ptr<ScanLoader> started)
{
    m_file = file;
    m_window->setCurrentIndex(static_cast<int>(std::size(kWindows)) - 1);
    if (m_loader)
        m_loader->stop();
    m_loader = std::move(started);
    // This may run the callback at once, on this thread; as the call is queued, takeUpdate still
    // waits for the event loop.
    m_loader->setReady([this] { QMetaObject::invokeMethod(this, "takeUpdate", Qt::QueuedConnection); });
}

// Called by the loader's queued posts and by m_takeTimer. It either puts the update off until its
// frame is due or takes all that waits, applies it to the store and only then tells the chart and
// the status line.
void ViewerWindow::takeUpdate()
{
    if (!m_loader)
        return;
    // At most one frame per m_frameMs: a run at full rate would otherwise
    // repaint for every batch it writes. What comes meanwhile waits in the
    // reader's update, merged.
    // The update that completes a file's reading is drawn at once.
    // The reader tells of a growing file's update when its frame is due,
    // by its own clock: a few ms early by this one.
    const qint64 now = m_clock.elapsed();
    if (now - m_lastTake < m_frameMs - kFrameSlackMs && !(m_progress < 1 && m_loader->pendingComplete())) {
        // A running timer is left alone, since restarting it at each post could delay the frame
        // again and again. With a frame of 40 ms and 15 ms gone, it fires in 25 ms.
        if (!m_takeTimer.isActive())
            m_takeTimer.start(static_cast<int>(m_frameMs - (now - m_lastTake)));
        return;
    }
    const qint64 since = now - m_lastTake;
    m_lastTake = now;
    ScanUpdate update = m_loader->take();
    // Counted before the store changes, to know how many records this update brings. After a reset
    // the old file's records must not count, hence 0.
    const std::uint64_t before = update.reset ? 0 : m_store.records();
    if (update.reset) {
        // The order matters: putBuckets below needs pyramids for the new channel count, and the
        // source must read the same file that the buckets' byte ranges refer to.
        m_store.reset(update.channels);
        m_store.setSource(makeFileSource(update.file));
        m_notes.clear();
        m_file = update.file;
        setWindowTitle(QFileInfo(m_file).fileName() + QStringLiteral(" — Tarvik Scan Viewer"));
        m_columnLine = update.columnLine;
        m_rateRecords = 0;
        m_rateAt = m_clock.elapsed();
        m_rate = 0;
    }
    m_store.putBuckets(std::move(update.buckets), update.extents, update.replaceLast);
    m_notes.insert(m_notes.end(), update.notes.begin(), update.notes.end());
    // A frame for every kFrameRecords records as they come, within
    // [kFrameMs, kSlowFrameMs]: a slow run's frames each show several
    // new records instead of one or two, and each costs as much.
    const double perMs =
        static_cast<double>(m_store.records() - before) / static_cast<double>(std::max<qint64>(1, since));
    // 30 records in 100 ms are 0.3 per ms; if kFrameRecords were 6, the next frame would come
    // after 20 ms, before the clamp. An update without new records gets the slowest pace, which
    // also avoids a division by zero.
    m_frameMs =
        perMs > 0 ? std::clamp(static_cast<qint64>(kFrameRecords / perMs), kFrameMs, kSlowFrameMs) : kSlowFrameMs;
    m_loader->setFrameInterval(std::chrono::milliseconds(m_frameMs));
    // The status line's record count changes with every frame of a live
    // run; each new text lays the status bar out again and repaints it, so
    // a mere count waits for kStatusMs. Anything else shows at once.
    const bool news = update.reset || (!update.state.isEmpty() && update.state != m_state) || update.gaps != m_gaps ||
                      update.rejected != m_rejected || update.progress != m_progress || !update.error.isEmpty();
    // An empty state means nothing new was said, so the last known one stays.
    if (!update.state.isEmpty())
        m_state = update.state;
    m_gaps = update.gaps;
    m_rejected = update.rejected;
    m_progress = update.progress;
    if (!update.error.isEmpty())
        m_error = update.error;
    m_chart->setProgress(m_progress);
    if (update.reset)
        m_chart->storeReset();
    else
        m_chart->dataChanged();
    if (news || now - m_statusAt >= kStatusMs)
        updateStatus();
}

QString ViewerWindow::statusText() const
{
    return m_status->text();
}

// Rebuilds the whole status text. It comes from the one-second timer as well as from takeUpdate,
// so the rate is measured by the time that really passed and not per call.
void ViewerWindow::updateStatus()
{
    // While the file grows, records/s is how fast they come; else (and
    // while the records already there are read) the run's own average.
    const qint64 now = m_clock.elapsed();
    const bool running = m_state == QLatin1String("running") && m_progress >= 1;
    if (!running) {
        // The baseline moves along while the file is not growing, so that once it runs, records
        // read from its past do not count as new ones.
        m_rateRecords = m_store.records();
        m_rateAt = now;
        const double span =
            m_store.empty()
                ? 0
                : static_cast<double>(m_store.lastTime(InstrumentTime) - m_store.firstTime(InstrumentTime)) / 1000.0;
        // Counts the gaps between records and not the records: 101 records over 10 s are 10 a
        // second.
        m_rate = span > 0 ? static_cast<double>(m_store.records() - 1) / span : 0;
    } else if (now - m_rateAt >= 1000) {
        m_rate = static_cast<double>(m_store.records() - m_rateRecords) * 1000.0 / static_cast<double>(now - m_rateAt);
        m_rateRecords = m_store.records();
        m_rateAt = now;
    }
    QString text = QFileInfo(m_file).fileName();
    if (text.isEmpty())
        text = QStringLiteral("no scan log");
    text += QStringLiteral(" · %1 records · %2 records/s · %3 gaps · %4 rejected lines · %5")
                .arg(m_store.records())
                .arg(m_rate, 0, 'f', 0)
                .arg(m_gaps)
                .arg(m_rejected)
                .arg(m_state.isEmpty() ? QStringLiteral("waiting") : m_state);
    if (m_progress < 1)
        text += QStringLiteral(" · reading %1 %").arg(static_cast<int>(m_progress * 100));
    if (!m_error.isEmpty())
        text += QStringLiteral(" · ") + m_error;
    m_status->setText(text);
    m_statusAt = now;
}

// The suffix alone picks the format, in upper or lower case. False comes with a text in error for
// the user.
bool ViewerWindow::exportTo(const QString &path, QString &error)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("png"))
        return exportPng(*m_chart, path, error);
    if (suffix == QLatin1String("svg"))
        return exportSvg(*m_chart, path, error);
    if (suffix == QLatin1String("csv")) {
        std::uint64_t begin = 0, end = 0, unused = 0;
        const std::uint64_t first = m_chart->firstVisible();
        const std::uint64_t last = m_chart->lastVisible();
        // The visible records are [first, last), so for [100, 250) the bytes run from the start of
        // record 100's line to the end of record 249's. With nothing visible, begin and end both
        // stay 0.
        if (first < last && (!m_store.lineOf(first, begin, unused) || !m_store.lineOf(last - 1, unused, end))) {
            error = QStringLiteral("cannot read %1").arg(m_file);
            return false;
        }
        return exportCsv(m_file, m_columnLine, begin, end, path, error);
    }
    error = QStringLiteral("%1: name a .png, .svg or .csv file").arg(path);
    return false;
}

void ViewerWindow::chooseExport()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export the visible range"), QString(),
                                                      QStringLiteral("PNG image (*.png);;SVG drawing (*.svg);;CSV "
                                                                     "records (*.csv)"));
    // An empty path means the dialog was cancelled, which is no error.
    if (path.isEmpty())
        return;
    QString error;
    // The filter chosen in the dialog is not passed on: a name without one of the three suffixes
    // ends in the warning.
    if (!exportTo(path, error))
        QMessageBox::warning(this, QStringLiteral("Export"), error);
}

} // namespace tarvik::view
