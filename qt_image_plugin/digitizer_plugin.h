// The Qt 5 image plugin of digitizer files, for Gwenview, Dolphin's previews
// and every Qt program that reads pictures through QImageReader. Qt's plugin
// interface is made of virtual classes; the work itself is the painter's
// (painter_run.h), run out of the viewer's process.
#pragma once

#include <QImageIOHandler>
#include <QImageIOPlugin>

class DigitizerImagePlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QImageIOHandlerFactoryInterface" FILE "digitizer_plugin.json")

public:
    Capabilities capabilities(QIODevice* device, const QByteArray& format) const override;
    QImageIOHandler* create(QIODevice* device, const QByteArray& format = QByteArray()) const override;
};

class DigitizerImageHandler : public QImageIOHandler {
public:
    bool canRead() const override;
    bool read(QImage* image) override;
    // True when the device's next bytes begin a digitizer file; nothing is taken from it.
    static bool canRead(QIODevice* device);
};
