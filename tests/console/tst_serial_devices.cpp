// SPDX-License-Identifier: MIT
// The serial-devices module as the console binds it: nothing mapped before
// the list is first needed, the real module's scan, the devices carried
// across the C boundary, and the one-line reason, with an empty list, for
// a module that is missing, not a library, without its entry point or
// failing its scan. Only absolute folders are looked in.
#include "console/help/SerialDevices.h"
#include "console/help/SerialDevicesModule.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

const QString kFakes = QStringLiteral(TARVIK_FAKE_SERIAL_DEVICES_DIR);

bool mapped(const QString &name)
{
    QFile maps(u"/proc/self/maps"_s);
    if (!maps.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/maps");
    return QString::fromLocal8Bit(maps.readAll()).contains(name);
}

QStringList toQt(const std::vector<std::string> &folders)
{
    QStringList list;
    for (const std::string &folder : folders)
        list << QString::fromStdString(folder);
    return list;
}

} // namespace

class tst_SerialDevices : public QObject {
    Q_OBJECT

private slots:
    // First: no other test may have loaded the real module before it.
    void realModuleLoadedWhenFirstListed();
    void devicesCrossTheBoundary();
    void brokenModules_data();
    void brokenModules();
    void folders_data();
    void folders();
    void relativeFoldersNeverSearched();
};

void tst_SerialDevices::realModuleLoadedWhenFirstListed()
{
    const QString module = QStringLiteral(TARVIK_SERIAL_DEVICES_MODULE);
    const QString serialPort = u"/libQt6SerialPort.so"_s;
    // The console itself does not link Qt Serial Port...
    QVERIFY(!mapped(serialPort));
    QVERIFY(!mapped(module));
    SerialDevicesModule binding({QFileInfo(module).absolutePath().toStdString()});
    // ...nor does the binding load anything before the first list...
    QVERIFY(!mapped(module));
    SerialDevices devices([&binding] { return binding.scan(); });
    // ...which brings both in. A machine without serial devices lists none.
    QCOMPARE(devices.error(), QString());
    QVERIFY(mapped(module));
    QVERIFY(mapped(serialPort));
    for (const SerialDevices::Device &device : devices.devices())
        QVERIFY2(device.location.startsWith(u"/dev/"_s), qPrintable(device.location));
    devices.rescan();
    QCOMPARE(devices.error(), QString());
}

void tst_SerialDevices::devicesCrossTheBoundary()
{
    SerialDevicesModule binding({(kFakes + u"/listing"_s).toStdString()});
    const SerialDevices::Scan scan = binding.scan();
    QCOMPARE(scan.error, QString());
    const QList<SerialDevices::Device> expected{
        {u"/dev/tarvik-no-such-tty0"_s, QString(), u"Câble série µ"_s, u"Maker"_s, u"A1B2"_s, u"0403"_s, u"00ab"_s},
        {u"/dev/tarvik-no-such-tty1"_s, QString(), QString(), QString(), QString(), QString(), u"ffff"_s},
    };
    QCOMPARE(scan.devices.size(), expected.size());
    for (int index = 0; index < expected.size(); ++index) {
        const SerialDevices::Device &device = scan.devices.at(index);
        QCOMPARE((QStringList{device.location, device.byId, device.description, device.manufacturer,
                              device.serialNumber, device.vendorId, device.productId}),
                 (QStringList{expected[index].location, expected[index].byId, expected[index].description,
                              expected[index].manufacturer, expected[index].serialNumber, expected[index].vendorId,
                              expected[index].productId}));
    }
    // Bound once, listed again.
    QCOMPARE(binding.scan().devices.size(), expected.size());
}

void tst_SerialDevices::brokenModules_data()
{
    // folder: a stand-in's folder, or "" for a fresh temporary folder that
    // holds what "planted" says ("" for nothing). reasons: the pieces of
    // the one line, where %1 is the module's folder.
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("planted");
    QTest::addColumn<QStringList>("reasons");

    QTest::newRow("no module") << QString() << QByteArray()
                               << QStringList{u"tarvik_serial_devices.so is in none of the folders searched: %1"_s};
    QTest::newRow("not a library") << QString() << QByteArray("not a shared object\n").repeated(10)
                                   << QStringList{u"cannot load %1/tarvik_serial_devices.so: "_s,
                                                  u"invalid ELF header"_s};
    QTest::newRow("no entry point")
        << kFakes + u"/no_entry"_s << QByteArray()
        << QStringList{u"%1/tarvik_serial_devices.so has no entry point tarvik_serial_devices_scan: "_s,
                       u"undefined symbol: tarvik_serial_devices_scan"_s};
    QTest::newRow("failing scan") << kFakes + u"/failing"_s << QByteArray()
                                  << QStringList{u"the scan of %1/tarvik_serial_devices.so failed (status 1)"_s};
}

void tst_SerialDevices::brokenModules()
{
    QFETCH(QString, folder);
    QFETCH(QByteArray, planted);
    QFETCH(QStringList, reasons);
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    if (folder.isEmpty()) {
        folder = temporary.path();
        if (!planted.isEmpty()) {
            QFile file(temporary.filePath(u"tarvik_serial_devices.so"_s));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(planted), planted.size());
        }
    }
    SerialDevicesModule binding({folder.toStdString()});
    SerialDevices devices([&binding] { return binding.scan(); });
    const QString error = devices.error();
    QVERIFY2(error.startsWith(u"Cannot list the serial devices: "_s), qPrintable(error));
    for (const QString &reason : std::as_const(reasons))
        QVERIFY2(error.contains(QString(reason).replace(u"%1"_s, folder)), qPrintable(error));
    QVERIFY2(!error.contains(u'\n'), qPrintable(error));
    QCOMPARE(devices.devices().size(), 0);
    // The same again: nothing changes and nothing crashes.
    QSignalSpy changed(&devices, &SerialDevices::changed);
    devices.rescan();
    QCOMPARE(devices.error(), error);
    QCOMPARE(changed.count(), 0);
}

void tst_SerialDevices::folders_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("installed") << u"/usr/bin"_s << QStringList{u"/usr/bin"_s, u"/usr/lib/tarvik"_s};
    QTest::newRow("spelled plainly") << u"/opt/t/./bin/"_s << QStringList{u"/opt/t/bin"_s, u"/opt/t/lib/tarvik"_s};
    QTest::newRow("root folder") << u"/"_s << QStringList{u"/"_s, u"/lib/tarvik"_s};
    QTest::newRow("unknown") << QString() << QStringList();
    QTest::newRow("relative") << u"bin"_s << QStringList();
}

void tst_SerialDevices::folders()
{
    QFETCH(QString, executable);
    QFETCH(QStringList, expected);
    QCOMPARE(toQt(SerialDevicesModule::folders(executable.toStdString())), expected);
}

void tst_SerialDevices::relativeFoldersNeverSearched()
{
    // A working module in the working folder and in a folder below it.
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    const QString listing = kFakes + u"/listing/tarvik_serial_devices.so"_s;
    QVERIFY(QDir().mkpath(temporary.filePath(u"below"_s)));
    QVERIFY(QFile::copy(listing, temporary.filePath(u"tarvik_serial_devices.so"_s)));
    QVERIFY(QFile::copy(listing, temporary.filePath(u"below/tarvik_serial_devices.so"_s)));
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(temporary.path()));
    SerialDevicesModule binding({"", ".", "below"});
    const SerialDevices::Scan scan = binding.scan();
    QVERIFY(QDir::setCurrent(before));
    QVERIFY2(scan.error.contains(u"is in none of the folders searched"_s), qPrintable(scan.error));
    QCOMPARE(scan.devices.size(), 0);
    QVERIFY(!mapped(temporary.path()));
}

QTEST_MAIN(tst_SerialDevices)
#include "tst_serial_devices.moc"
