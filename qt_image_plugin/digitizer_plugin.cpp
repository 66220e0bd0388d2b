// The plugin's two classes (digitizer_plugin.h).
#include "digitizer_plugin.h"

#include <QFileDevice>
#include <QImage>
#include <QString>
#include <QtGlobal>

#include <cstring>
#include <string>

#include "digitizer.h"
#include "painter_run.h"
#include "salvage.h"

namespace {

constexpr char kFormat[] = "dig";

// Anything Qt reads the file from; the name only where it is a file.
std::string nameOf(QIODevice* device) {
    auto* file = qobject_cast<QFileDevice*>(device);
    return file != nullptr ? file->fileName().toStdString() : "";
}

bool failRead(const std::string& failure) {
    // Qt 5's QImageReader has no way to pass a handler's reason on; its log does.
    qWarning("%s", failure.c_str());
    return false;
}

}  // namespace

QImageIOPlugin::Capabilities DigitizerImagePlugin::capabilities(QIODevice* device, const QByteArray& format) const {
    if (format == kFormat) return CanRead;
    if (!format.isEmpty() || device == nullptr || !device->isReadable()) return {};
    return DigitizerImageHandler::canRead(device) ? CanRead : Capabilities();
}

QImageIOHandler* DigitizerImagePlugin::create(QIODevice* device, const QByteArray& format) const {
    auto* handler = new DigitizerImageHandler;
    handler->setDevice(device);
    handler->setFormat(format.isEmpty() ? QByteArray(kFormat) : format);
    return handler;
}

// The MIME type's rule: bytes 0-1, which the format leaves unused, zero, and the signature.
bool DigitizerImageHandler::canRead(QIODevice* device) {
    QByteArray start = device->peek(kDigitizerSignatureOffset + kDigitizerSignatureBytes);
    return start.size() == kDigitizerSignatureOffset + kDigitizerSignatureBytes && start.at(0) == 0 && start.at(1) == 0 &&
           start.mid(kDigitizerSignatureOffset) == QByteArray(kDigitizerSignature, kDigitizerSignatureBytes);
}

bool DigitizerImageHandler::canRead() const {
    if (device() == nullptr || !canRead(device())) return false;
    setFormat(kFormat);
    return true;
}

bool DigitizerImageHandler::read(QImage* image) {
    QIODevice* input = device();
    if (input == nullptr) return false;
    // Any function of the plugin tells findPainter the plugin's file.
    std::string painter = findPainter(reinterpret_cast<const void*>(&failRead), QUORBEX_PAINTER_FROM_PLUGIN);
    if (painter.empty()) {
        return failRead(std::string(kPainterProgram) + ", which paints digitizer files, is neither beside this " +
                        "plugin nor on PATH.");
    }
    PainterRun run;
    if (!startPainter(run, painter, nameOf(input))) return failRead(run.failure);
    QByteArray piece;
    do {
        piece = input->read(kInputBufferBytes);
        if (!feedPainter(run, reinterpret_cast<const std::uint8_t*>(piece.constData()),
                         static_cast<std::size_t>(piece.size()))) {
            return failRead(run.failure);
        }
    } while (!piece.isEmpty() || (input->isSequential() && !input->atEnd() && input->waitForReadyRead(1000)));
    PixelPicture picture;
    bool painted = finishPainter(run, picture);
    abandonPainter(run);
    if (!painted) return failRead(run.failure);
    QImage result(static_cast<int>(picture.width), static_cast<int>(picture.height),
                  hasTransparency(picture) ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
    if (result.isNull()) return failRead("Not enough memory for the digitizer file's picture.");
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        std::memcpy(result.scanLine(static_cast<int>(y)), picture.rgba.data() + std::size_t{y} * picture.width * 4,
                    std::size_t{picture.width} * 4);
    }
    // A PNG's text chunk reads the same way in Qt.
    if (!picture.warning.empty()) result.setText(kWarningKeyword, QString::fromStdString(picture.warning));
    *image = result;
    return true;
}
