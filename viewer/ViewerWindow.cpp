// SPDX-License-Identifier: MIT
// The viewer's window.
#include "ViewerWindow.h"

#include "Export.h"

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

namespace tarvik::view {

namespace {

struct WindowChoice {
    const char *label;
    double seconds;
};
const WindowChoice kWindows[] = {{"10 s", 10}, {"1 min", 60}, {"10 min", 600}, {"Whole run", ViewRange::kWholeRun}};

} // namespace

ViewerWindow::ViewerWindow(QWidget *parent) : QMainWindow(parent), chart_(new ChartWidget(store_))
{
    setWindowTitle(QStringLiteral("Tarvik Scan Viewer"));
    chart_->setNotes(&notes_);
    buildControls();
    clock_.start();
    auto *tick = new QTimer(this);
    connect(tick, &QTimer::timeout, this, &ViewerWindow::updateStatus);
    tick->start(1000);
    resize(960, 640);
}

ViewerWindow::~ViewerWindow()
{
    // The reader posts to this window: it stops first.
    if (loader_)
        loader_->stop();
}

void ViewerWindow::buildControls()
{
    auto *central = new QWidget;
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(4, 4, 4, 0);
    auto *row = new QHBoxLayout;
    column->addLayout(row);
    column->addWidget(chart_, 1);

    window_ = new QComboBox;
    for (const WindowChoice &choice : kWindows)
        window_->addItem(QString::fromLatin1(choice.label), choice.seconds);
    connect(window_, &QComboBox::currentIndexChanged, this,
            [this](int index) { chart_->setWindow(window_->itemData(index).toDouble()); });
    layout_ = new QComboBox;
    layout_->addItems({QStringLiteral("Stacked"), QStringLiteral("Overlaid")});
    connect(layout_, &QComboBox::currentIndexChanged, this, [this](int index) { chart_->setOverlay(index == 1); });
    timeBase_ = new QComboBox;
    timeBase_->addItems({QStringLiteral("instrument_ms"), QStringLiteral("received")});
    connect(timeBase_, &QComboBox::currentIndexChanged, this,
            [this](int index) { chart_->setTimeBase(index == 1 ? ReceivedTime : InstrumentTime); });
    autoscale_ = new QCheckBox(QStringLiteral("Autoscale"));
    autoscale_->setChecked(true);
    low_ = new QDoubleSpinBox;
    high_ = new QDoubleSpinBox;
    for (QDoubleSpinBox *box : {low_, high_}) {
        box->setRange(-1e6, 1e6);
        box->setDecimals(3);
        box->setSuffix(QStringLiteral(" V"));
        box->setEnabled(false);
    }
    low_->setValue(-5);
    high_->setValue(5);
    const auto applyRange = [this] {
        low_->setEnabled(!autoscale_->isChecked());
        high_->setEnabled(!autoscale_->isChecked());
        if (autoscale_->isChecked())
            chart_->setValueRange(0, 0);
        else
            chart_->setValueRange(low_->value(), high_->value());
    };
    connect(autoscale_, &QCheckBox::toggled, this, applyRange);
    connect(low_, &QDoubleSpinBox::valueChanged, this, applyRange);
    connect(high_, &QDoubleSpinBox::valueChanged, this, applyRange);
    live_ = new QPushButton(QStringLiteral("Live"));
    live_->setEnabled(false);
    connect(live_, &QPushButton::clicked, chart_, &ChartWidget::goLive);
    connect(chart_, &ChartWidget::pausedChanged, live_, &QPushButton::setEnabled);
    auto *exportButton = new QPushButton(QStringLiteral("Export…"));
    connect(exportButton, &QPushButton::clicked, this, &ViewerWindow::chooseExport);

    row->addWidget(new QLabel(QStringLiteral("Window")));
    row->addWidget(window_);
    row->addWidget(layout_);
    row->addWidget(new QLabel(QStringLiteral("Time")));
    row->addWidget(timeBase_);
    row->addWidget(autoscale_);
    row->addWidget(low_);
    row->addWidget(high_);
    row->addStretch(1);
    row->addWidget(live_);
    row->addWidget(exportButton);
    setCentralWidget(central);

    status_ = new QLabel;
    readout_ = new QLabel;
    statusBar()->addWidget(status_, 1);
    statusBar()->addPermanentWidget(readout_);
    connect(chart_, &ChartWidget::readout, readout_, &QLabel::setText);
    updateStatus();
}

void ViewerWindow::startLoader(const QString &path, bool folder)
{
    if (loader_)
        loader_->stop();
    loader_ =
        std::make_unique<ScanLoader>([this] { QMetaObject::invokeMethod(this, "takeUpdate", Qt::QueuedConnection); });
    if (threads_)
        loader_->setThreads(threads_);
    if (chunkBytes_)
        loader_->setChunkBytes(chunkBytes_);
    loader_->start(path, folder);
}

void ViewerWindow::follow(const QString &folder)
{
    file_ = folder;
    startLoader(folder, true);
}

void ViewerWindow::open(const QString &file)
{
    file_ = file;
    // A file is most often a finished run: all of it first.
    window_->setCurrentIndex(static_cast<int>(std::size(kWindows)) - 1);
    startLoader(file, false);
}

void ViewerWindow::takeUpdate()
{
    if (!loader_)
        return;
    ScanUpdate update = loader_->take();
    if (update.reset) {
        store_.reset(update.channels);
        store_.setSource(makeFileSource(update.file));
        notes_.clear();
        file_ = update.file;
        columnLine_ = update.columnLine;
        rateRecords_ = 0;
        rateAt_ = clock_.elapsed();
        rate_ = 0;
    }
    const auto channels = static_cast<std::size_t>(store_.channels());
    for (std::size_t i = 0; i < update.buckets.size(); ++i)
        store_.putBucket(update.buckets[i], update.extents.data() + i * channels, i == 0 && update.replaceLast);
    notes_.insert(notes_.end(), update.notes.begin(), update.notes.end());
    if (!update.state.isEmpty())
        state_ = update.state;
    gaps_ = update.gaps;
    rejected_ = update.rejected;
    progress_ = update.progress;
    if (!update.error.isEmpty())
        error_ = update.error;
    chart_->setProgress(progress_);
    chart_->dataChanged();
    updateStatus();
}

QString ViewerWindow::statusText() const
{
    return status_->text();
}

void ViewerWindow::updateStatus()
{
    // While the file grows, records/s is how fast they come; else (and
    // while the records already there are read) the run's own average.
    const qint64 now = clock_.elapsed();
    const bool running = state_ == QLatin1String("running") && progress_ >= 1;
    if (!running) {
        rateRecords_ = store_.records();
        rateAt_ = now;
        const double span =
            store_.empty() ? 0 : (store_.lastTime(InstrumentTime) - store_.firstTime(InstrumentTime)) / 1000.0;
        rate_ = span > 0 ? (store_.records() - 1) / span : 0;
    } else if (now - rateAt_ >= 1000) {
        rate_ = (store_.records() - rateRecords_) * 1000.0 / static_cast<double>(now - rateAt_);
        rateRecords_ = store_.records();
        rateAt_ = now;
    }
    QString text = QFileInfo(file_).fileName();
    if (text.isEmpty())
        text = QStringLiteral("no scan log");
    text += QStringLiteral(" · %1 records · %2 records/s · %3 gaps · %4 rejected lines · %5")
                .arg(store_.records())
                .arg(rate_, 0, 'f', 0)
                .arg(gaps_)
                .arg(rejected_)
                .arg(state_.isEmpty() ? QStringLiteral("waiting") : state_);
    if (progress_ < 1)
        text += QStringLiteral(" · reading %1 %").arg(static_cast<int>(progress_ * 100));
    if (!error_.isEmpty())
        text += QStringLiteral(" · ") + error_;
    status_->setText(text);
}

bool ViewerWindow::exportTo(const QString &path, QString &error)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("png"))
        return exportPng(*chart_, path, error);
    if (suffix == QLatin1String("svg"))
        return exportSvg(*chart_, path, error);
    if (suffix == QLatin1String("csv")) {
        std::uint64_t begin = 0, end = 0, unused = 0;
        const std::uint64_t first = chart_->firstVisible();
        const std::uint64_t last = chart_->lastVisible();
        if (first < last && (!store_.lineOf(first, begin, unused) || !store_.lineOf(last - 1, unused, end))) {
            error = QStringLiteral("cannot read %1").arg(file_);
            return false;
        }
        return exportCsv(file_, columnLine_, begin, end, path, error);
    }
    error = QStringLiteral("%1: name a .png, .svg or .csv file").arg(path);
    return false;
}

void ViewerWindow::chooseExport()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export the visible range"), QString(),
                                                      QStringLiteral("PNG image (*.png);;SVG drawing (*.svg);;CSV "
                                                                     "records (*.csv)"));
    if (path.isEmpty())
        return;
    QString error;
    if (!exportTo(path, error))
        QMessageBox::warning(this, QStringLiteral("Export"), error);
}

} // namespace tarvik::view
