// SPDX-License-Identifier: MIT
// The "Serial ports" section of HELP. The mapping is the driver side's:
// this section reads and writes it through the same ports library the
// driver uses, and the console itself keeps no setting of its own.
#include "console/help/PortsPanel.h"

#include "console/help/PortProbe.h"
#include "console/help/PortsFile.h"
#include "console/help/SerialDevices.h"
#include "ports/ports.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace {

// Builds an empty, read-only table whose clicks select a whole row; the parent owns it. Both
// tables come from here and differ only in name and headers, so their rows are added later, by the
// constructor or by fillDevices.
QTableWidget *makeTable(QWidget *parent, const QString &name, const QStringList &headers)
{
    auto *table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setObjectName(name);
    table->setHorizontalHeaderLabels(headers);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table->horizontalHeader()->setStretchLastSection(true);
    // As tall as its rows, so that the help text below keeps the room.
    table->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    // The Maximum policy makes the size hint an upper limit, and AdjustToContents makes that hint
    // follow the rows; each needs the other for the table to stay as tall as its content.
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    return table;
}

// Puts fresh items into an existing row, cells in the order of the headers. The table owns its
// items and deletes the one a new item replaces, so refilling a row does not leak. The row count
// must be set beforehand.
void setRow(QTableWidget *table, int row, const QStringList &cells)
{
    for (int column = 0; column < cells.size(); ++column)
        table->setItem(row, column, new QTableWidgetItem(cells[column]));
}

// The index counts from 0 while the names count from 1: index 0 is COM1.
QString portName(int index)
{
    return QString::fromStdString(tarvik::ports::portName(index));
}

QString fromStd(const std::string &text)
{
    return QString::fromStdString(text);
}

} // namespace

// Builds the widgets, then the layout, then the connections. A default SerialDevices has already
// scanned once in its own constructor, before anything is connected to its changed signal, so the
// first list has to be filled in by a direct call at the end.
PortsPanel::PortsPanel(QWidget *parent, SerialDevices *devices)
    : QGroupBox(QStringLiteral("Serial ports"), parent), m_devices(devices ? devices : new SerialDevices())
{
    setObjectName(QStringLiteral("PortsPanel"));
    // Ownership passes to the panel here, for a source handed in as well as for the default one:
    // it is deleted with the panel.
    m_devices->setParent(this);

    tblPorts = makeTable(this, QStringLiteral("tblPorts"),
                         {QStringLiteral("Port"), QStringLiteral("Device"), QStringLiteral("From"),
                          QStringLiteral("Exists"), QStringLiteral("May open"), QStringLiteral("In use")});
    // The rows are fixed for the panel's life and row number equals port index. refresh only
    // replaces cells, and a click on a row relies on this match.
    tblPorts->setRowCount(tarvik::ports::kPortCount);
    lblFix = new QLabel(this);
    lblFix->setObjectName(QStringLiteral("lblFix"));
    lblNotes = new QLabel(this);
    lblNotes->setObjectName(QStringLiteral("lblNotes"));
    lblNotes->setStyleSheet(QStringLiteral("color: #a00000"));
    lblUnseen = new QLabel(QStringLiteral("In use: other users' programs cannot be seen from this account; a "
                                          "port one of them holds shows \"no\" unless it left a lock file in "
                                          "/run/lock."),
                           this);
    lblUnseen->setObjectName(QStringLiteral("lblUnseen"));
    lblUnseen->setWordWrap(true);
    lblUnseen->setVisible(false);
    // These three stay hidden until refresh finds something to say in them.
    for (QLabel *label : {lblFix, lblNotes, lblUnseen}) {
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->hide();
    }

    auto *devicesTitle = new QLabel(QStringLiteral("Serial devices on this machine (click one to pick it):"), this);
    tblDevices = makeTable(this, QStringLiteral("tblDevices"),
                           {QStringLiteral("Device"), QStringLiteral("By-id name"), QStringLiteral("Description"),
                            QStringLiteral("Manufacturer"), QStringLiteral("Serial number"),
                            QStringLiteral("Vendor id"), QStringLiteral("Product id")});
    // A cap of six row heights, the header included; a longer list scrolls instead of pushing the
    // controls below it out of the way.
    tblDevices->setMaximumHeight(tblPorts->verticalHeader()->defaultSectionSize() * 6);
    lblNoDevices = new QLabel(QStringLiteral("No serial devices found."), this);
    lblNoDevices->setObjectName(QStringLiteral("lblNoDevices"));
    lblNoDevices->setTextInteractionFlags(Qt::TextSelectableByMouse);

    edtDevice = new QLineEdit(this);
    edtDevice->setObjectName(QStringLiteral("edtDevice"));
    edtDevice->setPlaceholderText(QStringLiteral("device path, e.g. /dev/ttyUSB0"));
    cboPort = new QComboBox(this);
    cboPort->setObjectName(QStringLiteral("cboPort"));
    // Added in index order, so that the box's current index can be passed to the ports file as the
    // port index without translation.
    for (int index = 0; index < tarvik::ports::kPortCount; ++index)
        cboPort->addItem(portName(index));
    btnAssign = new QPushButton(QStringLiteral("&Assign"), this);
    btnAssign->setObjectName(QStringLiteral("btnAssign"));
    btnRemove = new QPushButton(QStringLiteral("&Remove"), this);
    btnRemove->setObjectName(QStringLiteral("btnRemove"));
    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setWordWrap(true);
    lblStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *controls = new QHBoxLayout;
    auto *deviceLabel = new QLabel(QStringLiteral("&Device:"), this);
    // A label takes no focus itself; the buddy is what its mnemonic key reaches.
    deviceLabel->setBuddy(edtDevice);
    auto *portLabel = new QLabel(QStringLiteral("as &port"), this);
    portLabel->setBuddy(cboPort);
    controls->addWidget(deviceLabel);
    controls->addWidget(edtDevice, 1);
    controls->addWidget(portLabel);
    controls->addWidget(cboPort);
    controls->addWidget(btnAssign);
    controls->addWidget(btnRemove);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(tblPorts);
    layout->addWidget(lblFix);
    layout->addWidget(lblNotes);
    layout->addWidget(lblUnseen);
    layout->addWidget(devicesTitle);
    layout->addWidget(tblDevices);
    layout->addWidget(lblNoDevices);
    layout->addLayout(controls);
    layout->addWidget(lblStatus);

    // Alt+D and Alt+P reach the device field and the COM number; Tab then
    // goes on to the buttons.
    setTabOrder(edtDevice, cboPort);
    setTabOrder(cboPort, btnAssign);
    setTabOrder(btnAssign, btnRemove);

    // A device that comes or goes also alters what the ports table says about existence, access
    // and use, so both tables are redone.
    connect(m_devices, &SerialDevices::changed, this, [this] {
        fillDevices();
        refresh();
    });
    // The clicked row serves directly as the list index. That holds because fillDevices writes the
    // rows in list order and runs again on each change; sorting the table would break it.
    connect(tblDevices, &QTableWidget::cellClicked, this, [this](int row) {
        const SerialDevices::Device &device = m_devices->devices().at(row);
        edtDevice->setText(device.byId.isEmpty() ? device.location : device.byId);
    });
    // cellClicked passes row and column, but the slot takes one number and so gets the row: a
    // click anywhere in row 2 selects index 2, COM3.
    connect(tblPorts, &QTableWidget::cellClicked, cboPort, &QComboBox::setCurrentIndex);
    connect(btnAssign, &QPushButton::clicked, this, &PortsPanel::assign);
    connect(edtDevice, &QLineEdit::returnPressed, this, &PortsPanel::assign);
    connect(btnRemove, &QPushButton::clicked, this, &PortsPanel::removeAssignment);

    // The ports table is filled when shown: that opens devices.
    fillDevices();
}

// Resolves the mapping afresh and probes each port's device, so edits to the ports file and
// changed permissions show up without any cached state. It leaves lblStatus alone, so a message
// about the last action survives it.
void PortsPanel::refresh()
{
    const tarvik::ports::Mappings mappings = tarvik::ports::resolve();
    // Devices are collected one by one but groups only once: two blocked devices that both need
    // group dialout give two names in the message and a single command.
    QStringList blocked;
    QStringList groups;
    bool othersUnseen = false;
    for (int index = 0; index < tarvik::ports::kPortCount; ++index) {
        const tarvik::ports::Mapping &mapping = mappings.ports[static_cast<std::size_t>(index)];
        const QString device = fromStd(mapping.device);
        const PortProbe::State state = PortProbe::probe(device);
        othersUnseen = othersUnseen || state.othersUnseen;
        // The dash stays for a device that does not exist, matching what inUseText gives for it.
        QString mayOpen = QStringLiteral("-");
        // Also while this console's own run holds the port, which it says.
        const QString inUse = PortProbe::inUseText(state);
        if (state.exists) {
            if (state.mayOpen) {
                mayOpen = QStringLiteral("yes");
            } else if (!state.group.isEmpty()) {
                mayOpen = QStringLiteral("no: needs group %1").arg(state.group);
                blocked << device;
                if (!groups.contains(state.group))
                    groups << state.group;
            } else {
                // No group membership would help here, so the device is kept out of the blocked
                // list and no command is offered for it; the reason appears in the cell alone.
                mayOpen = state.error.isEmpty() ? QStringLiteral("no") : QStringLiteral("no: %1").arg(state.error);
            }
        }
        setRow(tblPorts, index,
               {portName(index), device, fromStd(tarvik::ports::describe(mapping)),
                state.exists ? QStringLiteral("yes") : QStringLiteral("no"), mayOpen, inUse});
    }

    QStringList fixes;
    // The -a matters: with -G alone, usermod would replace the user's supplementary groups instead
    // of adding one. $USER is left for the user's own shell to expand.
    for (const QString &group : std::as_const(groups))
        fixes << QStringLiteral("sudo usermod -aG %1 $USER").arg(group);
    lblFix->setText(blocked.isEmpty()
                        ? QString()
                        : QStringLiteral("Your account may not open %1. To fix it, run\n    %2\n"
                                         "then log out and in again.")
                              .arg(blocked.join(QStringLiteral(", ")), fixes.join(QStringLiteral("\n    "))));
    lblFix->setVisible(!blocked.isEmpty());
    // The whole table, every column and row, whatever the window's size:
    // HELP grows with it and never hides part of it.
    // Summed from the columns' own needs: the stretched last column would
    // make any width the table's.
    QHeaderView *header = tblPorts->horizontalHeader();
    // Twice the frame width, for the borders on both sides.
    int width = 2 * tblPorts->frameWidth();
    // Each column needs the wider of its header and its cells: a header of 60 pixels over cells of
    // 90 counts 90. The cast is there because QTableView makes sizeHintForColumn protected while
    // the base class has it public; the call is virtual and still runs the table's own version.
    for (int column = 0; column < tblPorts->columnCount(); ++column)
        width += std::max(header->sectionSizeHint(column),
                          static_cast<const QAbstractItemView *>(tblPorts)->sizeHintForColumn(column));
    int height = 2 * tblPorts->frameWidth() + header->sizeHint().height();
    for (int row = 0; row < tblPorts->rowCount(); ++row)
        height += tblPorts->rowHeight(row);
    // Must come after the rows are filled, since the sums depend on the cells' text. Computed anew
    // each time, so the minimum also shrinks when the texts get shorter.
    tblPorts->setMinimumSize(width, height);

    QStringList notes;
    for (const std::string &note : mappings.notes)
        notes << fromStd(note);
    // Said rather than guessed: "no" is what this user can see.
    lblUnseen->setVisible(othersUnseen);
    lblNotes->setText(notes.join(u'\n'));
    lblNotes->setVisible(!notes.isEmpty());
}

// Shows either the table or the line below it, never both. Setting the row count first makes room
// for setRow and drops rows left over from a longer list.
void PortsPanel::fillDevices()
{
    const QList<SerialDevices::Device> &devices = m_devices->devices();
    tblDevices->setRowCount(static_cast<int>(devices.size()));
    for (int row = 0; row < devices.size(); ++row) {
        const SerialDevices::Device &device = devices.at(row);
        setRow(tblDevices, row,
               {device.location, device.byId, device.description, device.manufacturer, device.serialNumber,
                device.vendorId, device.productId});
    }
    tblDevices->setVisible(!devices.isEmpty());
    // Without a list (the serial-devices module missing or broken), the
    // line says why instead; the rest of the section works without it.
    const QString &error = m_devices->error();
    lblNoDevices->setText(error.isEmpty() ? QStringLiteral("No serial devices found.") : error);
    lblNoDevices->setVisible(devices.isEmpty());
}

// Checks the typed path, swaps in a by-id name where there is one, writes the file and only then
// refreshes. Each failure ends early with its reason in lblStatus and leaves the tables as they
// were.
void PortsPanel::assign()
{
    const int index = cboPort->currentIndex();
    // Spaces around a pasted path are dropped here; checkAssignable turns down those inside it.
    const QString typed = edtDevice->text().trimmed();
    const QString problem = PortProbe::checkAssignable(typed);
    if (!problem.isEmpty()) {
        lblStatus->setText(problem);
        return;
    }
    // The by-id name stays the same when the adapter is plugged in again.
    const QString byId = PortProbe::byIdName(typed);
    const QString device = byId.isEmpty() ? typed : byId;
    const PortsFile::Outcome written = PortsFile::assign(index, device);
    if (!written.error.isEmpty()) {
        lblStatus->setText(written.error);
        return;
    }
    refresh();
    // The three values go in with one arg call, so a percent sign in a device or file name is not
    // taken for a placeholder.
    QString status = QStringLiteral("%1 is now %2, written to %3.").arg(portName(index), device, written.path);
    const std::string variable = tarvik::ports::environmentVariable(index);
    const char *value = tarvik::ports::processEnvironment(variable.c_str());
    // A variable that is set but empty counts as no override.
    if (value && *value != '\0')
        status += QStringLiteral(" %1 in the environment still wins over it.").arg(fromStd(variable));
    lblStatus->setText(status);
}

// Works from the chosen port alone; the device field plays no part.
void PortsPanel::removeAssignment()
{
    const int index = cboPort->currentIndex();
    const PortsFile::Outcome removed = PortsFile::remove(index);
    if (!removed.error.isEmpty()) {
        lblStatus->setText(removed.error);
        return;
    }
    const QString &path = removed.path;
    // Nothing was written in this case, so the tables need no refresh.
    if (!removed.changed) {
        lblStatus->setText(QStringLiteral("%1 has no assignment in %2 to remove.").arg(portName(index), path));
        return;
    }
    refresh();
    // refresh keeps its mapping to itself, so it is resolved again to name what the port falls
    // back to without its line in the file.
    const tarvik::ports::Mappings after = tarvik::ports::resolve();
    const tarvik::ports::Mapping &now = after.ports[static_cast<std::size_t>(index)];
    lblStatus->setText(QStringLiteral("%1 removed from %2; it is now %3, from %4.")
                           .arg(portName(index), path, fromStd(now.device), fromStd(tarvik::ports::describe(now))));
}

void PortsPanel::showEvent(QShowEvent *event)
{
    QGroupBox::showEvent(event);
    m_devices->setWatching(true);
    // setWatching has just rescanned, but that reaches refresh only if the device list differs.
    // Permissions, holders or the mapping may have changed while the list stayed the same.
    refresh();
}

void PortsPanel::hideEvent(QHideEvent *event)
{
    // Changes missed while hidden are caught up on the next show, because switching the watch on
    // rescans.
    m_devices->setWatching(false);
    QGroupBox::hideEvent(event);
}
