// SPDX-License-Identifier: MIT
// The HELP window's "Serial ports" section: what COM1 to COM5 are and
// where that comes from, the machine's serial devices, and assigning a
// device to a COM number in the user's ports file.
#ifndef TARVIK_PORTSPANEL_H
#define TARVIK_PORTSPANEL_H

#include <QGroupBox>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class SerialDevices;

class PortsPanel : public QGroupBox {
    Q_OBJECT
public:
    // devices: where the machine's serial devices come from; by default
    // Qt Serial Port's list. The panel takes it over.
    explicit PortsPanel(QWidget *parent = nullptr, SerialDevices *devices = nullptr);

    // Reads the mapping and looks at its devices again.
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void fillDevices();
    void assign();
    void removeAssignment();

    SerialDevices *m_devices = nullptr;
    QTableWidget *tblPorts = nullptr;
    QLabel *lblFix = nullptr;
    QLabel *lblNotes = nullptr;
    QLabel *lblUnseen = nullptr;
    QTableWidget *tblDevices = nullptr;
    QLabel *lblNoDevices = nullptr;
    QLineEdit *edtDevice = nullptr;
    QComboBox *cboPort = nullptr;
    QPushButton *btnAssign = nullptr;
    QPushButton *btnRemove = nullptr;
    QLabel *lblStatus = nullptr;
};

#endif
