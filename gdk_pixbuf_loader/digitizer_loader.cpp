// The gdk-pixbuf loader of digitizer files, for GTK's image viewers, file
// choosers and gdk-pixbuf-thumbnailer. It decodes nothing itself: the bytes
// go to the painter (painter_run.h) as the viewer hands them over, and the
// picture or the painter's one line comes back.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "digitizer.h"
#include "painter_run.h"
#include "salvage.h"

namespace {

struct LoadContext {
    GdkPixbufModuleSizeFunc sizeFunc;
    GdkPixbufModulePreparedFunc preparedFunc;
    GdkPixbufModuleUpdatedFunc updatedFunc;
    gpointer userData;
    PainterRun run;
};

void setFailure(GError** error, GdkPixbufError code, const std::string& message) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

// What the painter refuses is the file's fault; the rest is this machine's.
GdkPixbufError codeOf(const PainterRun& run) {
    return run.refused ? GDK_PIXBUF_ERROR_CORRUPT_IMAGE : GDK_PIXBUF_ERROR_FAILED;
}

LoadContext* startLoad(GError** error) {
    // Any function of the loader tells findPainter the loader's file.
    std::string painter = findPainter(reinterpret_cast<const void*>(&startLoad), QUORBEX_PAINTER_FROM_PLUGIN);
    if (painter.empty()) {
        setFailure(error, GDK_PIXBUF_ERROR_FAILED,
                   std::string(kPainterProgram) + ", which paints digitizer files, is neither beside this loader nor on PATH.");
        return nullptr;
    }
    auto* context = new LoadContext{};
    if (!startPainter(context->run, painter, "")) {
        setFailure(error, GDK_PIXBUF_ERROR_FAILED, context->run.failure);
        delete context;
        return nullptr;
    }
    return context;
}

bool feed(LoadContext* context, const guchar* bytes, std::size_t size, GError** error) {
    if (feedPainter(context->run, bytes, size)) return true;
    setFailure(error, codeOf(context->run), context->run.failure);
    return false;
}

// The painter's picture as a pixbuf: RGB while every pixel is opaque, a
// salvaged one with its Warning line.
GdkPixbuf* finish(LoadContext* context, GError** error) {
    PixelPicture picture;
    bool painted = finishPainter(context->run, picture);
    abandonPainter(context->run);
    if (!painted) {
        setFailure(error, codeOf(context->run), context->run.failure);
        return nullptr;
    }
    bool alpha = hasTransparency(picture);
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, static_cast<int>(picture.width),
                                       static_cast<int>(picture.height));
    if (pixbuf == nullptr) {
        setFailure(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory for the digitizer file's picture.");
        return nullptr;
    }
    guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    int channels = alpha ? 4 : 3;
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        guchar* row = rows + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        const std::uint8_t* from = picture.rgba.data() + std::size_t{y} * picture.width * 4;
        for (std::uint32_t x = 0; x < picture.width; ++x) std::memcpy(row + x * channels, from + x * 4, channels);
    }
    // Under the key gdk-pixbuf's PNG loader gives a PNG's text, where a
    // salvaged PNG of the same file has it.
    // gdk-pixbuf names a PNG text chunk by this prefix and its keyword.
    const std::string option = std::string("tEXt::") + kWarningKeyword;
    if (!picture.warning.empty()) gdk_pixbuf_set_option(pixbuf, option.c_str(), picture.warning.c_str());
    return pixbuf;
}

gpointer beginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
    LoadContext* context = startLoad(error);
    if (context == nullptr) return nullptr;
    context->sizeFunc = sizeFunc;
    context->preparedFunc = preparedFunc;
    context->updatedFunc = updatedFunc;
    context->userData = userData;
    return context;
}

gboolean loadIncrement(gpointer data, const guchar* bytes, guint size, GError** error) {
    return feed(static_cast<LoadContext*>(data), bytes, size, error);
}

// The picture appears whole at the end: a digitizer file's colours are known
// only once its last block is read.
gboolean stopLoad(gpointer data, GError** error) {
    auto* context = static_cast<LoadContext*>(data);
    GdkPixbuf* pixbuf = finish(context, error);
    bool loaded = pixbuf != nullptr;
    if (loaded) {
        int width = gdk_pixbuf_get_width(pixbuf);
        int height = gdk_pixbuf_get_height(pixbuf);
        if (context->sizeFunc != nullptr) context->sizeFunc(&width, &height, context->userData);
        if (width == 0 || height == 0) {
            setFailure(error, GDK_PIXBUF_ERROR_FAILED, "The digitizer file's picture was not wanted.");
            loaded = false;
        } else {
            if (context->preparedFunc != nullptr) context->preparedFunc(pixbuf, nullptr, context->userData);
            if (context->updatedFunc != nullptr) {
                context->updatedFunc(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                                     context->userData);
            }
        }
        g_object_unref(pixbuf);
    }
    delete context;
    return loaded;
}

GdkPixbuf* loadWhole(FILE* file, GError** error) {
    LoadContext* context = startLoad(error);
    if (context == nullptr) return nullptr;
    static_assert(kInputBufferBytes > 0, "a piece holds bytes");
    std::string piece(kInputBufferBytes, '\0');
    int readError = 0;
    for (;;) {
        std::size_t count = std::fread(piece.data(), 1, piece.size(), file);
        // Taken now: feeding the painter sets errno of its own.
        if (std::ferror(file)) readError = errno;
        if (count > 0 && !feed(context, reinterpret_cast<const guchar*>(piece.data()), count, error)) {
            delete context;
            return nullptr;
        }
        if (count < piece.size()) break;
    }
    if (std::ferror(file)) {
        abandonPainter(context->run);
        delete context;
        setFailure(error, GDK_PIXBUF_ERROR_FAILED, std::string("Can not read the file: ") + std::strerror(readError) + ".");
        return nullptr;
    }
    GdkPixbuf* pixbuf = finish(context, error);
    delete context;
    return pixbuf;
}

// The MIME type's rule: bytes 0-1, which the format leaves unused, zero, and
// the signature. gdk-pixbuf keeps pointers to these while the module is loaded.
const std::string kSignaturePrefix = std::string(kDigitizerSignatureOffset, ' ') + kDigitizerSignature;
// 'z': a zero byte, '*': any byte, ' ': the prefix's byte.
const std::string kSignatureMask =
    "zz" + std::string(kDigitizerSignatureOffset - 2, '*') + std::string(kDigitizerSignatureBytes, ' ');
GdkPixbufModulePattern signature[] = {
    {const_cast<char*>(kSignaturePrefix.c_str()), const_cast<char*>(kSignatureMask.c_str()), 100},
    {nullptr, nullptr, 0},
};
char kName[] = "quorbex";
char kDescription[] = "Digitizer block picture";
char kMimeType[] = "image/x-quorbex-digitizer";
char kExtension[] = "dig";
char kLicence[] = "MIT";
char* mimeTypes[] = {kMimeType, nullptr};
char* extensions[] = {kExtension, nullptr};

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->load = loadWhole;
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    info->name = kName;
    info->signature = signature;
    info->description = kDescription;
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    // No state is shared between loads: each has its own painter.
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = kLicence;
}

}
